// cpp-httplib as the Client layer uses it: the declarations of its split
// form. Every unit of the layer includes the library through this header only;
// its implementation is compiled once (httplib_impl.cpp), with the library's
// own start-up of OpenSSL and Winsock turned off.
#ifndef QUV_CLIENT_HTTP_H
#define QUV_CLIENT_HTTP_H

#include <openssl/ssl.h>
#if defined(_WIN32)
#  include <winsock2.h>
#  include <ws2tcpip.h>
#endif

#include <httplib.h>

#include <ctime>
#include <functional>

namespace quv_client {

/// Sets up OpenSSL's TLS and, on Windows, Winsock, once per process. False
/// when that failed (no connection can be made then).
bool networkReady();

/// Runs `exchange` over the TLS connection `ssl` on `sock` with cpp-httplib's
/// own TLS stream and time-outs: what SSLClient does for each request, for a
/// client that overrides SSLClient::process_socket.
bool processTlsSocket(SSL* ssl, socket_t sock, time_t readTimeoutSec,
                      time_t readTimeoutUsec, time_t writeTimeoutSec, time_t writeTimeoutUsec,
                      const std::function<bool(httplib::Stream&)>& exchange);

}  // namespace quv_client

#endif  // QUV_CLIENT_HTTP_H
