#include "net/worker_pool.h"

namespace quv_service {

WorkerPool::WorkerPool(unsigned threads, std::size_t queueLimit) : queueLimit_(queueLimit) {
    if (threads == 0) threads = 1;
    workers_.reserve(threads);
    idle_.reserve(threads);
    // Every worker starts idle, before its thread runs: a job handed to it
    // waits for the thread.
    for (unsigned i = 0; i < threads; ++i) {
        workers_.push_back(std::make_unique<Worker>());
        idle_.push_back(workers_.back().get());
    }
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        Worker* worker = workers_[i].get();
        threads_.emplace_back([this, worker] { work(*worker); });
    }
}

WorkerPool::~WorkerPool() { stop(); }

WorkerPool::Worker* WorkerPool::place(std::function<void()>& job) {
    if (!idle_.empty()) {
        Worker* worker = idle_.back();
        idle_.pop_back();
        worker->job = std::move(job);
        return worker;
    }
    jobs_.push_back(std::move(job));
    return nullptr;
}

bool WorkerPool::trySubmit(std::function<void()> job) {
    Worker* woken = nullptr;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The queue's bound counts waiting jobs only: a job an idle worker
        // takes at once never waits.
        if (stopping_ || (idle_.empty() && jobs_.size() >= queueLimit_)) return false;
        woken = place(job);
    }
    if (woken != nullptr) woken->wake.notify_one();
    return true;
}

void WorkerPool::submit(std::function<void()> job) {
    Worker* woken = nullptr;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        woken = place(job);
    }
    if (woken != nullptr) woken->wake.notify_one();
}

bool WorkerPool::takeTurn() {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Only while nothing else is signed: then a hand-off buys no parallelism
    // and costs two wake-ups. Under load the workers sign, and the network
    // threads stay free for the connections.
    if (stopping_ || idle_.size() != workers_.size()) return false;
    // The one idle longest: the warm ones stay for the hand-offs.
    lent_.push_back(idle_.front());
    idle_.erase(idle_.begin());
    return true;
}

void WorkerPool::giveBackTurn() {
    Worker* woken = nullptr;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (lent_.empty()) return;
        Worker* worker = lent_.back();
        lent_.pop_back();
        if (stopping_) return;  // the stop has woken every worker
        if (!jobs_.empty()) {
            worker->job = std::move(jobs_.front());
            jobs_.pop_front();
            woken = worker;
        } else {
            idle_.insert(idle_.begin(), worker);
        }
    }
    if (woken != nullptr) woken->wake.notify_one();
}

std::size_t WorkerPool::depth() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size();
}

void WorkerPool::stop() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (const auto& worker : workers_) worker->stopping = true;
        idle_.clear();
    }
    // Every worker: those whose turns are taken sleep too.
    for (const auto& worker : workers_) worker->wake.notify_one();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    threads_.clear();
}

void WorkerPool::work(Worker& self) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Idle (on the idle list, or its turn taken by a caller) until a job
        // is handed over or the pool stops.
        self.wake.wait(lock, [&self] { return self.job || self.stopping; });
        std::function<void()> job = std::move(self.job);
        self.job = nullptr;
        // Then the oldest waiting jobs, as long as there are any.
        while (job || !jobs_.empty()) {
            if (!job) {
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            lock.unlock();
            job();
            job = nullptr;  // what the job holds goes before the next one
            lock.lock();
        }
        if (self.stopping) return;  // stopping, and nothing left
        idle_.push_back(&self);
    }
}

}  // namespace quv_service
