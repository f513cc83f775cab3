// cpp-httplib's implementation (httplib.cc of its split form), compiled once
// for every target of the build that uses the library.
//
// The implementation sets up OpenSSL (and Winsock on Windows) from static
// objects, that is whenever a process loads the Client layer, even one that
// never signs in mode 3. Here those start-up calls do nothing; the layer sets
// both up itself before its first connection (networkReady() in http.h), and
// never tears them down.
#include "http.h"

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

#include <httplib.cc>

namespace quv_client {

bool processTlsSocket(SSL* ssl, socket_t sock, time_t readTimeoutSec,
                      time_t readTimeoutUsec, time_t writeTimeoutSec, time_t writeTimeoutUsec,
                      const std::function<bool(httplib::Stream&)>& exchange) {
    return httplib::detail::process_client_socket_ssl(ssl, sock, readTimeoutSec, readTimeoutUsec,
                                                      writeTimeoutSec, writeTimeoutUsec, exchange);
}

}  // namespace quv_client
