#include "session_pool.h"

#include "failure.h"
#include "module_registry.h"
#include "no_destructor.h"
#include "objects.h"
#include "settings.h"
#include "slot_lookup.h"

#include <algorithm>
#include <memory>

namespace hsmlib2 {

namespace {

// The pool of each (module path, token label), kept while it holds sessions
// or a refused PIN.
struct Pools {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<TokenPool>> pools;
};

Pools& pools() {
    static NoDestructor<Pools> instance;
    return instance.get();
}

}  // namespace

TokenSession::~TokenSession() { p11_.C_CloseSession(handle_); }

void SessionLease::reset() noexcept {
    if (session_ == nullptr) return;
    pool_->giveBack(std::move(session_), keep_);
    pool_ = nullptr;
    keep_ = false;
}

int32_t TokenPool::run(const Operation& op) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        SessionLease session;
        if (const int32_t rc = lease(attempt > 0, session); rc != HSM_OK) return rc;
        // An exception leaves the session unkept: it may be in the middle of
        // an operation.
        const Outcome outcome = op(p11_, session->handle(), *session);
        const bool lost = outcome.result != HSM_OK && sessionLost(outcome.rv);
        if (!lost && !session->discarded()) session.keep();
        session.reset();
        if (outcome.result == HSM_OK) return HSM_OK;
        if (!lost) {
            if (outcome.rv != CKR_OK) noteFailure("the module returned " + returnValue(outcome.rv));
            return outcome.result;
        }
        // A lost session usually means the token logged out or went away: the
        // idle sessions are no better.
        closeIdle();
    }
    return failed(HSM_ERR_TOKEN_GONE, "the session was lost again right after a fresh login");
}

int32_t TokenPool::lease(bool fresh, SessionLease& out) {
    for (;;) {
        Owned victim;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            for (;;) {
                if (!fresh && !idle_.empty()) {
                    out = SessionLease(*this, std::move(idle_.back()));
                    idle_.pop_back();
                    return HSM_OK;
                }
                if (open_ < limit_) {
                    ++open_;
                    break;
                }
                if (fresh && !idle_.empty()) {
                    // Make room for the fresh session; the count stays.
                    victim = std::move(idle_.back());
                    idle_.pop_back();
                    break;
                }
                returned_.wait(lock);
            }
        }
        victim.reset();
        Owned opened;
        CK_RV openRv = CKR_OK;
        const int32_t rc = open(opened, openRv);
        std::lock_guard<std::mutex> lock(mutex_);
        if (rc == HSM_OK) {
            if (open_ <= limit_) {
                out = SessionLease(*this, std::move(opened));
                return HSM_OK;
            }
            // Opened beside others before the token's limit was known: wait
            // for one of theirs instead (closed after the lock is left).
            victim = std::move(opened);
            --open_;
            fresh = false;
            continue;
        }
        --open_;
        returned_.notify_one();
        // The token allows no more sessions than it has open now: wait for
        // one of them instead.
        if (openRv != CKR_SESSION_COUNT || open_ == 0) return rc;
        limit_ = open_;
        fresh = false;
    }
}

void TokenPool::giveBack(Owned session, bool keep) noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (keep) {
            try {
                idle_.push_back(std::move(session));
            } catch (...) {
                keep = false;  // no room to keep it: closed below
            }
        }
        if (!keep) --open_;
        returned_.notify_one();
    }
    session.reset();  // closes a session not kept, outside the lock
}

void TokenPool::closeIdle() {
    std::vector<Owned> closing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing.swap(idle_);
        open_ -= closing.size();
        returned_.notify_all();
    }
}

bool TokenPool::empty() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (open_ != 0) return false;
    }
    return !login_.remembersRefusal();
}

int32_t TokenPool::open(Owned& out, CK_RV& openRv) {
    CK_SLOT_ID slot = 0;
    CK_TOKEN_INFO info;
    if (const Outcome found = findSlot(p11_, label_, slot, info); found.result != HSM_OK) {
        return found.result;
    }
    const CK_ULONG most = info.ulMaxSessionCount;
    if (most != CK_EFFECTIVELY_INFINITE && most != CK_UNAVAILABLE_INFORMATION) {
        std::lock_guard<std::mutex> lock(mutex_);
        limit_ = std::max<std::size_t>(1, std::min<std::size_t>(kMaxSessionsPerToken, most));
    }
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    openRv = p11_.C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle);
    if (openRv != CKR_OK && openRv != CKR_SESSION_COUNT) {
        noteFailure("C_OpenSession returned " + returnValue(openRv));
    }
    if (openRv != CKR_OK) return fromModule(openRv).result;
    auto session = std::make_unique<TokenSession>(p11_, handle);
    if ((info.flags & CKF_LOGIN_REQUIRED) != 0) {
        const int32_t rc = login_.logIn(slot, handle);
        if (rc != HSM_OK) return rc == HSM_ERR_TOKEN_GONE ? HSM_ERR_TOKEN_NOT_FOUND : rc;
    }
    out = std::move(session);
    return HSM_OK;
}

Outcome TokenSession::findObject(CK_OBJECT_CLASS objectClass, CK_ATTRIBUTE_TYPE type,
                                 const std::vector<std::uint8_t>& value,
                                 CK_OBJECT_HANDLE& object) {
    const bool remember = type == CKA_LABEL;
    const auto key = std::make_pair(objectClass, value);
    if (remember) {
        const auto known = labelled_.find(key);
        if (known != labelled_.end()) {
            object = known->second;
            return success();
        }
    }
    const Outcome found = hsmlib2::findObject(p11_, handle_, objectClass, type, value, object);
    if (found.result == HSM_OK && remember) labelled_.emplace(key, object);
    return found;
}

int32_t withTokenSession(const std::string& tokenLabel, const Operation& op) {
    const std::string path = modulePath();
    CK_FUNCTION_LIST* functions = nullptr;
    if (const int32_t rc = loadedModule(path, functions); rc != HSM_OK) return rc;
    Pools& r = pools();
    std::shared_ptr<TokenPool> pool;
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        auto& slot = r.pools[{path, tokenLabel}];
        if (!slot) slot = std::make_shared<TokenPool>(*functions, tokenLabel);
        pool = slot;
    }
    const int32_t rc = pool->run(op);
    if (rc != HSM_OK) {
        // Forget tokens that could not be reached, so that calls with many
        // wrong labels leave nothing behind; unless another call holds it.
        std::lock_guard<std::mutex> guard(r.mutex);
        const auto it = r.pools.find({path, tokenLabel});
        if (it != r.pools.end() && it->second == pool && pool.use_count() == 2 && pool->empty()) {
            r.pools.erase(it);
        }
    }
    return rc;
}

}  // namespace hsmlib2
