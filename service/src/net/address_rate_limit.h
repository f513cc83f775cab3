// A rate limit per client address: a token bucket (token_bucket.h) for each
// address that sent a request lately. A bucket unused for as long as it takes
// to fill again is as good as a new one, so such buckets are dropped once
// there are many: the table holds the addresses of the last few seconds, not
// every address ever seen.
#ifndef QUV_SERVICE_NET_ADDRESS_RATE_LIMIT_H
#define QUV_SERVICE_NET_ADDRESS_RATE_LIMIT_H

#include "token_bucket.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quv_service {

class AddressRateLimit {
public:
    /// `perSecond` requests a second on average from each address, in bursts
    /// of up to `burst`; `clock` is the steady clock unless a test gives another.
    AddressRateLimit(double perSecond, unsigned burst, TokenBucket::Clock clock = nullptr);

    /// Takes a token of `address`'s bucket: true when it may be served. From any thread.
    bool take(const std::string& address);
    /// Addresses with a bucket now.
    std::size_t tracked() const;

private:
    struct Slot {
        TokenBucket bucket;
        std::chrono::steady_clock::time_point used;
    };
    void dropFullBuckets(std::chrono::steady_clock::time_point now);

    const double perSecond_;
    const unsigned burst_;
    const TokenBucket::Clock clock_;
    const std::chrono::steady_clock::duration refill_;  ///< an empty bucket's time to fill
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Slot> slots_;
    std::size_t sweepAt_;  ///< the table's size that makes the next sweep
};

}  // namespace quv_service

#endif  // QUV_SERVICE_NET_ADDRESS_RATE_LIMIT_H
