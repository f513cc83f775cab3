// Starting an accepted connection's HTTP session. The session template is
// instantiated once, in http_session.cpp; the code that accepts connections
// sees only this, not Beast's HTTP and TLS stream machinery.
#ifndef QUV_SERVICE_NET_SESSION_START_H
#define QUV_SERVICE_NET_SESSION_START_H

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <string>

namespace quv_service {

struct ServerContext;

/// Runs the TLS session of `socket`, a connection from `address` that the
/// registry admitted; it ends on its own (deadlines, the peer, a stop).
void startTlsSession(ServerContext& context, std::string address,
                     boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls);

}  // namespace quv_service

#endif
