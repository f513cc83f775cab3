// Logging a token in with the user PIN the settings name, one login at a time
// per token, and the refused-PIN latch: a PIN the token refused
// (CKR_PIN_INCORRECT, CKR_PIN_LOCKED) is not presented again until the PIN
// setting or the PIN it names changes, so that a process making many calls
// cannot use up a token's count of failures. Of a refused PIN only the setting
// and a salted SHA-256 digest are kept, never the PIN. A token whose flags say
// its PIN is locked, or that the next wrong PIN locks it, is not logged in at
// all: that last try is left to a person.
#ifndef HSMLIB2_LOGIN_H
#define HSMLIB2_LOGIN_H

#include "pkcs11.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace hsmlib2 {

/// The login state of one token of one module, shared by its sessions.
class TokenLogin {
public:
    explicit TokenLogin(CK_FUNCTION_LIST& p11) : p11_(p11) {}
    TokenLogin(const TokenLogin&) = delete;
    TokenLogin& operator=(const TokenLogin&) = delete;

    /// Logs `session` (on `slot`) in as the user unless the token is logged
    /// in already: HSM_OK, or the reason it is not.
    int32_t logIn(CK_SLOT_ID slot, CK_SESSION_HANDLE session);

    /// True while a refused PIN is remembered.
    bool remembersRefusal();

private:
    bool loggedIn(CK_SESSION_HANDLE session);

    /// A PIN the token refused: the PIN setting and a salted digest of the
    /// PIN (the PIN itself is never kept).
    struct RefusedPin {
        std::string source;
        std::array<std::uint8_t, 32> digest;
        int32_t result;
    };

    CK_FUNCTION_LIST& p11_;
    std::mutex mutex_;  // serialises logins; guards the members below
    std::optional<RefusedPin> refused_;
    std::array<std::uint8_t, 16> salt_{};
    bool salted_ = false;
};

}  // namespace hsmlib2

#endif  // HSMLIB2_LOGIN_H
