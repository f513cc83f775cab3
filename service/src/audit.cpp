/*
 * Appending threads each put one record in a ticket on their own stack and hand it to the group
 * commit, which calls writeBatch for a whole batch at a time. A batch writes its transparency log
 * entries first, then chains its lines onto head_ and appends them in one go; head_ moves on only
 * when that succeeds. A failure of the audit log clears healthy_ and wakes the retry thread, which
 * sends a line of its own down the same path until one gets through. Separately, auditedLogEntries
 * reads a log file backwards to collect the entries its lines name.
 */
#include "audit.h"

#include "transparency_log.h"

#include "quv/hex.h"
#include "quv/tlog/merkle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quv_service {

// One line waiting for its batch; lives on the stack of the appending thread.
struct AuditLog::Ticket {
    std::string record;  ///< time and fields, without the chain field
    // Points at the caller's string instead of copying it, which works because append() does not
    // return before the batch is done.
    const std::string* logEntry = nullptr;  ///< its transparency log entry, if any
};

AuditLog::AuditLog(AuditOptions options)
    : options_(std::move(options)),
      file_(options_.path, options_.group),
      unauthenticated_(options_.unauthenticatedPerSecond, options_.unauthenticatedBurst,
                       options_.clock),
      group_([this](const std::vector<Ticket*>& batch) { return writeBatch(batch); }) {
    // Started in the body, when every member exists: retryLoop submits to group_, which is
    // declared after retry_ and so built later.
    retry_ = std::thread([this] { retryLoop(); });
}

AuditLog::~AuditLog() {
    {
        // Setting the flag under the mutex keeps it from slipping in between the loop's check and
        // its wait, where the wake-up would be lost. The join must precede the destruction of
        // group_, which the thread may still be using.
        const std::lock_guard<std::mutex> lock(retryMutex_);
        stopping_ = true;
    }
    retryWake_.notify_all();
    retry_.join();
}

bool AuditLog::open(std::string& error) {
    // Before any batch: no commit runs yet.
    const std::lock_guard<std::mutex> lock(mutex_);
    return file_.open(head_, error);
}

bool AuditLog::writeBatch(const std::vector<Ticket*>& batch) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string error;
    bool ok = true;
    // The tests run in order: a file that is not open leaves a reopen request standing, so the
    // next batch opens it once more. Opening a new, empty file keeps head_, which carries the
    // chain over a rotation.
    if (!file_.isOpen() || reopenRequested_.exchange(false) || file_.replaced()) {
        ok = file_.open(head_, error);
    }
    // The entries first: a line's request is answered only once both are
    // durable, and the line names its entry.
    std::vector<std::string> entries;
    for (const Ticket* ticket : batch) {
        if (ticket->logEntry != nullptr) entries.push_back(*ticket->logEntry);
    }
    std::uint64_t first = 0;
    if (ok && !entries.empty()) {
        std::string why;
        if (log_ == nullptr) {
            ok = false;
            // Unlike a failed appendEntries, this goes on to the failure path below, so it is
            // counted and makes the audit log unhealthy.
            error = "no transparency log to write entries to";
        } else if (!log_->appendEntries(entries, first, why)) {
            // Said by the log, and its health; the audit log itself is fine.
            return false;
        }
    }
    if (ok) {
        // Chained on a copy, so that after a failed write the next batch still follows the last
        // line really stored.
        std::string head = head_;
        std::string text;
        std::uint64_t next = first;
        for (const Ticket* ticket : batch) {
            std::string record = ticket->record;
            if (ticket->logEntry != nullptr) {
                const quv::tlog::Hash leaf = quv::tlog::leafHash(*ticket->logEntry);
                // Entries take consecutive indexes in ticket order. With first = 40 and three
                // tickets of which the middle one has no entry, the lines get logIndex=40, none,
                // and logIndex=41.
                record += " logIndex=" + std::to_string(next++) +
                          " logLeaf=" + quv::hex::encode(leaf.data(), leaf.size());
            }
            std::string line = audit_chain::line(record, head);
            head = audit_chain::digestOf(line);
            text += line;
            text += '\n';
        }
        ok = file_.append(text, error);
        if (ok) head_ = std::move(head);
    }
    if (ok) {
        if (!healthy_.exchange(true)) {
            std::fprintf(stderr, "quv-signing-service: the audit log is written again\n");
        }
        return true;
    }
    ++failures_;
    // Reports a change from healthy to failing, or a new reason, so retries that fail the same way
    // stay quiet. The exchange stands first because it must run whatever the message is.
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
    // The time is that of the call, not of the write, which may come later with the batch.
    ticket.record = audit_chain::utcNow() + " " + fields;
    return group_.submit(ticket);
}

bool AuditLog::appendPatiently(const std::string& fields, std::chrono::milliseconds patience) {
    Ticket ticket;
    ticket.record = audit_chain::utcNow() + " " + fields;
    return group_.submit(ticket, patience);
}

bool AuditLog::append(const std::string& fields, const std::string& logEntry) {
    Ticket ticket;
    ticket.record = audit_chain::utcNow() + " " + fields;
    ticket.logEntry = &logEntry;
    return group_.submit(ticket);
}

bool AuditLog::appendUnauthenticated(const std::string& fields) {
    std::uint64_t leftOut = 0;
    {
        // Held for the bucket and the counters only, not during append(), so callers over the
        // limit do not wait for a sync.
        const std::lock_guard<std::mutex> lock(rateMutex_);
        if (!unauthenticated_.take()) {
            ++suppressedPending_;
            ++suppressedTotal_;
            return true;
        }
        // Taking the count and clearing it in one locked step keeps two callers from reporting the
        // same lines. After 3 left out, the next line ends in suppressedBefore=3.
        leftOut = suppressedPending_;
        suppressedPending_ = 0;
    }
    const bool written =
        append(leftOut == 0 ? fields : fields + " suppressedBefore=" + std::to_string(leftOut));
    if (!written && leftOut != 0) {
        const std::lock_guard<std::mutex> lock(rateMutex_);
        // Added, not assigned, since others may have counted meanwhile: 3 given back to 2 new ones
        // make 5.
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
        // Another thread's failed batch can end this wait early. Healthy again afterwards means
        // some request's line got through, and no extra one is needed.
        retryWake_.wait_for(lock, options_.retryInterval);
        if (stopping_ || healthy_.load()) continue;
        // Released because append() blocks until its batch is done, and the destructor needs this
        // mutex to set stopping_. The result can be ignored: writeBatch has already updated
        // healthy_.
        lock.unlock();
        append("event=audit-resumed failures=" + std::to_string(failures_.load()));
        lock.lock();
    }
}

namespace {

// The value of the last " NAME=VALUE" of a line, or empty (the fields this
// log adds come last; no field's value holds a space).
std::string fieldOf(const std::string& line, const char* name) {
    const std::string key = std::string(" ") + name + "=";
    const std::size_t at = line.rfind(key);
    if (at == std::string::npos) return {};
    const std::size_t begin = at + key.size();
    const std::size_t end = line.find(' ', begin);
    return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

}  // namespace

// Stopping at the first older entry relies on indexes rising along the file. That older entry is
// itself in the map, and a missing file gives an empty map with `complete` true.
bool auditedLogEntries(const std::string& path, std::uint64_t from, std::uint64_t maxBytes,
                       std::map<std::uint64_t, std::string>& entries, bool& complete,
                       std::string& error) {
    entries.clear();
    complete = true;
    if (path.empty()) {
        complete = false;  // standard error: nothing to read back
        return true;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        error = "cannot read the audit log " + path + ": " + std::strerror(errno);
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        complete = false;
        return true;
    }
    constexpr std::size_t kChunk = 64 * 1024;
    std::uint64_t end = static_cast<std::uint64_t>(st.st_size);
    std::string pending;  // the start of a line whose beginning is not read yet
    // Takes one whole line; true when it names an entry older than `from`.
    const auto take = [&](std::string_view line) {
        const std::string index = fieldOf(std::string(line), "logIndex");
        // At most 19 digits always fit in 64 bits, so stoull cannot throw.
        if (index.empty() || index.size() > 19 ||
            index.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        const std::uint64_t n = std::stoull(index);
        // Reading from the end, emplace keeps the later line when two name the same index.
        entries.emplace(n, fieldOf(std::string(line), "logLeaf"));
        return n < from;
    };
    while (end > 0) {
        // Checked before each chunk, so the last one may overshoot: with maxBytes 100000, two
        // chunks (131072 bytes) are read before it stops.
        if (static_cast<std::uint64_t>(st.st_size) - end >= maxBytes) {
            complete = false;
            return true;
        }
        const std::uint64_t begin = end > kChunk ? end - kChunk : 0;
        std::string chunk(static_cast<std::size_t>(end - begin), '\0');
        if (::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(begin)) !=
            static_cast<ssize_t>(chunk.size())) {
            error = "cannot read the audit log " + path;
            return false;
        }
        // Joins a line split across the chunk border with its rest, kept from the round before.
        chunk += pending;
        // The lines after the chunk's first newline are whole; the part
        // before it is whole only at the file's start.
        std::size_t stop = chunk.size();
        // Walks the newlines backwards; `stop` is the end of the text not yet taken. For
        // "b\nc\nd\n" it takes "d", then "c", and leaves "b" pending. A newline at 0 ends the
        // walk, as newline - 1 would wrap around.
        for (std::size_t newline = chunk.rfind('\n', stop == 0 ? 0 : stop - 1);
             newline != std::string::npos && stop > 0;
             newline = newline == 0 ? std::string::npos : chunk.rfind('\n', newline - 1)) {
            const std::string_view line(chunk.data() + newline + 1, stop - newline - 1);
            if (!line.empty() && take(line)) return true;
            stop = newline;
        }
        pending = chunk.substr(0, stop);
        end = begin;
    }
    // Now at the file's start, so what is left is the whole first line.
    if (!pending.empty()) take(pending);
    return true;
}

}  // namespace quv_service
