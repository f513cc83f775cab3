// Pools of logged-in token sessions, kept for the life of the process so that
// repeated calls neither load, initialise nor log in again.
//
// Each (module, token label) pair has a pool of up to kMaxSessionsPerToken
// sessions (fewer when the token allows fewer). A call leases one session for
// its operation and gives it back, so calls on one token run in parallel, one
// per session; a call that finds every session leased waits for one. Each
// session remembers the object handles found on it by label. When the module
// says the session or token went away, that session and every idle one are
// closed, the token's slot is looked up again and a fresh session logged in,
// once; the operation is then tried again on it.
//
// The modules come from module_registry.h, the slots from slot_lookup.h, the
// logins (and the refused-PIN latch) from login.h.
#ifndef HSMLIB2_SESSION_POOL_H
#define HSMLIB2_SESSION_POOL_H

#include "hsmlib2.h"
#include "login.h"
#include "pkcs11.h"
#include "results.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace hsmlib2 {

/// The most sessions one token's pool opens.
inline constexpr std::size_t kMaxSessionsPerToken = 16;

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
    TokenPool(CK_FUNCTION_LIST& p11, std::string label)
        : p11_(p11), label_(std::move(label)), login_(p11) {}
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

    CK_FUNCTION_LIST& p11_;
    const std::string label_;

    std::mutex mutex_;  // guards the members up to login_
    std::condition_variable returned_;
    std::vector<Owned> idle_;
    std::size_t open_ = 0;  ///< idle, leased, and being opened
    std::size_t limit_ = kMaxSessionsPerToken;

    TokenLogin login_;
};

/// Runs `op` on a session of the token labelled `tokenLabel` in the module
/// named by the settings: HSM_ERR_MODULE when it cannot be loaded, else the
/// result of TokenPool::run.
int32_t withTokenSession(const std::string& tokenLabel, const Operation& op);

}  // namespace hsmlib2

#endif  // HSMLIB2_SESSION_POOL_H
