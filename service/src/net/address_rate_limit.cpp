#include "net/address_rate_limit.h"

#include <algorithm>

namespace quv_service {

namespace {

// Below this many addresses the table is left alone.
constexpr std::size_t kFirstSweep = 4096;

}  // namespace

AddressRateLimit::AddressRateLimit(double perSecond, unsigned burst, TokenBucket::Clock clock)
    : perSecond_(perSecond),
      burst_(std::max(1u, burst)),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }),
      refill_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(static_cast<double>(burst_) / perSecond_))),
      sweepAt_(kFirstSweep) {}

bool AddressRateLimit::take(const std::string& address) {
    const auto now = clock_();
    const std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(address);
    if (it == slots_.end()) {
        if (slots_.size() >= sweepAt_) dropFullBuckets(now);
        it = slots_.emplace(address, Slot{TokenBucket(perSecond_, burst_, clock_), now}).first;
    }
    it->second.used = now;
    return it->second.bucket.take();
}

std::size_t AddressRateLimit::tracked() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return slots_.size();
}

// The sweep costs one pass over the table; the next one waits until the
// table has doubled from what is left, so that each address pays for it once.
void AddressRateLimit::dropFullBuckets(std::chrono::steady_clock::time_point now) {
    for (auto it = slots_.begin(); it != slots_.end();) {
        it = now - it->second.used >= refill_ ? slots_.erase(it) : std::next(it);
    }
    sweepAt_ = std::max(kFirstSweep, 2 * slots_.size());
}

}  // namespace quv_service
