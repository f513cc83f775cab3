// The diagnostics unit: the first cause of a call wins, each thread has its
// own last error detail, long causes are cut, not overrun, and the detail is
// left in the thread's detail file only when a detail folder is set.
#include "util/diagnostics.h"

#include "quv/detail_file.h"
#include "test_keys.h"

#include <gtest/gtest.h>

#include <filesystem>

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

TEST(DiagnosticsUnit, DetailFileHoldsTheThreadsLastFailure) {
    quv_test::TempDir dir;
    const std::string folder = dir.file("details");
    std::filesystem::create_directory(folder);
    const auto fileOf = [&folder]() {
        char path[quv::detail_file::kPathSize];
        EXPECT_TRUE(quv::detail_file::pathFor(folder.c_str(), path, sizeof path));
        return std::string(path);
    };
    const auto text = [](const std::string& path) {
        const std::vector<std::uint8_t> bytes = quv_test::readFile(path);
        return std::string(bytes.begin(), bytes.end());
    };
    unsetenv(diag::kSetting);
    setenv(quv::detail_file::kSetting, folder.c_str(), 1);
    diag::beginCall();
    diag::noteCause("first cause");
    diag::reportFailure("fetchPublicKey", SIGN_ERR_PUBLIC_KEY);
    diag::beginCall();
    diag::noteCause("second cause");
    diag::reportFailure("getSignatureDataToSign", SIGN_ERR_SIGNING);
    // Replaced, not appended: the last failure alone.
    EXPECT_EQ(text(fileOf()),
              "getSignatureDataToSign: SIGN_ERR_SIGNING (0x0001000B): second cause\n");
    // Another thread's failure goes to that thread's own file.
    std::string otherFile;
    std::thread([&] {
        otherFile = fileOf();
        diag::beginCall();
        diag::reportFailure("fetchUserPermissions", SIGN_ERR_PERMISSIONS);
    }).join();
    EXPECT_NE(otherFile, fileOf());
    EXPECT_EQ(text(otherFile).rfind("fetchUserPermissions: SIGN_ERR_PERMISSIONS (0x00010015): ", 0),
              0u);
    EXPECT_EQ(text(fileOf()),
              "getSignatureDataToSign: SIGN_ERR_SIGNING (0x0001000B): second cause\n");
    // Without the setting nothing is written.
    unsetenv(quv::detail_file::kSetting);
    std::filesystem::remove(fileOf());
    diag::beginCall();
    diag::reportFailure("fetchPublicKey", SIGN_ERR_PUBLIC_KEY);
    EXPECT_FALSE(std::filesystem::exists(fileOf()));
}

}  // namespace
