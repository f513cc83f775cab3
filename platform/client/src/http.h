// cpp-httplib as the Client layer uses it. Every unit of the layer includes
// the library through this header only.
//
// The library's header sets up OpenSSL (and Winsock on Windows) from static
// objects, that is whenever a process loads the layer, even one that never
// signs in mode 3. Here those start-up calls do nothing; the layer sets both
// up itself before its first connection (networkReady()), and never tears
// them down.
#ifndef QUV_CLIENT_HTTP_H
#define QUV_CLIENT_HTTP_H

#include <openssl/ssl.h>
#if defined(_WIN32)
#  include <winsock2.h>
#  include <ws2tcpip.h>
#endif

#define OPENSSL_init_ssl(opts, settings) (static_cast<void>(opts), static_cast<void>(settings), 1)
#if defined(_WIN32)
// Non-zero: the static object then also skips its WSACleanup at unload.
#  define WSAStartup(version, data) (static_cast<void>(version), static_cast<void>(data), 1)
#endif

#include <httplib.h>

#undef OPENSSL_init_ssl
#if defined(_WIN32)
#  undef WSAStartup
#endif

namespace quv_client {

/// Sets up OpenSSL's TLS and, on Windows, Winsock, once per process. False
/// when that failed (no connection can be made then).
bool networkReady();

}  // namespace quv_client

#endif  // QUV_CLIENT_HTTP_H
