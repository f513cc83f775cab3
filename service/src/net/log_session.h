// One connection of the log listener: plain HTTP/1.1 with keep-alive, read
// only. Each request's head is read within the head deadline (the idle time
// before a later one), charged to its address's rate limit (HTTP 429 past
// it), refused unless it is a GET or a HEAD (HTTP 405; a body is never read,
// and the connection closes after the answer), answered at once on the
// connection's thread by the log read handler, and written within the write
// deadline.
#ifndef QUV_SERVICE_NET_LOG_SESSION_H
#define QUV_SERVICE_NET_LOG_SESSION_H

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace quv_service {

struct LogReadContext;

/// Serves `socket`, a connection from `address` that the log listener's
/// registry admitted, on the socket's executor; it ends on its own
/// (deadlines, the peer, a stop).
void startLogSession(LogReadContext& context, std::string address,
                     boost::asio::ip::tcp::socket socket);

}  // namespace quv_service

#endif  // QUV_SERVICE_NET_LOG_SESSION_H
