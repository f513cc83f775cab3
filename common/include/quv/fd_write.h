// Writing all of a buffer to a POSIX file descriptor, through short writes
// and interrupted ones: for the service's append-only logs.
#ifndef QUV_COMMON_FD_WRITE_H
#define QUV_COMMON_FD_WRITE_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace quv {

/// False when a write fails or writes nothing (errno tells why).
inline bool writeAll(int fd, const void* bytes, std::size_t size) noexcept {
    const auto* data = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace quv

#endif
