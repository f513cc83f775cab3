// A fixed set of threads that run jobs from one bounded queue: the signing
// work of the service, away from the network threads.
#ifndef QUV_SERVICE_NET_WORKER_POOL_H
#define QUV_SERVICE_NET_WORKER_POOL_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quv_service {

class WorkerPool {
public:
    /// `threads` >= 1; at most `queueLimit` jobs wait beside the running ones.
    WorkerPool(unsigned threads, std::size_t queueLimit);
    ~WorkerPool();  ///< runs what is queued, then joins
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    /// Queues the job; false (the job dropped) when the queue is full or the
    /// pool stopped.
    bool trySubmit(std::function<void()> job);
    /// Queues the job whatever the queue holds (operator work, not requests).
    void submit(std::function<void()> job);
    /// Jobs waiting for a thread.
    std::size_t depth() const;
    /// Lets the threads finish what is queued, then joins them.
    void stop();

private:
    void work();

    const std::size_t queueLimit_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace quv_service

#endif  // QUV_SERVICE_NET_WORKER_POOL_H
