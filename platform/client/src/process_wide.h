// The layer's process-wide objects (the watchdog, the connection pools).
//
// On Windows they are never destroyed. The layer pins itself in memory once
// its watchdog runs, so they would only be destroyed at process exit, when
// Windows has already ended their threads, perhaps while one held a lock, and
// an orderly close of connections serves nobody. Elsewhere they are destroyed
// at exit as usual, their threads joined and their connections closed.
#ifndef QUV_CLIENT_PROCESS_WIDE_H
#define QUV_CLIENT_PROCESS_WIDE_H

#include <new>

namespace quv_client {

/// The one `T` of the process, made at the first call.
template <typename T>
T& processWide() {
#if defined(_WIN32)
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* const object = ::new (static_cast<void*>(storage)) T();
    return *object;
#else
    static T object;
    return object;
#endif
}

}  // namespace quv_client

#endif  // QUV_CLIENT_PROCESS_WIDE_H
