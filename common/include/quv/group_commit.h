// A group commit: threads that each need a record on stable storage share one
// write and one sync. The first thread to find no commit under way takes
// every item queued so far (its own among them) and commits them as one
// batch, outside the queue's lock; the others wait for that batch's result,
// or take the next batch themselves. One rule for every batch: it is
// committed whole or not at all, and every item of it gets the same result
// (a caller whose batch failed refuses its request; nothing of it counts).
#ifndef QUV_GROUP_COMMIT_H
#define QUV_GROUP_COMMIT_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace quv {

template <typename Item>
class GroupCommit {
public:
    /// Commits one batch (items in the order they were submitted) and says
    /// whether all of it is durable. Called by one thread at a time; it may
    /// fill in fields of the items (an index, a reason) before it returns.
    using Commit = std::function<bool(const std::vector<Item*>& batch)>;

    explicit GroupCommit(Commit commit) : commit_(std::move(commit)) {}
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    /// Queues `item` (which must stay alive until this returns) and returns
    /// once the batch holding it was committed: that batch's result. An
    /// exception from the commit function fails the batch and is rethrown
    /// to the thread that ran it only.
    ///
    /// With a `patience`, the item does not start a batch of its own before
    /// that long: it rides along with the next batch another submitter
    /// starts, and only when none comes does it commit itself (so that work
    /// that can wait never makes urgent work wait for a commit of its own).
    bool submit(Item& item, std::chrono::steady_clock::duration patience = {}) {
        Ticket ticket{&item};
        const auto until = std::chrono::steady_clock::now() + patience;
        std::unique_lock<std::mutex> lock(mutex_);
        queue_.push_back(&ticket);
        if (patience <= std::chrono::steady_clock::duration::zero()) ++urgent_;
        while (!ticket.done) {
            if (committing_) {
                done_.wait(lock);
                continue;
            }
            if (patience > std::chrono::steady_clock::duration::zero() && urgent_ == 0 &&
                std::chrono::steady_clock::now() < until) {
                done_.wait_until(lock, until);
                continue;
            }
            committing_ = true;
            std::vector<Ticket*> batch;
            batch.swap(queue_);
            urgent_ = 0;
            lock.unlock();
            std::vector<Item*> items;
            items.reserve(batch.size());
            for (const Ticket* t : batch) items.push_back(t->item);
            bool committed = false;
            struct Finish {
                GroupCommit& self;
                std::unique_lock<std::mutex>& lock;
                std::vector<Ticket*>& batch;
                bool& committed;
                ~Finish() {
                    lock.lock();
                    for (Ticket* t : batch) {
                        t->committed = committed;
                        t->done = true;
                    }
                    self.committing_ = false;
                    self.done_.notify_all();
                }
            };
            {
                const Finish finish{*this, lock, batch, committed};
                committed = commit_(items);
            }
        }
        return ticket.committed;
    }

    /// Items queued for the next batch now.
    std::size_t waiting() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return queue_.size();
    }

private:
    struct Ticket {
        Item* item;
        bool done = false;
        bool committed = false;
    };

    const Commit commit_;
    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::vector<Ticket*> queue_;  ///< items waiting for the next batch
    std::size_t urgent_ = 0;      ///< of them, those without patience
    bool committing_ = false;     ///< a batch is being committed
};

}  // namespace quv

#endif  // QUV_GROUP_COMMIT_H
