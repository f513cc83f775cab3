// The diagnostics unit: the first cause of a call wins, each thread has its
// own last error detail, long causes are cut, not overrun, and the cause is
// readable apart from the line.
#include "util/diagnostics.h"

#include "test_keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace {

namespace diag = quv::diagnostics;

TEST(DiagnosticsUnit, TheFirstCauseOfACallIsKept) {
    unsetenv(diag::kSetting);
    diag::beginCall();
    diag::noteCause("the HSM layer's HSM_publicToPEM failed with HSM_ERR_LOGIN");
    diag::noteCause("the public key's modulus is not 256 bytes");
    diag::reportFailure("createSigningHeader", SIGN_ERR_PUBLIC_KEY);
    EXPECT_STREQ(diag::lastErrorDetail(),
                 "createSigningHeader: SIGN_ERR_PUBLIC_KEY (0x00010008): the HSM layer's "
                 "HSM_publicToPEM failed with HSM_ERR_LOGIN");
    diag::beginCall();  // the next call, which succeeds
    EXPECT_STREQ(diag::lastErrorDetail(), "");
    // Without a cause, the code's meaning; a cause noted in an earlier call
    // does not carry over.
    diag::noteCause("stale");
    diag::beginCall();
    diag::reportFailure("fetchUserPermissions", SIGN_ERR_PERMISSIONS);
    EXPECT_EQ(std::string(diag::lastErrorDetail()),
              std::string("fetchUserPermissions: SIGN_ERR_PERMISSIONS (0x00010015): ") +
                  signResultMeaning(SIGN_ERR_PERMISSIONS));
}

TEST(DiagnosticsUnit, EachThreadHasItsOwnDetail) {
    diag::beginCall();
    diag::noteCause("main thread's cause");
    diag::reportFailure("fetchPublicKey", SIGN_ERR_PUBLIC_KEY);
    std::string other;
    std::thread([&] {
        other = diag::lastErrorDetail();
        diag::beginCall();
        diag::noteCause("worker's cause");
        diag::reportFailure("getSignatureDataToSign", SIGN_ERR_SIGNING);
    }).join();
    EXPECT_EQ(other, "");
    EXPECT_NE(std::string(diag::lastErrorDetail()).find("main thread's cause"), std::string::npos);
}

TEST(DiagnosticsUnit, LongCausesAreCut) {
    diag::beginCall();
    diag::noteCause(std::string(5000, 'x'));
    diag::reportFailure("createSigningHeader", SIGN_ERR_SIGNING);
    const std::string detail = diag::lastErrorDetail();
    EXPECT_LT(detail.size(), 640u);
    EXPECT_EQ(detail.rfind("createSigningHeader: SIGN_ERR_SIGNING (0x0001000B): xxx", 0), 0u);
}

TEST(DiagnosticsUnit, TheCauseIsTheDetailAfterTheCode) {
    diag::beginCall();
    diag::noteCause("cannot open key.pem: No such file or directory");
    diag::reportFailure("fetchPublicKey", SIGN_ERR_PUBLIC_KEY);
    EXPECT_STREQ(diag::lastErrorCause(), "cannot open key.pem: No such file or directory");
    EXPECT_EQ(std::string(diag::lastErrorDetail()),
              std::string("fetchPublicKey: SIGN_ERR_PUBLIC_KEY (0x00010008): ") +
                  diag::lastErrorCause());
    // Without a cause noted, the code's meaning; after a success, nothing.
    diag::beginCall();
    diag::reportFailure("getSignatureDataToSign", SIGN_ERR_NO_DATA);
    EXPECT_STREQ(diag::lastErrorCause(), signResultMeaning(SIGN_ERR_NO_DATA));
    diag::beginCall();
    EXPECT_STREQ(diag::lastErrorCause(), "");
}

}  // namespace
