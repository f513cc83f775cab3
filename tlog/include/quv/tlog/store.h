// The log's storage in one directory of its own: append-only, crash-safe, and
// laid out so that opening it and serving proofs read a few hashes, never
// every entry.
//
//   entries       the entry lines, each ending in a newline
//   entries.index per entry, the offset just past its line (8 bytes, little-endian)
//   tree          every complete subtree's hash (32 bytes), in post-order: leaf i,
//                 then the nodes it completes (see postOrderPosition)
//   checkpoints   one line per signed checkpoint: "SIZE BASE64(NOTE)"
//   lock          held (flock) by the one process that writes the log
//
// An append writes all three files and syncs the entry lines before it
// returns; only then may the signatures it logs be answered. The index and the
// tree are derived from the lines: at open, whole lines past the records both
// hold get their records again, and a checkpoint syncs them before it is kept.
// At open, what a crash left unfinished goes: a cut line, index record or
// hash, and any last entry whose line, leaf and completed nodes do not agree
// (at most one batch: none of it was answered). A checkpoint is appended only
// for entries already durable.
#ifndef QUV_TLOG_STORE_H
#define QUV_TLOG_STORE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "quv/tlog/merkle.h"
#include "quv/tlog/note.h"

namespace quv::tlog {

struct StoreOptions {
    std::string directory;
    /// When set, files the store creates are 0640 with this group (and the
    /// directory 0750); else 0600 and 0700.
    std::optional<gid_t> group;
    /// Entries found by content (findNewest) among the newest this many.
    std::uint64_t searchDepth = 65536;
};

class Store : public NodeSource {
public:
    /// Opens (creating it and its files when absent) the log in
    /// options.directory, recovers from a crash as described above and checks
    /// that the newest checkpoint's root is the tree's. Null with a reason
    /// when it cannot (another process holds it, a file cannot be read, the
    /// newest checkpoint does not match). `notice`, when not empty
    /// afterwards, says what was dropped.
    static std::unique_ptr<Store> open(const StoreOptions& options, std::string& error,
                                       std::string& notice);
    ~Store() override;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    /// Entries durable in the log.
    std::uint64_t size() const override { return size_.load(std::memory_order_acquire); }
    bool node(unsigned level, std::uint64_t index, Hash& out) const override;

    /// Appends the lines (each a valid entry without newline) and returns
    /// once they are on stable storage (one fdatasync, of the lines); `first` receives the first one's
    /// index. False with a reason when they could not be written: nothing
    /// of them counts (the files are cut back), and the caller refuses the
    /// requests. Appends from several threads are serialised.
    bool append(const std::vector<std::string>& lines, std::uint64_t& first, std::string& error);

    /// Appends one line, sharing the write and the syncs with the lines other
    /// threads add meanwhile (group commit: the first waiting thread writes
    /// everything queued, the others wait for its result). Returns once the
    /// line is durable, with its index; false with a reason as append().
    bool add(const std::string& line, std::uint64_t& index, std::string& error);

    /// Entries [start, start + count), at most size(); false on a read error
    /// or a start beyond size().
    bool entries(std::uint64_t start, std::uint64_t count, std::vector<std::string>& out,
                 std::string& error) const;

    /// The index of the newest entry among the last searchDepth whose data
    /// digest, SPID and KeyID are these; nothing when there is none (or on a
    /// read error).
    std::optional<std::uint64_t> findNewest(const Hash& dataSha256, std::uint32_t spid,
                                            std::uint32_t keyId) const;

    /// Signs a checkpoint of `origin` for the current size and keeps it
    /// (synced) as the newest. Returns the note. When the newest kept
    /// checkpoint already covers size() it is returned without a new one.
    bool publishCheckpoint(const NoteSigner& signer, const std::string& origin, std::string& note,
                           std::string& error);
    /// The newest kept checkpoint (empty when there is none yet).
    std::string latestCheckpoint() const;

private:
    struct Files;
    explicit Store(std::unique_ptr<Files> files);
    bool recover(std::string& error, std::string& notice);
    bool readAt(int fd, void* data, std::size_t length, std::uint64_t offset) const;
    bool lineEnd(std::uint64_t index, std::uint64_t& end) const;

    struct Ticket;
    std::mutex queueMutex_;
    std::condition_variable queueDone_;
    std::vector<Ticket*> queue_;  ///< lines waiting for the next group commit
    bool committing_ = false;

    std::unique_ptr<Files> files_;
    std::atomic<std::uint64_t> size_{0};
    std::uint64_t entriesBytes_ = 0;  ///< bytes of `entries` that hold durable lines
    std::mutex writeMutex_;           ///< one append at a time (and a checkpoint's tree)
    std::mutex publishMutex_;         ///< one checkpoint at a time
    CompactRange range_;              ///< the tree's peaks, under writeMutex_
    mutable std::mutex checkpointMutex_;
    std::string latest_;              ///< the newest checkpoint note
    std::uint64_t latestSize_ = 0;
    std::uint64_t searchDepth_;
};

/// Checks a log directory offline: every entry parses, the index and the
/// stored hashes match the lines, and every kept checkpoint's root is the
/// recomputed tree's at its size, its sizes never shrink, and, when `key` is
/// given, it carries a valid signature of that key for `origin` (the key's
/// name when `origin` is empty). `report` gets a summary or the first fault.
/// Returns 0 when all holds, 1 at the first fault, 2 when a file cannot be read.
int verifyLogDirectory(const std::string& directory, const VerifierKey* key,
                       const std::string& origin, std::string& report);

}  // namespace quv::tlog

#endif  // QUV_TLOG_STORE_H
