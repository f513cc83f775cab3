// One request on the plain-HTTP metrics listener: GET /metrics answered with
// the counters' text, anything else with 404; then the connection closes.
#ifndef QUV_SERVICE_NET_METRICS_SESSION_H
#define QUV_SERVICE_NET_METRICS_SESSION_H

#include "net/metrics.h"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <memory>

namespace quv_service {

/// Serves one metrics connection; `open` counts the connections being served
/// (the listener takes a few at a time). The session keeps itself alive.
void serveMetrics(boost::asio::ip::tcp::socket socket, const Metrics& metrics,
                  std::atomic<int>& open);

}  // namespace quv_service

#endif  // QUV_SERVICE_NET_METRICS_SESSION_H
