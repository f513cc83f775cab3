// PKCS#11 modules and pools of logged-in token sessions, kept for the life of
// the process so that repeated calls neither load, initialise nor log in again.
//
// Each module (by path) is loaded and C_Initialize'd once, with OS locking, and
// is never finalised or unloaded: other sessions may still use it while the
// process ends. A module whose function list has an unknown version or lacks
// a function the layer calls is refused before anything is called through it.
//
// Each (module, token label) pair has a pool of up to kMaxSessionsPerToken
// sessions (fewer when the token allows fewer). A call leases one session for
// its operation and gives it back, so calls on one token run in parallel, one
// per session; a call that finds every session leased waits for one. Each
// session remembers the object handles found on it. When the module says the
// session or token went away, that session and every idle one are closed, the
// token's slot is looked up again and a fresh session logged in, once; the
// operation is then tried again on it.
//
// Logins on one token are serialised. A PIN the token refused
// (CKR_PIN_INCORRECT, CKR_PIN_LOCKED) is not presented again until the PIN
// setting or the PIN it names changes; a token whose flags say its PIN is
// locked, or that the next wrong PIN locks it, is not logged in at all.
#ifndef HSMLIB2_TOKEN_SESSION_H
#define HSMLIB2_TOKEN_SESSION_H

#include "hsmlib2.h"
#include "pkcs11.h"

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hsmlib2 {

/// The most sessions one token's pool opens.
inline constexpr std::size_t kMaxSessionsPerToken = 16;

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

/// True when the function list is one the layer can call: version 2.x or
/// 3.x, and every function the layer uses present.
bool usableFunctionList(const CK_FUNCTION_LIST* functions);

class TokenSession;

/// An operation on a logged-in session.
using Operation = std::function<Outcome(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session,
                                        TokenSession& token)>;

/// One open (and, where the token needs it, logged-in) session of a pool,
/// used by one call at a time. Closes the session when destroyed.
class TokenSession {
public:
    TokenSession(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE handle) : p11_(p11), handle_(handle) {}
    TokenSession(const TokenSession&) = delete;
    TokenSession& operator=(const TokenSession&) = delete;
    ~TokenSession();

    CK_SESSION_HANDLE handle() const { return handle_; }

    /// The single object of `objectClass` whose attribute `type` is `value`:
    /// HSM_ERR_KEY_NOT_FOUND for none, HSM_ERR_KEY_AMBIGUOUS for several.
    /// Lookups by label are remembered for the life of the session.
    Outcome findObject(CK_OBJECT_CLASS objectClass, CK_ATTRIBUTE_TYPE type,
                       const std::vector<std::uint8_t>& value, CK_OBJECT_HANDLE& object);

    /// Closes the session once the current operation returns (an operation
    /// that could not be ended cleanly).
    void discardAfterRun() { discard_ = true; }
    bool discarded() const { return discard_; }

    /// The public key text made last on this session with its modulus and
    /// exponent, so that an unchanged key is not encoded again.
    struct PemMemo {
        std::vector<std::uint8_t> modulus;
        std::vector<std::uint8_t> exponent;
        std::string pem;
    };
    PemMemo& pemMemo() { return pemMemo_; }

private:
    CK_FUNCTION_LIST& p11_;
    const CK_SESSION_HANDLE handle_;
    bool discard_ = false;
    std::map<std::pair<CK_OBJECT_CLASS, std::vector<std::uint8_t>>, CK_OBJECT_HANDLE> labelled_;
    PemMemo pemMemo_;
};

class TokenPool;

/// A session of a pool leased for one operation. Gives it back when destroyed
/// or reset: to the pool's idle sessions when keep() was called (the
/// operation ended cleanly), else closed, so that a session left in the middle
/// of an operation (a failure, an exception) is never handed out again.
class SessionLease {
public:
    SessionLease() = default;
    SessionLease(TokenPool& pool, std::unique_ptr<TokenSession> session)
        : pool_(&pool), session_(std::move(session)) {}
    SessionLease(SessionLease&& other) noexcept { swap(other); }
    SessionLease& operator=(SessionLease&& other) noexcept {
        if (this != &other) {
            reset();
            swap(other);
        }
        return *this;
    }
    SessionLease(const SessionLease&) = delete;
    SessionLease& operator=(const SessionLease&) = delete;
    ~SessionLease() { reset(); }

    explicit operator bool() const { return session_ != nullptr; }
    TokenSession& operator*() const { return *session_; }
    TokenSession* operator->() const { return session_.get(); }

    /// The session may serve the next call: reset() returns it to the idle ones.
    void keep() { keep_ = true; }
    /// Gives the session back now (see the class).
    void reset() noexcept;

private:
    void swap(SessionLease& other) noexcept {
        std::swap(pool_, other.pool_);
        std::swap(session_, other.session_);
        std::swap(keep_, other.keep_);
    }
    TokenPool* pool_ = nullptr;
    std::unique_ptr<TokenSession> session_;
    bool keep_ = false;
};

/// The sessions of one token of one module.
class TokenPool {
public:
    TokenPool(CK_FUNCTION_LIST& p11, std::string label) : p11_(p11), label_(std::move(label)) {}
    TokenPool(const TokenPool&) = delete;
    TokenPool& operator=(const TokenPool&) = delete;

    /// Runs `op` on a leased session, opening and logging in one when none is
    /// idle, and on a fresh one once more after a lost session. HSM_OK or the
    /// first failing result.
    int32_t run(const Operation& op);

    /// True when the pool holds nothing worth keeping: no open session and no
    /// refused PIN to remember.
    bool empty();

private:
    friend class SessionLease;
    /// An open session that no lease holds (yet).
    using Owned = std::unique_ptr<TokenSession>;
    /// A session for one operation: an idle one unless `fresh`, else a newly
    /// opened one. Waits while the pool is at its limit.
    int32_t lease(bool fresh, SessionLease& out);
    /// Takes a leased session back: to the idle ones when `keep`, else it is
    /// closed (outside the pool's lock) and no longer counted.
    void giveBack(Owned session, bool keep) noexcept;
    /// Closes every idle session (after one was found lost).
    void closeIdle();
    /// Opens and logs in one session; does not count it.
    int32_t open(Owned& out, CK_RV& openRv);
    int32_t logIn(CK_SLOT_ID slot, CK_SESSION_HANDLE session);
    bool loggedIn(CK_SESSION_HANDLE session);

    /// A PIN the token refused: the PIN setting and a salted digest of the
    /// PIN (the PIN itself is never kept).
    struct RefusedPin {
        std::string source;
        std::array<std::uint8_t, 32> digest;
        int32_t result;
    };

    CK_FUNCTION_LIST& p11_;
    const std::string label_;

    std::mutex mutex_;  // guards the members up to loginMutex_
    std::condition_variable returned_;
    std::vector<Owned> idle_;
    std::size_t open_ = 0;  ///< idle, leased, and being opened
    std::size_t limit_ = kMaxSessionsPerToken;

    std::mutex loginMutex_;  // serialises logins; guards refused_ and salt_
    std::optional<RefusedPin> refused_;
    std::array<std::uint8_t, 16> salt_{};
    bool salted_ = false;
};

/// Runs `op` on a session of the token labelled `tokenLabel` in the module
/// named by the settings: HSM_ERR_MODULE when it cannot be loaded, else the
/// result of TokenPool::run.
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
