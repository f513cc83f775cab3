/*
 * Collects request counts, a latency histogram and close reasons, and renders them as Prometheus
 * text. One mutex guards the request map and the histogram, so these agree with each other within
 * a text; the busy and close counters are atomics read outside it. The gauges and the additional
 * text come from callbacks that render() calls after releasing the mutex.
 */
#include "net/metrics.h"

#include <cstdio>
#include <sstream>

namespace quv_service {

namespace {

// Indexed by CloseReason, so the order must follow the enum; the assertion below checks only the
// number of names.
const char* const kCloseNames[] = {"connection-limit", "address-limit", "evicted-idle",
                                   "handshake-deadline", "head-deadline", "body-deadline",
                                   "idle-deadline", "write-deadline"};
static_assert(sizeof kCloseNames / sizeof kCloseNames[0] ==
              static_cast<std::size_t>(CloseReason::kCount));

std::string number(double value) {
    char text[32];
    // Six significant digits without trailing zeros: 0.0025 stays "0.0025" and 10.0 becomes "10".
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// Label values are ours (operation names, status words), but escape anyway.
std::string label(const std::string& value) {
    std::string out;
    for (const char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        // A raw newline would end the metric line in the middle of the label, so it is written as
        // a backslash and an n.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace

Metrics::Metrics() {
    // The array has no initializer in the class, and before C++20 a default-constructed atomic
    // holds no defined value.
    for (auto& count : closes_) count = 0;
}

void Metrics::countRequest(const std::string& operation, const std::string& result,
                           std::chrono::steady_clock::duration latency) {
    const double seconds = std::chrono::duration<double>(latency).count();
    const std::lock_guard<std::mutex> lock(mutex_);
    ++requests_[{operation, result}];
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
        // Buckets are cumulative, as the format wants: 0.03 s raises the seven from 0.05 to 10,
        // while 12 s raises none and shows only in +Inf.
        if (seconds <= kBuckets[i]) ++bucketCounts_[i];
    }
    ++latencyCount_;
    latencySum_ += seconds;
}

std::string Metrics::render() const {
    std::ostringstream out;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        out << "# HELP quv_requests_total Requests answered, by operation and result.\n"
               "# TYPE quv_requests_total counter\n";
        for (const auto& [key, count] : requests_) {
            out << "quv_requests_total{operation=\"" << label(key.first) << "\",result=\""
                << label(key.second) << "\"} " << count << '\n';
        }
        out << "# HELP quv_request_duration_seconds Time from the first byte of a request to "
               "its answer.\n# TYPE quv_request_duration_seconds histogram\n";
        for (std::size_t i = 0; i < kBuckets.size(); ++i) {
            out << "quv_request_duration_seconds_bucket{le=\"" << number(kBuckets[i]) << "\"} "
                << bucketCounts_[i] << '\n';
        }
        // Every request falls under +Inf, so the total count serves for it and no thirteenth
        // bucket is kept.
        out << "quv_request_duration_seconds_bucket{le=\"+Inf\"} " << latencyCount_ << '\n'
            << "quv_request_duration_seconds_sum " << number(latencySum_) << '\n'
            << "quv_request_duration_seconds_count " << latencyCount_ << '\n';
    }
    const auto gauge = [&out](const char* name, const char* type, const char* help,
                              const std::function<std::uint64_t()>& read) {
        // A callback that was not set reads as 0, so the metric is present either way.
        out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n'
            << name << ' ' << (read ? read() : 0) << '\n';
    };
    gauge("quv_open_connections", "gauge", "Client connections open now.", openConnections);
    gauge("quv_queue_depth", "gauge", "Requests waiting for a signing worker.", queueDepth);
    gauge("quv_audit_failures_total", "counter", "Audit lines that could not be written.",
          auditFailures);
    gauge("quv_audit_suppressed_total", "counter",
          "Audit lines of unauthenticated requests left out by the rate limit.", auditSuppressed);
    out << "# HELP quv_busy_answers_total Requests answered HTTP 503 because the queue was "
           "full.\n# TYPE quv_busy_answers_total counter\nquv_busy_answers_total "
        << busy_.load() << '\n';
    out << "# HELP quv_refused_connections_total Connections refused or closed without an "
           "answer, by reason.\n# TYPE quv_refused_connections_total counter\n";
    for (std::size_t i = 0; i < closes_.size(); ++i) {
        out << "quv_refused_connections_total{reason=\"" << kCloseNames[i] << "\"} "
            << closes_[i].load() << '\n';
    }
    // Appended unchanged, so the callback must return whole lines with their own newlines.
    if (more) out << more();
    return out.str();
}

}  // namespace quv_service
