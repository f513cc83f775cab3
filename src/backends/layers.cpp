#include "backends/layers.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <atomic>
#include <cstring>

namespace quv {

namespace {

// Null while the imports are in use. Written only by replaceLayers.
std::atomic<const Layers*> replaced{nullptr};

// A function of an already loaded layer, looked up by name; null when the
// layer does not have it. The functions that say why a call failed are our
// layers' own: a vendor's hsmlib2 or Client library without them must still
// load, so the library does not import them.
template <typename Function>
Function optionalFunction(const char* module, const char* name) noexcept {
    Function function = nullptr;
#if defined(_WIN32)
    HMODULE handle = GetModuleHandleA(module);
    if (handle == nullptr) return nullptr;
    const FARPROC found = GetProcAddress(handle, name);
#else
    void* handle = dlopen(module, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return nullptr;
    void* const found = dlsym(handle, name);
    dlclose(handle);  // the layer stays loaded: the library depends on it
#endif
    static_assert(sizeof found == sizeof function, "a function pointer is a pointer");
    if (found != nullptr) std::memcpy(&function, &found, sizeof function);
    return function;
}

#if defined(_WIN32)
constexpr char kHsmModule[] = "hsmlib2.dll";
constexpr char kClientModule[] = "Client.dll";
#else
constexpr char kHsmModule[] = "libhsmlib2.so.0";
constexpr char kClientModule[] = "libClient.so.0";
#endif

}  // namespace

const Layers& importedLayers() noexcept {
    static const Layers imported{
        &::HSM_RSA_Sign_b64,
        &::HSM_publicToPEM,
        &::sign_binary,
        &::fetch_public_key,
        &::fetch_user_permissions,
        optionalFunction<decltype(&::HSM_lastFailureCause)>(kHsmModule, "HSM_lastFailureCause"),
        optionalFunction<decltype(&::last_failure_cause)>(kClientModule, "last_failure_cause")};
    return imported;
}

std::string layerCauseText(const char* text) {
    constexpr std::size_t kMost = 300;
    std::string out;
    if (text == nullptr) return out;
    for (std::size_t i = 0; text[i] != '\0' && i < kMost; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
    }
    return out;
}

const Layers& layers() noexcept {
    const Layers* current = replaced.load(std::memory_order_acquire);
    return current != nullptr ? *current : importedLayers();
}

const Layers* replaceLayers(const Layers* replacement) noexcept {
    return replaced.exchange(replacement, std::memory_order_acq_rel);
}

}  // namespace quv
