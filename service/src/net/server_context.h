// What every connection of a server shares: the bounds, the handlers, the
// counters, the registry of connections and the signing workers.
#ifndef QUV_SERVICE_NET_SERVER_CONTEXT_H
#define QUV_SERVICE_NET_SERVER_CONTEXT_H

#include "net/connection_registry.h"
#include "net/exchange.h"
#include "net/limits.h"
#include "net/metrics.h"
#include "net/worker_pool.h"

#include <atomic>
#include <functional>
#include <optional>

namespace quv_service {

/// Runs on a network thread as soon as a request's head has arrived, before
/// its client certificate is looked at or any of its body read: an answer
/// sent at once (health), or none, and the request goes on to the workers.
using ImmediateHandler = std::function<std::optional<Response>(const Request&)>;

struct ServerContext {
    ServerContext(const ServerLimits& l, RequestHandler h)
        : limits(l),
          handler(std::move(h)),
          registry(l.maxConnections, l.maxConnectionsPerAddress) {}

    const ServerLimits limits;
    const RequestHandler handler;
    ImmediateHandler immediate;
    Metrics metrics;
    ConnectionRegistry registry;
    /// Set at SIGTERM: health is unhealthy and answers close their
    /// connections; the stop (`stopping`) follows after the drain time.
    std::atomic<bool> draining{false};
    /// The listeners are closed; a request whose head arrives now is not
    /// processed (HTTP 503, Retry-After), the ones in flight finish.
    std::atomic<bool> stopping{false};
    /// The signing workers; owned by the server, which stops them before the
    /// network side that their answers are posted to goes.
    WorkerPool* workers = nullptr;
    /// The log's readers' workers (ServerLimits::readWorkers); null: none.
    WorkerPool* readers = nullptr;
    /// Network threads signing a request themselves, in the turn of an idle
    /// worker; at most one network thread fewer than there are: a lone network
    /// thread never signs, since its other connections would wait for it.
    std::atomic<unsigned> signingInline{0};
    unsigned signingInlineLimit() const {
        return limits.ioThreads > 1 ? limits.ioThreads - 1 : 0;
    }
};

}  // namespace quv_service

#endif  // QUV_SERVICE_NET_SERVER_CONTEXT_H
