// The signing workers on their own: jobs run side by side up to the number of
// workers, a caller's turn counts as a worker's, and a full queue refuses.
#include "net/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

using quv_service::WorkerPool;

// Holds every job that enters until opened; counts those inside.
class Gate {
public:
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++inside_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --inside_;
    }
    // Counts a job that does not wait at the gate.
    void arrive() {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++arrived_;
        changed_.notify_all();
    }
    void waitArrived(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return arrived_ == count; });
    }
    void waitFor(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return inside_ == count; });
    }
    int inside() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return inside_;
    }
    void open() {
        const std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int inside_ = 0;
    int arrived_ = 0;
    bool open_ = false;
};

TEST(WorkerPool, RunsAsManyJobsAtOnceAsItHasWorkersAndQueuesUpToItsLimit) {
    constexpr unsigned kWorkers = 4;
    constexpr std::size_t kQueue = 3;
    Gate gate;
    Gate queued;  // never opened: counts the queued jobs that ran
    std::atomic<int> done{0};
    {
        WorkerPool pool(kWorkers, kQueue);
        // A turn taken by a caller leaves one worker fewer for jobs.
        ASSERT_TRUE(pool.takeTurn());
        for (unsigned i = 0; i < kWorkers - 1; ++i) {
            ASSERT_TRUE(pool.trySubmit([&] {
                gate.pass();
                ++done;
            }));
        }
        gate.waitFor(static_cast<int>(kWorkers - 1));  // side by side
        EXPECT_FALSE(pool.takeTurn()) << "no worker is idle";
        for (std::size_t i = 0; i < kQueue; ++i) {
            EXPECT_TRUE(pool.trySubmit([&] {
                ++done;
                queued.arrive();
            })) << i;
        }
        EXPECT_EQ(pool.depth(), kQueue);
        EXPECT_FALSE(pool.trySubmit([&] { ++done; })) << "the queue is full";
        // The turn's worker takes the waiting jobs when the turn ends, while
        // the others are still held.
        pool.giveBackTurn();
        queued.waitArrived(static_cast<int>(kQueue));
        EXPECT_EQ(pool.depth(), 0u);
        EXPECT_EQ(gate.inside(), static_cast<int>(kWorkers - 1));
        EXPECT_FALSE(pool.takeTurn()) << "a worker is idle, but jobs run";
        gate.open();
    }  // the pool runs what is queued before it is gone
    EXPECT_EQ(done, static_cast<int>(kWorkers - 1 + kQueue));
}

TEST(WorkerPool, AStopRunsWhatWaitsAndRefusesWhatComesAfter) {
    std::atomic<int> done{0};
    WorkerPool pool(2, 8);
    ASSERT_TRUE(pool.takeTurn());  // a worker asleep in a caller's turn must stop too
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.trySubmit([&] { ++done; }));
    pool.stop();
    EXPECT_EQ(done, 6);
    EXPECT_FALSE(pool.trySubmit([&] { ++done; }));
    EXPECT_FALSE(pool.takeTurn());
    pool.giveBackTurn();
    EXPECT_EQ(done, 6);
}

}  // namespace
