// What the log listener's connections share (--log-listen: the log as static
// tiles, read-only, plain HTTP): the bounds, the handler that answers a read,
// a registry of their own (their caps are apart from the clients'), the rate
// limit per client address and the counters.
#ifndef QUV_SERVICE_NET_LOG_READ_CONTEXT_H
#define QUV_SERVICE_NET_LOG_READ_CONTEXT_H

#include "net/address_rate_limit.h"
#include "net/connection_registry.h"
#include "net/exchange.h"
#include "net/limits.h"
#include "net/log_read_metrics.h"

#include <atomic>
#include <functional>

namespace quv_service {

/// Answers a GET of the log listener (a HEAD gets the same answer without its
/// body) on the listener's own thread: it must not wait for anything but the
/// log's own reads. No client certificate, no audit line.
using LogReadHandler = std::function<Response(const Request&)>;

struct LogReadContext {
    LogReadContext(const ServerLimits& l, LogReadHandler h, const std::atomic<bool>& stop)
        : limits(l),
          handler(std::move(h)),
          stopping(stop),
          registry(l.logMaxConnections, l.logMaxConnectionsPerAddress),
          rateLimit(l.logRequestsPerSecond, 2 * l.logRequestsPerSecond) {}

    const ServerLimits limits;  ///< the head, idle and write deadlines, the header caps
    const LogReadHandler handler;
    /// The server's stop: the listener is closed and idle connections with it.
    const std::atomic<bool>& stopping;
    ConnectionRegistry registry;
    AddressRateLimit rateLimit;
    LogReadMetrics metrics;
};

}  // namespace quv_service

#endif  // QUV_SERVICE_NET_LOG_READ_CONTEXT_H
