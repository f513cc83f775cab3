/*
 * Counts the log listener's answers in a map by HTTP status and renders them, with three atomic
 * counters and a gauge read through a callback, as Prometheus text. The mutex guards the map
 * alone, so one rendered text can mix values taken at slightly different moments.
 */
#include "net/log_read_metrics.h"

#include <sstream>

namespace quv_service {

void LogReadMetrics::countAnswer(int httpStatus) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The map inserts a zero for a status seen for the first time, so a status that was never
    // answered has no line in the text.
    ++answers_[httpStatus];
}

std::string LogReadMetrics::render() const {
    std::ostringstream out;
    out << "# HELP quv_log_listener_requests_total Requests the log listener answered, by "
           "result.\n# TYPE quv_log_listener_requests_total counter\n";
    {
        // Held for the map's loop only: openConnections below is called after the lock is
        // released.
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [status, count] : answers_) {
            out << "quv_log_listener_requests_total{result=\"http-" << status << "\"} " << count
                << '\n';
        }
    }
    out << "# HELP quv_log_listener_rate_limited_total Requests the log listener refused "
           "(HTTP 429) for their address's rate.\n"
           "# TYPE quv_log_listener_rate_limited_total counter\n"
           "quv_log_listener_rate_limited_total "
        << rateLimited_.load() << '\n';
    out << "# HELP quv_log_listener_open_connections Connections of the log listener open "
           "now.\n# TYPE quv_log_listener_open_connections gauge\n"
           "quv_log_listener_open_connections "
        << (openConnections ? openConnections() : 0) << '\n';
    out << "# HELP quv_log_listener_refused_connections_total Connections the log listener "
           "refused at accept, by reason.\n"
           "# TYPE quv_log_listener_refused_connections_total counter\n"
           "quv_log_listener_refused_connections_total{reason=\"connection-limit\"} "
        << connectionLimit_.load() << '\n'
        << "quv_log_listener_refused_connections_total{reason=\"address-limit\"} "
        << addressLimit_.load() << '\n';
    return out.str();
}

}  // namespace quv_service
