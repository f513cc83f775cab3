// The transport's bounds: every deadline of a connection, the caps on
// connections, request heads and bodies, and the threads; the log listener's
// caps and rate.
#ifndef QUV_SERVICE_NET_LIMITS_H
#define QUV_SERVICE_NET_LIMITS_H

#include <chrono>
#include <cstddef>
#include <cstdint>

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
    /// From SIGTERM to the stop: health says unhealthy and every answer closes
    /// its connection, while requests are still served, so that a balancer
    /// takes the instance out before it stops answering (0: stop at once).
    std::chrono::milliseconds drainTime{0};
    std::size_t maxConnections = 1024;
    std::size_t maxConnectionsPerAddress = 256;
    std::size_t maxHeaderBytes = 16 * 1024;  ///< request line and header lines together
    std::size_t maxHeaderCount = 64;
    std::uint64_t maxBodyBytes = 1u << 20;  ///< decoded, whatever the framing
    unsigned ioThreads = 1;
    unsigned workers = 1;
    std::size_t queueLimit = 1024;  ///< requests waiting for a worker
    /// Workers of their own for the transparency log's reads (GET /v1/log/...),
    /// so that however many clients read the log, signing requests never wait
    /// behind them; at most `queueLimit` reads wait. 0: reads go to the
    /// signing workers.
    unsigned readWorkers = 0;
    /// The log listener (--log-listen), apart from the clients' caps:
    /// connections held at most in all and from one address (idle keep-alive
    /// connections closed first to make room), and the requests one address
    /// may make a second on average, in bursts of twice that.
    std::size_t logMaxConnections = 256;
    std::size_t logMaxConnectionsPerAddress = 64;
    unsigned logRequestsPerSecond = 100;
};

}  // namespace quv_service

#endif  // QUV_SERVICE_NET_LIMITS_H
