#include "login.h"

#include "failure.h"
#include "hsmlib2.h"
#include "results.h"
#include "settings.h"
#include "slot_lookup.h"

#include "quv/ossl.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace hsmlib2 {

bool TokenLogin::loggedIn(CK_SESSION_HANDLE session) {
    CK_SESSION_INFO info;
    if (p11_.C_GetSessionInfo(session, &info) != CKR_OK) return false;
    return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
}

bool TokenLogin::remembersRefusal() {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_.has_value();
}

int32_t TokenLogin::logIn(CK_SLOT_ID slot, CK_SESSION_HANDLE session) {
    // A login holds for every session of this process on the token.
    if (loggedIn(session)) return HSM_OK;
    std::lock_guard<std::mutex> lock(mutex_);
    if (loggedIn(session)) return HSM_OK;  // another call logged in meanwhile

    CK_TOKEN_INFO info;
    if (const CK_RV infoRv = readTokenInfo(p11_, slot, info); infoRv != CKR_OK) {
        return fromModule(infoRv).result;
    }
    if ((info.flags & CKF_USER_PIN_LOCKED) != 0) {
        return failed(HSM_ERR_PIN_LOCKED, "the token's user PIN is locked (CKF_USER_PIN_LOCKED)");
    }

    Secret pin;
    if (const int32_t rc = readUserPin(pin); rc != HSM_OK) return rc;
    if (!salted_) {
        if (RAND_bytes(salt_.data(), static_cast<int>(salt_.size())) != 1) return HSM_ERR_INTERNAL;
        salted_ = true;
    }
    RefusedPin attempt{pinSourceSetting(), {}, HSM_OK};
    const quv::ossl::MdCtx ctx(EVP_MD_CTX_new());
    unsigned int length = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), salt_.data(), salt_.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), pin.value().data(), pin.value().size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), attempt.digest.data(), &length) != 1) {
        quv::ossl::clearErrors();
        return HSM_ERR_INTERNAL;
    }
    // The token refused this very PIN before: presenting it again would only
    // count another failure against the token.
    if (refused_ && refused_->source == attempt.source && refused_->digest == attempt.digest) {
        return failed(
            refused_->result,
            "the token refused this PIN (from " + std::string(kPinSourceVariable) +
                ") before; it is not presented again until the PIN or the setting changes");
    }
    // One more wrong PIN locks the token: that try is left to a person.
    if ((info.flags & CKF_USER_PIN_FINAL_TRY) != 0) {
        return failed(HSM_ERR_PIN_LOCKED,
                      "one more wrong PIN would lock the token "
                      "(CKF_USER_PIN_FINAL_TRY): that login is left to a person");
    }

    const CK_RV rv = p11_.C_Login(
        session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.value().data())),
        static_cast<CK_ULONG>(pin.value().size()));
    // Another part of this process may have logged the token in.
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
        refused_.reset();
        return HSM_OK;
    }
    const int32_t result = fromModule(rv).result;
    noteFailure("C_Login with the PIN from " + std::string(kPinSourceVariable) + " returned " +
                returnValue(rv));
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED) {
        attempt.result = result;
        refused_ = std::move(attempt);
    }
    return result;
}

}  // namespace hsmlib2
