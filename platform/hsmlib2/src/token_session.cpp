#include "token_session.h"

#include "settings.h"
#include "shared_library.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace hsmlib2 {

namespace {

// Process-wide state that is never destroyed: modules must stay loaded and
// initialised while other threads or exit handlers may still call them.
template <typename T>
class NoDestructor {
public:
    NoDestructor() { new (storage_) T(); }
    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

struct Module {
    SharedLibrary library;
    CK_FUNCTION_LIST* functions = nullptr;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<Module>> modules;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<TokenSession>> sessions;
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
    auto module = std::make_unique<Module>();
    module->library = SharedLibrary::open(path);
    if (!module->library) return HSM_ERR_MODULE;
    const auto getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(module->library.symbol("C_GetFunctionList"));
    if (getFunctionList == nullptr || getFunctionList(&module->functions) != CKR_OK ||
        module->functions == nullptr) {
        return HSM_ERR_MODULE;
    }
    CK_C_INITIALIZE_ARGS args;
    std::memset(&args, 0, sizeof args);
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

// The first slot, in the module's order, holding a token with that label.
Outcome findSlot(CK_FUNCTION_LIST& p11, const std::string& label, CK_SLOT_ID& slot) {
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
        slots.resize(count);
        break;
    }
    if (rv == CKR_BUFFER_TOO_SMALL) return fromModule(rv);
    for (const CK_SLOT_ID candidate : slots) {
        CK_TOKEN_INFO info;
        if (p11.C_GetTokenInfo(candidate, &info) != CKR_OK) continue;  // gone meanwhile
        if (labelMatches(info.label, label)) {
            slot = candidate;
            return success();
        }
    }
    return failure(HSM_ERR_TOKEN_NOT_FOUND);
}

}  // namespace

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

int32_t TokenSession::run(const Operation& op) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (session_ == CK_INVALID_HANDLE) {
            const int32_t rc = establish();
            if (rc != HSM_OK) return rc;
        }
        discard_ = false;
        Outcome outcome{HSM_ERR_INTERNAL, CKR_OK};
        try {
            outcome = op(p11_, session_, *this);
        } catch (...) {
            drop();  // the session may be in the middle of an operation
            throw;
        }
        if (discard_) drop();
        if (outcome.result == HSM_OK) return HSM_OK;
        if (!sessionLost(outcome.rv)) return outcome.result;
        drop();
    }
    return HSM_ERR_TOKEN_GONE;
}

int32_t TokenSession::establish() {
    CK_SLOT_ID slot = 0;
    if (const Outcome found = findSlot(p11_, label_, slot); found.result != HSM_OK) {
        return found.result;
    }
    CK_TOKEN_INFO info;
    CK_RV rv = p11_.C_GetTokenInfo(slot, &info);
    if (rv != CKR_OK) return fromModule(rv).result;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    rv = p11_.C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) return fromModule(rv).result;
    session_ = session;
    if ((info.flags & CKF_LOGIN_REQUIRED) != 0) {
        Secret pin;
        int32_t rc = readUserPin(pin);
        if (rc == HSM_OK) {
            rv = p11_.C_Login(session, CKU_USER,
                              reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.value().data())),
                              pin.value().size());
            // Another session of this process may have logged the token in.
            if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) rc = fromModule(rv).result;
        }
        if (rc != HSM_OK) {
            drop();
            return rc == HSM_ERR_TOKEN_GONE ? HSM_ERR_TOKEN_NOT_FOUND : rc;
        }
    }
    return HSM_OK;
}

void TokenSession::drop() noexcept {
    if (session_ != CK_INVALID_HANDLE) p11_.C_CloseSession(session_);
    session_ = CK_INVALID_HANDLE;
    labelled_.clear();
    pemMemo_ = PemMemo{};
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
    CK_ATTRIBUTE query[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {type, const_cast<std::uint8_t*>(value.data()), value.size()},
    };
    CK_RV rv = p11_.C_FindObjectsInit(session_, query, 2);
    if (rv != CKR_OK) return fromModule(rv);
    CK_OBJECT_HANDLE found[2] = {CK_INVALID_HANDLE, CK_INVALID_HANDLE};
    CK_ULONG count = 0;
    rv = p11_.C_FindObjects(session_, found, 2, &count);
    const CK_RV finalRv = p11_.C_FindObjectsFinal(session_);
    if (rv != CKR_OK) return fromModule(rv);
    if (finalRv != CKR_OK) return fromModule(finalRv);
    if (count == 0) return failure(HSM_ERR_KEY_NOT_FOUND);
    if (count > 1) return failure(HSM_ERR_KEY_AMBIGUOUS);
    object = found[0];
    if (remember) labelled_.emplace(key, object);
    return success();
}

Outcome readAttributes(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                       const std::vector<CK_ATTRIBUTE_TYPE>& types,
                       std::vector<std::vector<std::uint8_t>>& values) {
    std::vector<CK_ATTRIBUTE> query(types.size());
    for (std::size_t i = 0; i < types.size(); ++i) query[i] = {types[i], nullptr, 0};
    CK_RV rv = p11.C_GetAttributeValue(session, object, query.data(), query.size());
    if (rv != CKR_OK) return fromModule(rv);
    std::vector<std::vector<std::uint8_t>> out(types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (query[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) return failure(HSM_ERR_KEY_TYPE);
        out[i].assign(query[i].ulValueLen, 0);
        query[i].pValue = out[i].data();
    }
    rv = p11.C_GetAttributeValue(session, object, query.data(), query.size());
    if (rv != CKR_OK) return fromModule(rv);
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (query[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) return failure(HSM_ERR_KEY_TYPE);
        out[i].resize(query[i].ulValueLen);
    }
    values.swap(out);
    return success();
}

Outcome readAttribute(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                      CK_ATTRIBUTE_TYPE type, std::vector<std::uint8_t>& value) {
    std::vector<std::vector<std::uint8_t>> values;
    const Outcome read = readAttributes(p11, session, object, {type}, values);
    if (read.result == HSM_OK) value.swap(values[0]);
    return read;
}

int32_t withTokenSession(const std::string& tokenLabel, const Operation& op) {
    Registry& r = registry();
    const std::string path = modulePath();
    std::shared_ptr<TokenSession> token;
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        CK_FUNCTION_LIST* functions = nullptr;
        if (const int32_t rc = loadModule(r, path, functions); rc != HSM_OK) return rc;
        auto& slot = r.sessions[{path, tokenLabel}];
        if (!slot) slot = std::make_shared<TokenSession>(*functions, tokenLabel);
        token = slot;
    }
    int32_t rc = HSM_ERR_INTERNAL;
    bool open = false;
    {
        std::lock_guard<std::mutex> guard(token->mutex());
        rc = token->run(op);
        open = token->isOpen();
    }
    if (!open) {
        // Forget tokens that could not be reached, so that calls with many
        // wrong labels leave nothing behind; unless another call holds it.
        std::lock_guard<std::mutex> guard(r.mutex);
        const auto it = r.sessions.find({path, tokenLabel});
        if (it != r.sessions.end() && it->second == token && token.use_count() == 2) {
            r.sessions.erase(it);
        }
    }
    return rc;
}

}  // namespace hsmlib2
