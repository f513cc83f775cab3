#include "audit.h"

#include <cstdio>

namespace quv_service {

// One line waiting for its batch; lives on the stack of the appending thread.
struct AuditLog::Ticket {
    std::string record;  ///< time and fields, without the chain field
    const std::string* logEntry = nullptr;  ///< its transparency log entry, if any
    bool done = false;
    bool written = false;
};

AuditLog::AuditLog(AuditOptions options)
    : options_(std::move(options)),
      file_(options_.path, options_.group),
      unauthenticated_(options_.unauthenticatedPerSecond, options_.unauthenticatedBurst,
                       options_.clock) {
    retry_ = std::thread([this] { retryLoop(); });
}

AuditLog::~AuditLog() {
    {
        const std::lock_guard<std::mutex> lock(retryMutex_);
        stopping_ = true;
    }
    retryWake_.notify_all();
    retry_.join();
}

bool AuditLog::open(std::string& error) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return file_.open(head_, error);
}

bool AuditLog::writeBatch(const std::vector<Ticket*>& batch) {
    std::string error;
    bool ok = true;
    if (!file_.isOpen() || reopenRequested_.exchange(false) || file_.replaced()) {
        ok = file_.open(head_, error);
    }
    std::string head = head_;
    // The entries first: a line's request is answered only once both are durable.
    std::vector<std::string> entries;
    for (const Ticket* ticket : batch) {
        if (ticket->logEntry != nullptr) entries.push_back(*ticket->logEntry);
    }
    if (ok && !entries.empty()) {
        std::uint64_t first = 0;
        if (log_ == nullptr) {
            ok = false;
            error = "no transparency log to write entries to";
        } else if (!log_->append(entries, first, error)) {
            ok = false;
        }
    }
    if (ok) {
        std::string text;
        for (const Ticket* ticket : batch) {
            std::string line = audit_chain::line(ticket->record, head);
            head = audit_chain::digestOf(line);
            text += line;
            text += '\n';
        }
        ok = file_.append(text, error);
    }
    if (ok) {
        head_ = std::move(head);
        if (!healthy_.exchange(true)) {
            std::fprintf(stderr, "quv-signing-service: the audit log is written again\n");
        }
        return true;
    }
    ++failures_;
    if (healthy_.exchange(false) || error != error_) {
        std::fprintf(stderr,
                     "quv-signing-service: %s; requests are refused until it can be written\n",
                     error.c_str());
    }
    error_ = error;
    retryWake_.notify_all();
    return false;
}

bool AuditLog::append(const std::string& fields) {
    Ticket ticket;
    ticket.record = audit_chain::utcNow() + " " + fields;
    return enqueue(ticket);
}

bool AuditLog::append(const std::string& fields, const std::string& logEntry) {
    Ticket ticket;
    ticket.record = audit_chain::utcNow() + " " + fields;
    ticket.logEntry = &logEntry;
    return enqueue(ticket);
}

bool AuditLog::enqueue(Ticket& ticket) {
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(&ticket);
    while (!ticket.done) {
        if (writing_) {
            done_.wait(lock);
            continue;
        }
        // This thread writes everything queued so far, its own line included,
        // with one sync; the others wait for the result.
        writing_ = true;
        std::vector<Ticket*> batch;
        batch.swap(queue_);
        lock.unlock();
        const bool written = writeBatch(batch);
        lock.lock();
        for (Ticket* t : batch) {
            t->written = written;
            t->done = true;
        }
        writing_ = false;
        done_.notify_all();
    }
    return ticket.written;
}

bool AuditLog::appendUnauthenticated(const std::string& fields) {
    std::uint64_t leftOut = 0;
    {
        const std::lock_guard<std::mutex> lock(rateMutex_);
        if (!unauthenticated_.take()) {
            ++suppressedPending_;
            ++suppressedTotal_;
            return true;
        }
        leftOut = suppressedPending_;
        suppressedPending_ = 0;
    }
    const bool written =
        append(leftOut == 0 ? fields : fields + " suppressedBefore=" + std::to_string(leftOut));
    if (!written && leftOut != 0) {
        const std::lock_guard<std::mutex> lock(rateMutex_);
        suppressedPending_ += leftOut;  // said with the next line instead
    }
    return written;
}

void AuditLog::retryLoop() {
    std::unique_lock<std::mutex> lock(retryMutex_);
    while (!stopping_) {
        if (healthy_.load()) {
            retryWake_.wait(lock);
            continue;
        }
        retryWake_.wait_for(lock, options_.retryInterval);
        if (stopping_ || healthy_.load()) continue;
        lock.unlock();
        append("event=audit-resumed failures=" + std::to_string(failures_.load()));
        lock.lock();
    }
}

}  // namespace quv_service
