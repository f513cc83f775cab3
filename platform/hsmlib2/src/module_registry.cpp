#include "module_registry.h"

#include "hsmlib2.h"
#include "no_destructor.h"
#include "shared_library.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

namespace hsmlib2 {

namespace {

struct Module {
    SharedLibrary library;
    CK_FUNCTION_LIST* functions = nullptr;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<Module>> modules;
};

Registry& registry() {
    static NoDestructor<Registry> instance;
    return instance.get();
}

}  // namespace

int32_t loadedModule(const std::string& path, CK_FUNCTION_LIST*& functions) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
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
        !usableFunctionList(module->functions)) {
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

bool usableFunctionList(const CK_FUNCTION_LIST* f) {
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
    return std::all_of(std::begin(present), std::end(present), [](bool p) { return p; });
}

}  // namespace hsmlib2
