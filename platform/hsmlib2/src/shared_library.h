// A dynamically loaded library (a PKCS#11 module): dlopen on POSIX,
// LoadLibrary on Windows. Move-only; unloads in its destructor.
#ifndef HSMLIB2_SHARED_LIBRARY_H
#define HSMLIB2_SHARED_LIBRARY_H

#include <string>

namespace hsmlib2 {

class SharedLibrary {
public:
    SharedLibrary() = default;
    /// Loads the library at `path`; an empty object when it cannot be loaded,
    /// and then the system's reason in `error`.
    static SharedLibrary open(const std::string& path, std::string& error);

    SharedLibrary(SharedLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    ~SharedLibrary();

    explicit operator bool() const { return handle_ != nullptr; }
    /// The address of the exported symbol `name`, or null.
    void* symbol(const char* name) const;

private:
    explicit SharedLibrary(void* handle) : handle_(handle) {}
    void close() noexcept;
    void* handle_ = nullptr;
};

}  // namespace hsmlib2

#endif  // HSMLIB2_SHARED_LIBRARY_H
