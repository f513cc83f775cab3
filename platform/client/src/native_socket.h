// A connection's socket as the operating system names it (the type that
// cpp-httplib calls socket_t), and the value that names none.
#ifndef QUV_CLIENT_NATIVE_SOCKET_H
#define QUV_CLIENT_NATIVE_SOCKET_H

#if defined(_WIN32)
#  include <winsock2.h>
#endif

namespace quv_client {

#if defined(_WIN32)
using NativeSocket = SOCKET;
inline constexpr NativeSocket kNoSocket = INVALID_SOCKET;
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

}  // namespace quv_client

#endif
