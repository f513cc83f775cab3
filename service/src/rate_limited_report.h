// Lines to standard error about a failure that may repeat with every request
// (a token that went away): one line per subject and cause per interval, the
// next one saying how many were left out.
#ifndef QUV_SERVICE_RATE_LIMITED_REPORT_H
#define QUV_SERVICE_RATE_LIMITED_REPORT_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace quv_service {

class RateLimitedReport {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Sink = std::function<void(const std::string& line)>;

    /// Lines go to `sink` (standard error when empty); `clock` is the steady
    /// clock unless a test gives another.
    explicit RateLimitedReport(std::chrono::steady_clock::duration interval, Sink sink = nullptr,
                               Clock clock = nullptr);

    /// Writes `line` unless a line for the same subject and cause was written
    /// less than an interval ago; then it is only counted, and the next line
    /// written for them ends with "(N more like it in the last S s)".
    void report(const std::string& subject, const std::string& cause, const std::string& line);

private:
    struct Entry {
        std::chrono::steady_clock::time_point last;
        std::uint64_t suppressed = 0;
    };
    const std::chrono::steady_clock::duration interval_;
    Sink sink_;
    Clock clock_;
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Entry> entries_;
};

}  // namespace quv_service

#endif  // QUV_SERVICE_RATE_LIMITED_REPORT_H
