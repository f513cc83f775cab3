/*
 * Passes the first line for a subject and cause to the sink, then only counts repeats until the
 * interval has passed; the next line let through carries that count.
 */
#include "rate_limited_report.h"

#include <cstdio>

namespace quv_service {

RateLimitedReport::RateLimitedReport(std::chrono::steady_clock::duration interval, Sink sink,
                                     Clock clock)
    : interval_(interval), sink_(std::move(sink)), clock_(std::move(clock)) {
    if (!sink_) {
        sink_ = [](const std::string& line) {
            std::fprintf(stderr, "%s\n", line.c_str());
            std::fflush(stderr);
        };
    }
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void RateLimitedReport::report(const std::string& subject, const std::string& cause,
                               const std::string& line) {
    std::string out;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto now = clock_();
        const auto found = entries_.find({subject, cause});
        // With a 60 s interval, reports at 0, 10, 59 and 75 s give two lines, the second ending
        // "(2 more like it in the last 75 s)". Without a later report, the count is never printed.
        if (found != entries_.end() && now - found->second.last < interval_) {
            ++found->second.suppressed;
            return;
        }
        out = line;
        if (found != entries_.end() && found->second.suppressed > 0) {
            out += " (" + std::to_string(found->second.suppressed) + " more like it in the last " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                      now - found->second.last)
                                      .count()) +
                   " s)";
        }
        entries_[{subject, cause}] = Entry{now, 0};
    }
    // Called after the lock is released, so a slow sink doesn't block other reporters; it may
    // therefore run on several threads at once.
    sink_(out);
}

}  // namespace quv_service
