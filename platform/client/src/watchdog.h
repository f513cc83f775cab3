// A bound on the time of one exchange with the service. The read and write
// time-outs bound each single read, so a service that trickles its reply a
// byte at a time could otherwise hold a call for as long as it likes.
#ifndef QUV_CLIENT_WATCHDOG_H
#define QUV_CLIENT_WATCHDOG_H

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quv_client {

/// Stops the client's exchange (shutting its socket down, which ends any read
/// or write under way) when it is still running after `limit`. Lives on the
/// stack of the call; its thread ends when it is destroyed.
class ExchangeWatchdog {
public:
    ExchangeWatchdog(httplib::SSLClient& client, std::chrono::milliseconds limit)
        : thread_([this, &client, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
                  fired_ = true;
                  client.stop();
              }
          }) {}

    ~ExchangeWatchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_one();
        thread_.join();
    }

    ExchangeWatchdog(const ExchangeWatchdog&) = delete;
    ExchangeWatchdog& operator=(const ExchangeWatchdog&) = delete;

    /// True when the limit was reached and the exchange was stopped.
    bool fired() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

}  // namespace quv_client

#endif  // QUV_CLIENT_WATCHDOG_H
