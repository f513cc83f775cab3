// The log listener's counters (--log-listen), in the Prometheus text format,
// added to the service's metrics text: its answers by HTTP status, the
// requests the rate limit refused, and its connections.
#ifndef QUV_SERVICE_NET_LOG_READ_METRICS_H
#define QUV_SERVICE_NET_LOG_READ_METRICS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace quv_service {

class LogReadMetrics {
public:
    void countAnswer(int httpStatus);
    void countRateLimited() { ++rateLimited_; }
    void countConnectionLimit() { ++connectionLimit_; }
    void countAddressLimit() { ++addressLimit_; }

    /// The connections open now, read when the text is made.
    std::function<std::uint64_t()> openConnections;

    std::string render() const;

private:
    mutable std::mutex mutex_;
    std::map<int, std::uint64_t> answers_;
    std::atomic<std::uint64_t> rateLimited_{0};
    std::atomic<std::uint64_t> connectionLimit_{0};
    std::atomic<std::uint64_t> addressLimit_{0};
};

}  // namespace quv_service

#endif  // QUV_SERVICE_NET_LOG_READ_METRICS_H
