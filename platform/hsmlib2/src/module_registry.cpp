#include "module_registry.h"

#include "failure.h"
#include "hsmlib2.h"
#include "no_destructor.h"
#include "results.h"
#include "settings.h"
#include "shared_library.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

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
    const std::string named = "the PKCS#11 module " + describeModule(path);
    std::string error;
    module->library = SharedLibrary::open(path, error);
    if (!module->library) return failed(HSM_ERR_MODULE, named + " cannot be loaded: " + error);
    const auto getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(module->library.symbol("C_GetFunctionList"));
    if (getFunctionList == nullptr) {
        return failed(HSM_ERR_MODULE, named + " has no C_GetFunctionList: not a PKCS#11 module");
    }
    if (const CK_RV rv = getFunctionList(&module->functions); rv != CKR_OK) {
        return failed(HSM_ERR_MODULE, named + ": C_GetFunctionList returned " + returnValue(rv));
    }
    if (!usableFunctionList(module->functions)) {
        return failed(HSM_ERR_MODULE, named + " hands out " + whyUnusable(module->functions));
    }
    CK_C_INITIALIZE_ARGS args;
    std::memset(&args, 0, sizeof args);
    args.flags = CKF_OS_LOCKING_OK;
    const CK_RV rv = module->functions->C_Initialize(&args);
    // Already initialised by another part of this process: share it.
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        return failed(HSM_ERR_MODULE, named + ": C_Initialize returned " + returnValue(rv));
    }
    functions = module->functions;
    r.modules.emplace(path, std::move(module));
    return HSM_OK;
}

namespace {

// The functions the layer calls, by name, and whether the list has each.
struct Needed {
    const char* name;
    bool present;
};

std::vector<Needed> neededFunctions(const CK_FUNCTION_LIST& f) {
    return {
        {"C_Initialize", f.C_Initialize != nullptr},
        {"C_GetSlotList", f.C_GetSlotList != nullptr},
        {"C_GetTokenInfo", f.C_GetTokenInfo != nullptr},
        {"C_OpenSession", f.C_OpenSession != nullptr},
        {"C_CloseSession", f.C_CloseSession != nullptr},
        {"C_GetSessionInfo", f.C_GetSessionInfo != nullptr},
        {"C_Login", f.C_Login != nullptr},
        {"C_GetAttributeValue", f.C_GetAttributeValue != nullptr},
        {"C_FindObjectsInit", f.C_FindObjectsInit != nullptr},
        {"C_FindObjects", f.C_FindObjects != nullptr},
        {"C_FindObjectsFinal", f.C_FindObjectsFinal != nullptr},
        {"C_SignInit", f.C_SignInit != nullptr},
        {"C_Sign", f.C_Sign != nullptr},
    };
}

}  // namespace

bool usableFunctionList(const CK_FUNCTION_LIST* f) {
    if (f == nullptr || (f->version.major != 2 && f->version.major != 3)) return false;
    const std::vector<Needed> needed = neededFunctions(*f);
    return std::all_of(needed.begin(), needed.end(), [](const Needed& n) { return n.present; });
}

std::string whyUnusable(const CK_FUNCTION_LIST* f) {
    if (f == nullptr) return "no function list";
    if (f->version.major != 2 && f->version.major != 3) {
        return "a function list of version " + std::to_string(f->version.major) + "." +
               std::to_string(f->version.minor) + ", neither 2.x nor 3.x";
    }
    std::string missing;
    for (const Needed& n : neededFunctions(*f)) {
        if (!n.present) missing += (missing.empty() ? "" : ", ") + std::string(n.name);
    }
    return "a function list without " + missing;
}

}  // namespace hsmlib2
