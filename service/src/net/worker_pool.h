// A fixed set of threads that run jobs from one bounded queue: the signing
// work of the service, away from the network threads.
//
// A job goes straight to the worker that went idle last, and only that one is
// woken: its stack and caches are the warmest, the others sleep on. Each idle
// worker waits on a wake-up of its own, so a hand-off never wakes a thread
// that has nothing to do. Jobs wait in the queue only while every worker is
// busy; a worker that finishes takes the oldest waiting job before it goes
// idle.
//
// A caller that would only hand a job to an idle pool and wait for it may
// take a worker's turn instead and run the job itself (takeTurn): the pool's
// bound on jobs running at once holds all the same.
#ifndef QUV_SERVICE_NET_WORKER_POOL_H
#define QUV_SERVICE_NET_WORKER_POOL_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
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
    /// Takes the turn of an idle worker, for a job the caller runs itself;
    /// false unless every worker is idle (no job runs or waits, no other turn
    /// is taken). Each true is followed by one giveBackTurn().
    bool takeTurn();
    /// Ends a turn: its worker takes the oldest waiting job, or goes idle.
    void giveBackTurn();
    /// Jobs waiting for a thread.
    std::size_t depth() const;
    /// Lets the threads finish what is queued, then joins them.
    void stop();

private:
    // One thread's wake-up and the job handed to it while it was idle.
    struct Worker {
        std::condition_variable wake;
        std::function<void()> job;
        bool stopping = false;
    };

    // Under the lock: hands the job to the last idle worker, else queues it.
    // The worker to wake (after the lock is released), or null.
    Worker* place(std::function<void()>& job);
    void work(Worker& self);

    const std::size_t queueLimit_;
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    std::vector<Worker*> idle_;  // the last one to go idle at the back
    std::vector<Worker*> lent_;  // idle, their turns taken by callers
    bool stopping_ = false;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> threads_;
};

}  // namespace quv_service

#endif  // QUV_SERVICE_NET_WORKER_POOL_H
