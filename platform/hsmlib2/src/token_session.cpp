/*
 * Runs each operation on a leased PKCS#11 session. withTokenSession loads the module and picks the
 * pool under the registry lock, then lets go of it; TokenPool::run leases a session, calls the
 * operation and tries once more when sessionLost recognises the return value. lease counts a
 * session in open_ before opening it, and whoever drops a session lowers the count. Logins are
 * serialised by loginMutex_, apart from mutex_, so a slow login does not hold up calls that find
 * an idle session. fromModule maps return values to results and keeps the raw value, on which the
 * retry depends.
 */
#include "token_session.h"

#include "settings.h"
#include "shared_library.h"

#include "quv/ossl.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

namespace hsmlib2 {

namespace {

// Process-wide state that is never destroyed: modules must stay loaded and
// initialised while other threads or exit handlers may still call them.
template <typename T>
class NoDestructor {
public:
    // Built in place inside raw storage, so no destructor of T runs when the static object goes
    // away at exit.
    NoDestructor() { new (storage_) T(); }
    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

// Owns the library that functions points into, so the table is usable only as long as this object
// exists.
struct Module {
    SharedLibrary library;
    CK_FUNCTION_LIST* functions = nullptr;
};

// The mutex guards both maps. Modules are never removed, which keeps the function table referenced
// by each pool valid; pools are shared, so a call still running keeps its pool alive after the
// entry is erased.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<Module>> modules;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<TokenPool>> pools;
};

Registry& registry() {
    static NoDestructor<Registry> instance;
    return instance.get();
}

// Loads and initialises the module at `path` once. Failures are not
// remembered, so a module installed later is found by the next call.
int32_t loadModule(Registry& r, const std::string& path, CK_FUNCTION_LIST*& functions) {
    const auto found = r.modules.find(path);
    if (found != r.modules.end()) {
        functions = found->second->functions;
        return HSM_OK;
    }
    // Owned locally until everything has succeeded: each failing return below destroys it and
    // unloads the library.
    auto module = std::make_unique<Module>();
    module->library = SharedLibrary::open(path);
    if (!module->library) return HSM_ERR_MODULE;
    const auto getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(module->library.symbol("C_GetFunctionList"));
    // The table is checked before its first use, since C_Initialize is itself called through it.
    if (getFunctionList == nullptr || getFunctionList(&module->functions) != CKR_OK ||
        !usableFunctionList(module->functions)) {
        return HSM_ERR_MODULE;
    }
    CK_C_INITIALIZE_ARGS args;
    std::memset(&args, 0, sizeof args);
    // Sessions are used from several threads at once, so the module is told to lock with the
    // system's own primitives; the zeroed callbacks supply none of ours.
    args.flags = CKF_OS_LOCKING_OK;
    const CK_RV rv = module->functions->C_Initialize(&args);
    // Already initialised by another part of this process: share it.
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return HSM_ERR_MODULE;
    functions = module->functions;
    r.modules.emplace(path, std::move(module));
    return HSM_OK;
}

// A token label as the module reports it: 32 bytes padded with blanks.
bool labelMatches(const CK_UTF8CHAR (&padded)[32], const std::string& label) {
    if (label.size() > sizeof padded) return false;
    if (std::memcmp(padded, label.data(), label.size()) != 0) return false;
    return std::all_of(padded + label.size(), padded + sizeof padded,
                       [](CK_UTF8CHAR c) { return c == ' ' || c == '\0'; });
}

// Slot lists and token information are read one call at a time in the
// process: modules fill in the token's clock with gmtime's shared buffer
// (SoftHSM2 does), and only new sessions need them.
std::mutex& tokenInfoMutex() {
    static NoDestructor<std::mutex> instance;
    return instance.get();
}

// The first slot, in the module's order, holding a token with that label,
// and the token's information.
Outcome findSlot(CK_FUNCTION_LIST& p11, const std::string& label, CK_SLOT_ID& slot,
                 CK_TOKEN_INFO& info) {
    // Held for the whole scan. logIn takes the same lock for its own read of the token
    // information, after this function has returned.
    std::lock_guard<std::mutex> lock(tokenInfoMutex());
    std::vector<CK_SLOT_ID> slots;
    CK_RV rv = CKR_OK;
    for (int attempt = 0; attempt < 4; ++attempt) {
        CK_ULONG count = 0;
        rv = p11.C_GetSlotList(CK_TRUE, nullptr, &count);
        if (rv != CKR_OK) return fromModule(rv);
        slots.resize(count);
        if (count == 0) break;
        rv = p11.C_GetSlotList(CK_TRUE, slots.data(), &count);
        if (rv == CKR_BUFFER_TOO_SMALL) continue;  // a token arrived in between
        if (rv != CKR_OK) return fromModule(rv);
        // Drops the tail if the module returned fewer slots than it first counted.
        slots.resize(count);
        break;
    }
    if (rv == CKR_BUFFER_TOO_SMALL) return fromModule(rv);
    for (const CK_SLOT_ID candidate : slots) {
        if (p11.C_GetTokenInfo(candidate, &info) != CKR_OK) continue;  // gone meanwhile
        if (labelMatches(info.label, label)) {
            slot = candidate;
            return success();
        }
    }
    return failure(HSM_ERR_TOKEN_NOT_FOUND);
}

}  // namespace

// Callers need both halves of the Outcome: the result is what the library returns, while rv lets
// run decide whether a failure was a lost session. A value not listed becomes HSM_ERR_TOKEN_GONE
// or HSM_ERR_DEVICE, as sessionLost decides.
Outcome fromModule(CK_RV rv) {
    switch (rv) {
        case CKR_OK:
            return success();
        case CKR_HOST_MEMORY:
        case CKR_DEVICE_MEMORY:
            return {HSM_ERR_NO_MEMORY, rv};
        case CKR_MECHANISM_INVALID:
        case CKR_MECHANISM_PARAM_INVALID:
            return {HSM_ERR_MECHANISM, rv};
        case CKR_KEY_TYPE_INCONSISTENT:
        case CKR_KEY_FUNCTION_NOT_PERMITTED:
        case CKR_KEY_SIZE_RANGE:
        case CKR_ATTRIBUTE_SENSITIVE:
        case CKR_ATTRIBUTE_TYPE_INVALID:
            return {HSM_ERR_KEY_TYPE, rv};
        case CKR_PIN_INCORRECT:
        case CKR_PIN_INVALID:
        case CKR_PIN_LEN_RANGE:
        case CKR_PIN_EXPIRED:
            return {HSM_ERR_LOGIN, rv};
        case CKR_PIN_LOCKED:
            return {HSM_ERR_PIN_LOCKED, rv};
        case CKR_BUFFER_TOO_SMALL:
            return {HSM_ERR_OUTPUT_TOO_LONG, rv};
        default:
            return {sessionLost(rv) ? HSM_ERR_TOKEN_GONE : HSM_ERR_DEVICE, rv};
    }
}

bool usableFunctionList(const CK_FUNCTION_LIST* f) {
    // Other major versions may lay the table out differently, so no entry is looked at before this
    // test.
    if (f == nullptr || (f->version.major != 2 && f->version.major != 3)) return false;
    const bool present[] = {
        f->C_Initialize != nullptr,
        f->C_GetSlotList != nullptr,
        f->C_GetTokenInfo != nullptr,
        f->C_OpenSession != nullptr,
        f->C_CloseSession != nullptr,
        f->C_GetSessionInfo != nullptr,
        f->C_Login != nullptr,
        f->C_GetAttributeValue != nullptr,
        f->C_FindObjectsInit != nullptr,
        f->C_FindObjects != nullptr,
        f->C_FindObjectsFinal != nullptr,
        f->C_SignInit != nullptr,
        f->C_Sign != nullptr,
    };
    // A single null entry refuses the module at load time, where it gives an error; calling it
    // later would crash. Only the entries listed above are checked, so code that calls another one
    // has to test it or add it here.
    return std::all_of(std::begin(present), std::end(present), [](bool p) { return p; });
}

// Decides whether a fresh session could cure the failure. Besides real losses this covers a stale
// object handle, which a new session looks up again because its label map is empty, a vanished
// login, which opening a session renews, and an operation left active, which ends with the old
// session.
bool sessionLost(CK_RV rv) {
    switch (rv) {
        case CKR_SESSION_HANDLE_INVALID:
        case CKR_SESSION_CLOSED:
        case CKR_DEVICE_REMOVED:
        case CKR_TOKEN_NOT_PRESENT:
        case CKR_TOKEN_NOT_RECOGNIZED:
        case CKR_USER_NOT_LOGGED_IN:
        case CKR_OBJECT_HANDLE_INVALID:
        case CKR_KEY_HANDLE_INVALID:
        case CKR_OPERATION_ACTIVE:
            return true;
        default:
            return false;
    }
}

TokenSession::~TokenSession() { p11_.C_CloseSession(handle_); }

void SessionLease::reset() noexcept {
    // An empty lease does nothing, and moving session_ out below leaves it null, so the destructor
    // may follow an explicit reset without giving the session back twice.
    if (session_ == nullptr) return;
    pool_->giveBack(std::move(session_), keep_);
    pool_ = nullptr;
    keep_ = false;
}

int32_t TokenPool::run(const Operation& op) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        SessionLease session;
        // The second attempt asks for a fresh session, as an idle one may have been lost along
        // with the first. A failure to obtain any session is returned at once and not retried.
        if (const int32_t rc = lease(attempt > 0, session); rc != HSM_OK) return rc;
        // An exception leaves the session unkept: it may be in the middle of
        // an operation.
        const Outcome outcome = op(p11_, session->handle(), *session);
        // rv is consulted only for a failed result; an operation that succeeded is never repeated,
        // whatever value it carries.
        const bool lost = outcome.result != HSM_OK && sessionLost(outcome.rv);
        if (!lost && !session->discarded()) session.keep();
        session.reset();
        if (outcome.result == HSM_OK) return HSM_OK;
        if (!lost) return outcome.result;
        // A lost session usually means the token logged out or went away: the
        // idle sessions are no better.
        closeIdle();
    }
    return HSM_ERR_TOKEN_GONE;
}

// Loops until it holds a session or opening fails for good. The lock covers only the bookkeeping;
// opening and closing call the module and run without it, so other calls can go on leasing and
// returning meanwhile.
int32_t TokenPool::lease(bool fresh, SessionLease& out) {
    for (;;) {
        // Declared outside the locked blocks, so that a session placed here is closed only after
        // the lock has been released.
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
                    // The place is reserved before the session is opened. Otherwise, with one
                    // place left, two calls could both see room and both open.
                    ++open_;
                    break;
                }
                if (fresh && !idle_.empty()) {
                    // Make room for the fresh session; the count stays.
                    victim = std::move(idle_.back());
                    idle_.pop_back();
                    break;
                }
                // Woken by giveBack, closeIdle or a failed opening. The conditions are tested
                // again each time, since another call may have taken the session or the place
                // first.
                returned_.wait(lock);
            }
        }
        // Closed before the new one is opened, because the token may have no room for both.
        victim.reset();
        Owned opened;
        CK_RV openRv = CKR_OK;
        const int32_t rc = open(opened, openRv);
        std::lock_guard<std::mutex> lock(mutex_);
        if (rc == HSM_OK) {
            // open() may have lowered limit_ meanwhile. If three sessions are counted and the
            // limit is now 2, the first call to get here closes its own and waits, and the other
            // two keep theirs.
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
        // The reserved place is free again, so one waiting call may try to open in its turn.
        returned_.notify_one();
        // The token allows no more sessions than it has open now: wait for
        // one of them instead.
        if (openRv != CKR_SESSION_COUNT || open_ == 0) return rc;
        // If three were counted and one was refused, open_ is now 2 and becomes the limit. Later
        // calls then wait and do not run into the same refusal; fresh is dropped so that any
        // returned session will do.
        limit_ = open_;
        fresh = false;
    }
}

void TokenPool::giveBack(Owned session, bool keep) noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (keep) {
            try {
                // If growing the vector throws, session has not been moved from yet and is still
                // closed at the end. The exception must not escape, as this runs from a
                // destructor.
                idle_.push_back(std::move(session));
            } catch (...) {
                keep = false;  // no room to keep it: closed below
            }
        }
        if (!keep) --open_;
        // One waiter is enough: what became available is either one idle session or one free
        // place.
        returned_.notify_one();
    }
    session.reset();  // closes a session not kept, outside the lock
}

void TokenPool::closeIdle() {
    // Outlives the lock below, so the sessions are closed after it is released.
    std::vector<Owned> closing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing.swap(idle_);
        open_ -= closing.size();
        // Several places may have become free at once, so every waiter looks again.
        returned_.notify_all();
    }
}

bool TokenPool::empty() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (open_ != 0) return false;
    }
    // Taken after mutex_ has been released, so the two locks are never nested here. A remembered
    // refusal keeps the pool, since dropping it would let the same wrong PIN be tried again.
    std::lock_guard<std::mutex> lock(loginMutex_);
    return !refused_;
}

int32_t TokenPool::open(Owned& out, CK_RV& openRv) {
    CK_SLOT_ID slot = 0;
    CK_TOKEN_INFO info;
    // The slot is looked up for every new session, because a token that was removed and came back
    // may sit in another one.
    if (const Outcome found = findSlot(p11_, label_, slot, info); found.result != HSM_OK) {
        return found.result;
    }
    const CK_ULONG most = info.ulMaxSessionCount;
    if (most != CK_EFFECTIVELY_INFINITE && most != CK_UNAVAILABLE_INFORMATION) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A token that allows 10 sessions gives a limit of 10, one that allows 100 gives 16. When
        // the token states no figure, limit_ stays as it is.
        limit_ = std::max<std::size_t>(1, std::min<std::size_t>(kMaxSessionsPerToken, most));
    }
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    openRv = p11_.C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle);
    if (openRv != CKR_OK) return fromModule(openRv).result;
    // Owned from here on, so a failed login below closes the session on return.
    auto session = std::make_unique<TokenSession>(p11_, handle);
    if ((info.flags & CKF_LOGIN_REQUIRED) != 0) {
        const int32_t rc = logIn(slot, handle);
        // Only an operation's own outcome makes run try again; a token lost during login ends the
        // call and is reported as not found.
        if (rc != HSM_OK) return rc == HSM_ERR_TOKEN_GONE ? HSM_ERR_TOKEN_NOT_FOUND : rc;
    }
    out = std::move(session);
    return HSM_OK;
}

bool TokenPool::loggedIn(CK_SESSION_HANDLE session) {
    CK_SESSION_INFO info;
    // A failed query counts as not logged in; the login that follows then reports the actual
    // error.
    if (p11_.C_GetSessionInfo(session, &info) != CKR_OK) return false;
    return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
}

// Logs the token in at most once however many calls arrive together: a quick look without the
// lock, then a second one under it. The order after that spares the token's PIN counter, as
// everything that can rule out an attempt comes before C_Login.
int32_t TokenPool::logIn(CK_SLOT_ID slot, CK_SESSION_HANDLE session) {
    // A login holds for every session of this process on the token.
    if (loggedIn(session)) return HSM_OK;
    std::lock_guard<std::mutex> lock(loginMutex_);
    if (loggedIn(session)) return HSM_OK;  // another call logged in meanwhile

    CK_TOKEN_INFO info;
    CK_RV infoRv = CKR_OK;
    {
        std::lock_guard<std::mutex> infoLock(tokenInfoMutex());
        // Read anew, because the flags seen when the slot was found may have changed while this
        // call waited for the lock.
        infoRv = p11_.C_GetTokenInfo(slot, &info);
    }
    if (infoRv != CKR_OK) return fromModule(infoRv).result;
    if ((info.flags & CKF_USER_PIN_LOCKED) != 0) return HSM_ERR_PIN_LOCKED;

    Secret pin;
    if (const int32_t rc = readUserPin(pin); rc != HSM_OK) return rc;
    // The salt is drawn once and then kept, since digests made with different salts could not be
    // compared.
    if (!salted_) {
        if (RAND_bytes(salt_.data(), static_cast<int>(salt_.size())) != 1) return HSM_ERR_INTERNAL;
        salted_ = true;
    }
    // Only a salted SHA-256 digest of the PIN goes into the record, so remembering a refusal does
    // not mean keeping the PIN.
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
        return refused_->result;
    }
    // One more wrong PIN locks the token: that try is left to a person.
    if ((info.flags & CKF_USER_PIN_FINAL_TRY) != 0) return HSM_ERR_PIN_LOCKED;

    // The length is passed explicitly, so no terminating zero is needed; the cast is there because
    // the C interface takes a non-const pointer.
    const CK_RV rv = p11_.C_Login(
        session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.value().data())),
        static_cast<CK_ULONG>(pin.value().size()));
    // Another part of this process may have logged the token in.
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
        refused_.reset();
        return HSM_OK;
    }
    const int32_t result = fromModule(rv).result;
    // Only a verdict on the PIN is remembered. After a device error, for example, the same PIN may
    // be tried again.
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED) {
        attempt.result = result;
        refused_ = std::move(attempt);
    }
    return result;
}

Outcome TokenSession::findObject(CK_OBJECT_CLASS objectClass, CK_ATTRIBUTE_TYPE type,
                                 const std::vector<std::uint8_t>& value,
                                 CK_OBJECT_HANDLE& object) {
    // Only labels are cached; a search by another attribute always asks the token.
    const bool remember = type == CKA_LABEL;
    const auto key = std::make_pair(objectClass, value);
    if (remember) {
        const auto known = labelled_.find(key);
        if (known != labelled_.end()) {
            // The handle is not checked again here. If the object has gone, the operation gets an
            // invalid-handle error, which sessionLost treats as a reason to start over on a fresh
            // session.
            object = known->second;
            return success();
        }
    }
    CK_ATTRIBUTE query[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {type, const_cast<std::uint8_t*>(value.data()), static_cast<CK_ULONG>(value.size())},
    };
    CK_RV rv = p11_.C_FindObjectsInit(handle_, query, 2);
    if (rv != CKR_OK) return fromModule(rv);
    // Room for two is enough to tell a single match from several without listing them all.
    CK_OBJECT_HANDLE found[2] = {CK_INVALID_HANDLE, CK_INVALID_HANDLE};
    CK_ULONG count = 0;
    rv = p11_.C_FindObjects(handle_, found, 2, &count);
    // Called even when the search failed, since a search left open would make the next
    // C_FindObjectsInit on this session fail. The search's own error is reported first.
    const CK_RV finalRv = p11_.C_FindObjectsFinal(handle_);
    if (rv != CKR_OK) return fromModule(rv);
    if (finalRv != CKR_OK) return fromModule(finalRv);
    if (count == 0) return failure(HSM_ERR_KEY_NOT_FOUND);
    if (count > 1) return failure(HSM_ERR_KEY_AMBIGUOUS);
    object = found[0];
    // Only a hit is stored, so a key created later is found by the next call.
    if (remember) labelled_.emplace(key, object);
    return success();
}

// Works in two passes: with null pointers the module fills in the lengths, then buffers of those
// sizes receive the values. The caller's values change only when all attributes could be read.
Outcome readAttributes(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                       const std::vector<CK_ATTRIBUTE_TYPE>& types,
                       std::vector<std::vector<std::uint8_t>>& values) {
    std::vector<CK_ATTRIBUTE> query(types.size());
    for (std::size_t i = 0; i < types.size(); ++i) query[i] = {types[i], nullptr, 0};
    const auto count = static_cast<CK_ULONG>(query.size());
    CK_RV rv = p11.C_GetAttributeValue(session, object, query.data(), count);
    if (rv != CKR_OK) return fromModule(rv);
    std::vector<std::vector<std::uint8_t>> out(types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
        // Tested before the length is used: this marker is the largest CK_ULONG, and sizing a
        // buffer by it would fail.
        if (query[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) return failure(HSM_ERR_KEY_TYPE);
        out[i].assign(query[i].ulValueLen, 0);
        // These pointers stay good because out already has its final size and no buffer is resized
        // before the second call.
        query[i].pValue = out[i].data();
    }
    rv = p11.C_GetAttributeValue(session, object, query.data(), count);
    if (rv != CKR_OK) return fromModule(rv);
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (query[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) return failure(HSM_ERR_KEY_TYPE);
        // The second call may report a shorter value than the first, so the zero bytes left over
        // are cut off.
        out[i].resize(query[i].ulValueLen);
    }
    values.swap(out);
    return success();
}

Outcome readAttribute(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                      CK_ATTRIBUTE_TYPE type, std::vector<std::uint8_t>& value) {
    std::vector<std::vector<std::uint8_t>> values;
    const Outcome read = readAttributes(p11, session, object, {type}, values);
    // On success values has exactly one entry, for the one type asked for; on failure it is empty
    // and must not be indexed.
    if (read.result == HSM_OK) value.swap(values[0]);
    return read;
}

int32_t withTokenSession(const std::string& tokenLabel, const Operation& op) {
    Registry& r = registry();
    const std::string path = modulePath();
    std::shared_ptr<TokenPool> pool;
    {
        // Held while the module loads, so that two first calls cannot initialise it twice, but
        // released before the operation runs.
        std::lock_guard<std::mutex> guard(r.mutex);
        CK_FUNCTION_LIST* functions = nullptr;
        if (const int32_t rc = loadModule(r, path, functions); rc != HSM_OK) return rc;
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
        // A count of 2 means the map's reference and this call's own; a third belongs to another
        // call. New references are taken only under r.mutex, so none can appear here. The
        // comparison with pool covers an entry that was erased and made anew meanwhile.
        if (it != r.pools.end() && it->second == pool && pool.use_count() == 2 && pool->empty()) {
            r.pools.erase(it);
        }
    }
    return rc;
}

}  // namespace hsmlib2
