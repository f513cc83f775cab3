// Why the calling thread's last call into a layer failed: one fixed buffer
// per thread and per module that includes this (each layer keeps its own),
// so that noting a cause never allocates and so never fails; longer texts
// are cut. The first cause of a call is kept: the later failures of the same
// call follow from it.
#ifndef QUV_COMMON_CALL_CAUSE_H
#define QUV_COMMON_CALL_CAUSE_H

#include <cstddef>
#include <cstdio>
#include <string>

namespace quv::call_cause {

inline constexpr std::size_t kSize = 384;

inline char* ofThread() noexcept {
    thread_local char cause[kSize] = {};
    return cause;
}

/// Starts a call on this thread: the previous call's cause is forgotten.
inline void begin() noexcept { ofThread()[0] = '\0'; }

/// Records why the current call fails, unless a cause is already noted.
inline void note(const std::string& cause) noexcept {
    char* kept = ofThread();
    if (kept[0] != '\0') return;
    std::snprintf(kept, kSize, "%s", cause.c_str());
}

/// The cause of the thread's last failing call ("" when none was noted).
inline const char* text() noexcept { return ofThread(); }

}  // namespace quv::call_cause

#endif
