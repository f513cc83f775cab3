// The library's per-thread detail files: where the library leaves the last
// failing export call's detail line for a module that cannot read the
// library's own per-thread state (the C interface, a separate module that
// reaches the library only through its six exports).
//
// When the process setting QUV_SIGNING_DETAIL_FOLDER names a folder, each
// failing export call writes its detail line, replacing the file's earlier
// content, to FOLDER/<process id>-<thread id>.txt for the calling process and
// thread (the operating system's numbers: gettid() on Linux,
// GetCurrentThreadId() on Windows), which both modules compute alike.
#ifndef QUV_COMMON_DETAIL_FILE_H
#define QUV_COMMON_DETAIL_FILE_H

#include <cstddef>
#include <cstdio>

#if defined(_WIN32)
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <windows.h>
#else
#  include <unistd.h>
#endif

namespace quv::detail_file {

/// The name of the process setting.
inline constexpr const char* kSetting = "QUV_SIGNING_DETAIL_FOLDER";

/// Room for a file's path: the folder's and the file's name.
inline constexpr std::size_t kPathSize = 4096 + 64;

/// Writes the calling thread's file in `folder` to `path` (`size` bytes);
/// false when it does not fit.
inline bool pathFor(const char* folder, char* path, std::size_t size) noexcept {
#if defined(_WIN32)
    const unsigned long process = GetCurrentProcessId();
    const unsigned long thread = GetCurrentThreadId();
#else
    const unsigned long process = static_cast<unsigned long>(::getpid());
    const unsigned long thread = static_cast<unsigned long>(::gettid());
#endif
    const int n = std::snprintf(path, size, "%s/%lu-%lu.txt", folder, process, thread);
    return n > 0 && static_cast<std::size_t>(n) < size;
}

}  // namespace quv::detail_file

#endif  // QUV_COMMON_DETAIL_FILE_H
