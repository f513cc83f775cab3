// The service's network side: HTTPS with client certificates on an
// event-driven transport (a few network threads for every connection), the
// requests handed to a bounded pool of signing workers. This part runs it:
// the listeners, the signals, and the stop that lets requests in flight
// finish (net/listener.h, net/connection_registry.h, net/http_session.h,
// net/request_policy.h, net/metrics_session.h and net/log_session.h do the
// rest).
//
// No thread waits for a peer: every phase of a connection has its deadline
// (the TLS handshake, the request head, the whole request at a minimum rate,
// the idle time between requests, the answer), the number of connections is
// capped in all and per client address (idle keep-alive connections are
// closed first to make room), a full request queue gets a fast HTTP 503, and
// no byte of a body is read before the client certificate is known to be
// good.
#ifndef QUV_SERVICE_NET_SERVER_H
#define QUV_SERVICE_NET_SERVER_H

#include "net/exchange.h"
#include "net/limits.h"
#include "net/log_read_context.h"
#include "net/metrics.h"
#include "net/server_context.h"

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace quv_service {

class Server {
public:
    /// `tls` as made by loadServerTls; `handler` runs on the workers.
    Server(const ServerLimits& limits, boost::asio::ssl::context tls, RequestHandler handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Requests answered on the network thread as soon as their head is read
    /// (no certificate needed, no worker): see ImmediateHandler.
    void setImmediateHandler(ImmediateHandler immediate);
    /// Called on a worker thread for each SIGHUP while serving.
    void setReloadHandler(std::function<void()> reload);
    Metrics& metrics();

    /// Binds and listens (port 0: any free port; an address in use is an
    /// error). The bound port, or -1 with a message.
    int listen(const std::string& host, int port, std::string& error);
    /// The same for the plain-HTTP metrics listener (GET /metrics).
    int listenMetrics(const std::string& host, int port, std::string& error);
    /// The same for the plain-HTTP log listener: read-only requests answered
    /// by `reader` on a thread of its own (never a network thread or a
    /// worker), with the limits' log caps and rate. At most once.
    int listenLog(const std::string& host, int port, LogReadHandler reader, std::string& error);
    /// The log listener's lines of the metrics text (empty without one).
    std::string logListenerMetrics() const;

    /// Serves until SIGTERM or SIGINT (after the drain time), stop(), or
    /// maxLifetime (0: none) has passed; then stops accepting, closes idle
    /// connections and lets the requests in flight finish within
    /// shutdownTimeout. True when it stopped as asked, false when serving failed.
    bool run(std::chrono::seconds maxLifetime);
    /// From any thread.
    void stop();
    /// From SIGTERM on (the drain, then the stop): health must say unhealthy.
    bool draining() const;

    struct Core;  ///< what the connections share (defined with them)

private:
    std::unique_ptr<Core> core_;
};

}  // namespace quv_service

#endif  // QUV_SERVICE_NET_SERVER_H
