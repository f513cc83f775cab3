/*
 * Wraps the system's loader so that one object owns one library handle. open either returns an
 * object holding the handle or an empty one with the reason in error, and closing happens in one
 * place, used by both the destructor and move assignment. Addresses obtained from symbol are valid
 * only while the owning object lives.
 */
#include "shared_library.h"

#if defined(_WIN32)
#  define WIN32_LEAN_AND_MEAN
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

#include <string>

namespace hsmlib2 {

SharedLibrary SharedLibrary::open(const std::string& path, std::string& error) {
    // glibc's dlopen takes an empty name for the main program and would succeed with the wrong
    // library.
    if (path.empty()) {
        error = "no path";
        return SharedLibrary();
    }
#if defined(_WIN32)
    // An absolute path loads the module's own dependencies from its folder.
    void* handle = reinterpret_cast<void*>(
        LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    if (handle == nullptr) {
        // Fetched before any other call, since later system calls may overwrite the thread's error
        // code.
        const DWORD code = GetLastError();
        char text[256] = {};
        DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, text, sizeof text, nullptr);
        while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
        // System messages end in a line break, which is cut off above; without a text the number
        // stands in, as in "error 126".
        error = length > 0 ? std::string(text, length) : "error " + std::to_string(code);
    }
    return SharedLibrary(handle);
#else
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call, and RTLD_LOCAL keeps
    // the library's symbols out of the lookups of others.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // The thread's error text, read once (which clears it). It usually
        // starts with the path, which the caller names already.
        const char* text = dlerror();
        error = text != nullptr ? text : "dlopen gave no reason";
        // For the path "/a.so", the text "/a.so: not found" loses its first 7 characters and
        // leaves "not found".
        if (error.compare(0, path.size() + 2, path + ": ") == 0) error.erase(0, path.size() + 2);
    }
    return SharedLibrary(handle);
#endif
}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        // The library held so far is unloaded first, or its handle would be lost.
        close();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

SharedLibrary::~SharedLibrary() { close(); }

void SharedLibrary::close() noexcept {
    if (handle_ == nullptr) return;
#if defined(_WIN32)
    FreeLibrary(reinterpret_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
    handle_ = nullptr;
}

void* SharedLibrary::symbol(const char* name) const {
    if (handle_ == nullptr) return nullptr;
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
#else
    return dlsym(handle_, name);
#endif
}

}  // namespace hsmlib2
