// PKCS#11 modules and logged-in token sessions, kept for the life of the
// process so that repeated calls neither load, initialise nor log in again.
//
// Each module (by path) is loaded and C_Initialize'd once, with OS locking, and
// is never finalised or unloaded: other sessions may still use it while the
// process ends. Each (module, token label) pair has one session, opened and
// logged in on first use and reused by every later call; calls on one token
// are serialised by that session's mutex, calls on different tokens run in
// parallel. When the module says the session or token went away, the session
// is dropped, the token's slot is looked up again and a fresh session logged
// in, once; the operation is then tried again.
#ifndef HSMLIB2_TOKEN_SESSION_H
#define HSMLIB2_TOKEN_SESSION_H

#include "hsmlib2.h"
#include "pkcs11.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace hsmlib2 {

/// The result of one step: the layer's result and, when the module reported
/// the failure, the module's own return value (CKR_OK otherwise).
struct Outcome {
    int32_t result;
    CK_RV rv;
};
inline Outcome success() { return {HSM_OK, CKR_OK}; }
inline Outcome failure(int32_t result) { return {result, CKR_OK}; }
/// The layer's result for a module return value.
Outcome fromModule(CK_RV rv);

/// True for the return values after which a fresh session may succeed.
bool sessionLost(CK_RV rv);

class TokenSession;

/// An operation on a logged-in session.
using Operation = std::function<Outcome(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session,
                                        TokenSession& token)>;

class TokenSession {
public:
    explicit TokenSession(CK_FUNCTION_LIST& p11, std::string label)
        : p11_(p11), label_(std::move(label)) {}
    TokenSession(const TokenSession&) = delete;
    TokenSession& operator=(const TokenSession&) = delete;

    /// Runs `op` on the logged-in session, logging in first when needed and
    /// once more after a lost session. HSM_OK or the first failing result.
    int32_t run(const Operation& op);

    /// The single object of `objectClass` whose attribute `type` is `value`:
    /// HSM_ERR_KEY_NOT_FOUND for none, HSM_ERR_KEY_AMBIGUOUS for several.
    /// Lookups by label are remembered for the life of the session.
    Outcome findObject(CK_OBJECT_CLASS objectClass, CK_ATTRIBUTE_TYPE type,
                       const std::vector<std::uint8_t>& value, CK_OBJECT_HANDLE& object);

    /// Closes the session once the current operation returns (an operation
    /// that could not be ended cleanly).
    void discardAfterRun() { discard_ = true; }

    /// The public key text made last on this session with its modulus and
    /// exponent, so that an unchanged key is not encoded again.
    struct PemMemo {
        std::vector<std::uint8_t> modulus;
        std::vector<std::uint8_t> exponent;
        std::string pem;
    };
    PemMemo& pemMemo() { return pemMemo_; }

    /// True while a logged-in session is kept. Only under the session's lock.
    bool isOpen() const { return session_ != CK_INVALID_HANDLE; }

    std::mutex& mutex() { return mutex_; }

private:
    int32_t establish();
    void drop() noexcept;

    CK_FUNCTION_LIST& p11_;
    const std::string label_;
    std::mutex mutex_;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
    bool discard_ = false;
    std::map<std::pair<CK_OBJECT_CLASS, std::vector<std::uint8_t>>, CK_OBJECT_HANDLE> labelled_;
    PemMemo pemMemo_;
};

/// Runs `op` on the session of the token labelled `tokenLabel` in the module
/// named by the settings: HSM_ERR_MODULE when it cannot be loaded, else the
/// result of TokenSession::run.
int32_t withTokenSession(const std::string& tokenLabel, const Operation& op);

/// Reads one attribute of an object into `value` (size query, then value).
Outcome readAttribute(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                      CK_ATTRIBUTE_TYPE type, std::vector<std::uint8_t>& value);

/// Reads several attributes of an object with two module calls, values[i]
/// for types[i]. HSM_ERR_KEY_TYPE when the object lacks one of them.
Outcome readAttributes(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                       const std::vector<CK_ATTRIBUTE_TYPE>& types,
                       std::vector<std::vector<std::uint8_t>>& values);

}  // namespace hsmlib2

#endif  // HSMLIB2_TOKEN_SESSION_H
