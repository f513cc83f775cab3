// Counters of the service in the Prometheus text format (version 0.0.4),
// served on a listener of their own when the operator asks for one.
#ifndef QUV_SERVICE_NET_METRICS_H
#define QUV_SERVICE_NET_METRICS_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace quv_service {

/// Why a connection was closed without an answer, or refused at accept.
enum class CloseReason {
    kConnectionLimit,  ///< refused: the service holds as many connections as it may
    kAddressLimit,     ///< refused: that client address holds as many as it may
    kEvictedIdle,      ///< an idle keep-alive connection closed to make room
    kHandshakeDeadline,
    kHeadDeadline,
    kBodyDeadline,  ///< the whole request, at its minimum rate
    kIdleDeadline,
    kWriteDeadline,
    kCount
};

class Metrics {
public:
    Metrics();

    void countRequest(const std::string& operation, const std::string& result,
                      std::chrono::steady_clock::duration latency);
    void countBusy() { ++busy_; }
    void countClose(CloseReason reason) { ++closes_[static_cast<std::size_t>(reason)]; }
    std::uint64_t closes(CloseReason reason) const {
        return closes_[static_cast<std::size_t>(reason)].load();
    }
    std::uint64_t busy() const { return busy_.load(); }

    /// Gauges read when the text is made.
    std::function<std::uint64_t()> openConnections;
    std::function<std::uint64_t()> queueDepth;
    std::function<std::uint64_t()> auditFailures;
    std::function<std::uint64_t()> auditSuppressed;
    /// Further lines in the text format, appended as they come.
    std::function<std::string()> more;

    std::string render() const;

private:
    static constexpr std::array<double, 12> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                        0.1,   0.25,   0.5,   1.0,  2.5,   10.0};
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::uint64_t> requests_;
    std::array<std::uint64_t, kBuckets.size()> bucketCounts_{};
    std::uint64_t latencyCount_ = 0;
    double latencySum_ = 0;
    std::atomic<std::uint64_t> busy_{0};
    std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(CloseReason::kCount)> closes_;
};

}  // namespace quv_service

#endif  // QUV_SERVICE_NET_METRICS_H
