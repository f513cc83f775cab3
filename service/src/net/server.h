// The service's network side: HTTPS with client certificates on an
// event-driven transport (a few network threads for every connection), the
// requests handed to a bounded pool of signing workers.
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
#include "net/metrics.h"

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quv_service {

struct ServerLimits {
    std::chrono::milliseconds handshakeTimeout{10000};  ///< TLS handshake, from accept
    std::chrono::milliseconds headTimeout{10000};       ///< request line and headers
    /// The whole request (head and body) may take this long plus its length
    /// at minBytesPerSecond.
    std::chrono::milliseconds requestTimeout{30000};
    std::uint64_t minBytesPerSecond = 64 * 1024;
    std::chrono::milliseconds idleTimeout{5000};  ///< between requests of a connection
    std::chrono::milliseconds writeTimeout{30000};  ///< one answer
    std::chrono::milliseconds shutdownTimeout{10000};  ///< in-flight requests at a stop
    std::size_t maxConnections = 1024;
    std::size_t maxConnectionsPerAddress = 256;
    std::size_t maxHeaderBytes = 16 * 1024;  ///< request line and header lines together
    std::size_t maxHeaderCount = 64;
    std::uint64_t maxBodyBytes = 1u << 20;  ///< decoded, whatever the framing
    unsigned ioThreads = 1;
    unsigned workers = 1;
    std::size_t queueLimit = 1024;  ///< requests waiting for a worker
};

class Server {
public:
    /// `tls` as made by loadServerTls; `handler` runs on the workers.
    Server(const ServerLimits& limits, boost::asio::ssl::context tls, RequestHandler handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Answers GET /v1/health (no certificate needed): 200 "healthy" when it
    /// returns true, else 503 "unhealthy". Healthy when never set.
    void setHealthCheck(std::function<bool()> healthy);
    /// Called on a worker thread for each SIGHUP while serving.
    void setReloadHandler(std::function<void()> reload);
    Metrics& metrics();

    /// Binds and listens (port 0: any free port; an address in use is an
    /// error). The bound port, or -1 with a message.
    int listen(const std::string& host, int port, std::string& error);
    /// The same for the plain-HTTP metrics listener (GET /metrics).
    int listenMetrics(const std::string& host, int port, std::string& error);

    /// Serves until SIGTERM or SIGINT, stop(), or maxLifetime (0: none) has
    /// passed; then stops accepting, closes idle connections and lets the
    /// requests in flight finish within shutdownTimeout. True when it stopped
    /// as asked, false when serving failed.
    bool run(std::chrono::seconds maxLifetime);
    /// From any thread.
    void stop();

    struct Core;  ///< what the connections share (defined with them)

private:
    std::unique_ptr<Core> core_;
};

}  // namespace quv_service

#endif  // QUV_SERVICE_NET_SERVER_H
