// The service's audit log: one line per request, durable before the request's
// answer leaves, hash-chained (audit_chain.h) so that a changed, removed or
// reordered line, or a cut file, shows. Concurrent requests share one write
// and one sync (group commit). A file opened again (restart,
// SIGHUP, a log that was removed or renamed) continues the chain: at open the
// last line of an existing file is read, and a new, empty file takes the
// digest of the last line written before it (so rotated files chain one to
// the next).
#ifndef QUV_SERVICE_AUDIT_H
#define QUV_SERVICE_AUDIT_H

#include "audit_chain.h"
#include "audit_file.h"
#include "token_bucket.h"

#include "quv/group_commit.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quv_service {

class TransparencyLog;

struct AuditOptions {
    std::string path;  ///< the log file; empty: standard error (nothing to sync)
    /// When set, a log file the service creates is 0640 with this group; else 0600.
    std::optional<gid_t> group;
    /// Lines about requests without a valid client certificate: at most this
    /// many per second on average, in bursts of up to `unauthenticatedBurst`;
    /// the rest are counted and the count written with the next such line.
    double unauthenticatedPerSecond = 10.0;
    unsigned unauthenticatedBurst = 50;
    /// While the log cannot be written, how often it is tried again without traffic.
    std::chrono::milliseconds retryInterval{500};
    /// The rate limit's clock: the steady clock unless a test gives another.
    TokenBucket::Clock clock;
};

class AuditLog {
public:
    explicit AuditLog(AuditOptions options);
    /// Waits for the retry thread; lines not yet appended are not waited for
    /// (every append() returns before its caller answers).
    ~AuditLog();
    AuditLog(const AuditLog&) = delete;
    AuditLog& operator=(const AuditLog&) = delete;

    /// Opens (or creates) the log and reads the chain's last digest. False with
    /// a message when it cannot be opened; the service does not start then.
    bool open(std::string& error);

    /// Appends one line (time and chain added here) and returns once it is on
    /// stable storage (fdatasync; concurrent callers share one sync). False
    /// when it could not be written: nothing of it stays in the file, and the
    /// caller must refuse the request.
    bool append(const std::string& fields);
    /// The same with the request's transparency log entry (a line of the
    /// entry format): true only when both are on stable storage. The entry
    /// is written first; the audit line then names it (`logIndex=N
    /// logLeaf=HEX`, its index and leaf hash). A batch whose entries cannot
    /// be written fails whole, but is no failure of the audit log's own.
    bool append(const std::string& fields, const std::string& logEntry);

    /// The same for a request that only reads the transparency log: its line
    /// is durable before the answer too, but it starts no write of its own
    /// for up to `patience`; it goes with the next batch a signature (or any
    /// other line) starts, so that however many clients read the log,
    /// signatures never wait for the readers' syncs.
    bool appendPatiently(const std::string& fields, std::chrono::milliseconds patience);

    /// Where the entries go; set before the first append, outlives this log.
    void attachTransparencyLog(TransparencyLog* log) { log_ = log; }

    /// The same for a request without a valid client certificate, under the
    /// rate limit: true when the line was written or counted as suppressed,
    /// false when it was due but could not be written.
    bool appendUnauthenticated(const std::string& fields);

    /// False from a failed write until a later write succeeds. While false, a
    /// retry thread tries every retryInterval with an "event=audit-resumed" line.
    bool healthy() const { return healthy_.load(); }

    /// Closes the file and opens `path` again at the next write (log rotation:
    /// rename the file, then SIGHUP). Returns at once.
    void reopen() { reopenRequested_ = true; }

    /// Writes that failed since start (each failed batch counts once).
    std::uint64_t failures() const { return failures_.load(); }
    /// Lines about unauthenticated requests left out by the rate limit.
    std::uint64_t suppressed() const { return suppressedTotal_.load(); }

private:
    struct Ticket;
    bool writeBatch(const std::vector<Ticket*>& batch);
    void retryLoop();

    const AuditOptions options_;
    std::mutex mutex_;  ///< open() against the batches

    // The file, touched only by the thread that writes the current batch.
    AuditFile file_;
    TransparencyLog* log_ = nullptr;
    std::string head_;  ///< digest of the last line on storage
    std::string error_;

    std::atomic<bool> healthy_{true};
    std::atomic<bool> reopenRequested_{false};
    std::atomic<std::uint64_t> failures_{0};
    std::atomic<std::uint64_t> suppressedTotal_{0};

    std::mutex rateMutex_;
    TokenBucket unauthenticated_;
    std::uint64_t suppressedPending_ = 0;

    std::mutex retryMutex_;
    std::condition_variable retryWake_;
    bool stopping_ = false;
    std::thread retry_;
    quv::GroupCommit<Ticket> group_;  ///< last: its batches use everything above
};

/// The transparency log entries named by the audit lines of `path` (index →
/// leaf hash in lower hex), read from the file's end back to the first line
/// that names an entry below `from`, or at most `maxBytes`. `complete` says
/// whether the part read reaches back that far (or to the file's start).
/// False with a reason when the file cannot be read; a missing file names
/// nothing.
bool auditedLogEntries(const std::string& path, std::uint64_t from, std::uint64_t maxBytes,
                       std::map<std::uint64_t, std::string>& entries, bool& complete,
                       std::string& error);

}  // namespace quv_service

#endif  // QUV_SERVICE_AUDIT_H
