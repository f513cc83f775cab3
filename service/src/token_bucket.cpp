/*
 * Refills by elapsed time when a token is asked for, so no timer runs: take reads the clock, adds
 * what has accrued, then spends one token.
 */
#include "token_bucket.h"

#include <algorithm>

namespace quv_service {

TokenBucket::TokenBucket(double perSecond, unsigned burst, Clock clock)
    : perSecond_(perSecond),
      burst_(static_cast<double>(burst)),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }),
      tokens_(burst_),
      refilled_(clock_()) {}

bool TokenBucket::take() {
    const auto now = clock_();
    const double seconds = std::chrono::duration<double>(now - refilled_).count();
    // At 2 a second, 0.25 s adds 0.5.
    tokens_ = std::min(burst_, tokens_ + seconds * perSecond_);
    refilled_ = now;
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
}

}  // namespace quv_service
