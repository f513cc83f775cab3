// Why no connection to the service could be made. cpp-httplib reports only
// that connecting failed, whatever the system said; this finds the system's
// reason by resolving the name and connecting once more, as the connection
// did, and naming what happened: the name that does not resolve, the address
// that refused, the network that cannot be reached, the time-out.
#ifndef QUV_CLIENT_CONNECT_REASON_H
#define QUV_CLIENT_CONNECT_REASON_H

#include <chrono>
#include <string>

namespace quv_client {

/// "HOST:PORT", with an IPv6 address in brackets.
std::string hostAndPort(const std::string& host, int port);

/// The reason, in one phrase: "connection refused by 127.0.0.1:8443", "the
/// service's host name sign.example does not resolve (Name or service not
/// known)", "time-out after 5000 ms connecting to 10.0.0.1:8443", ... Takes
/// at most `timeout` beyond the name's resolution (none: no second try).
std::string whyNoConnection(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace quv_client

#endif  // QUV_CLIENT_CONNECT_REASON_H
