// A token bucket: on average `perSecond` events a second, in bursts of up to
// `burst`, measured on a steady clock that a test may replace.
#ifndef QUV_SERVICE_TOKEN_BUCKET_H
#define QUV_SERVICE_TOKEN_BUCKET_H

#include <chrono>
#include <functional>

namespace quv_service {

class TokenBucket {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    /// Starts full. `clock` is the steady clock unless a test gives another.
    TokenBucket(double perSecond, unsigned burst, Clock clock = nullptr);

    /// Takes a token: true when one was there. Not thread-safe; the caller
    /// holds its own lock.
    bool take();

private:
    const double perSecond_;
    const double burst_;
    Clock clock_;
    double tokens_;
    std::chrono::steady_clock::time_point refilled_;
};

}  // namespace quv_service

#endif  // QUV_SERVICE_TOKEN_BUCKET_H
