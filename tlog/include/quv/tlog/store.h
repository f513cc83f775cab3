// The log: entries appended to a storage (storage.h) with the tree hashes
// they complete, shared group commits, signed checkpoints, and the reads the
// proofs and lookups need. The storage keeps; this does the tree's
// arithmetic (the tree's peaks are kept here, the stored hashes are read in
// one batch per proof) and the signing, so that every storage behaves alike.
//
// Store::open opens the directory of files (file_storage.h); Store::over
// takes any other storage.
#ifndef QUV_TLOG_STORE_H
#define QUV_TLOG_STORE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "quv/group_commit.h"
#include "quv/tlog/checkpoint.h"
#include "quv/tlog/file_storage.h"
#include "quv/tlog/merkle.h"
#include "quv/tlog/note.h"
#include "quv/tlog/storage.h"

namespace quv::tlog {

struct StoreOptions {
    std::string directory;
    /// When set, files the store creates are 0640 with this group; else 0600.
    std::optional<gid_t> group;
    /// The identity the directory must have recorded (initLogDirectory).
    layout::Identity identity;
};

class Store : public NodeSource {
public:
    /// Opens the log of files in options.directory (FileStorage::open: what
    /// it checks, what it mends, what it refuses). Null with a reason;
    /// `notice`, when not empty afterwards, says what was mended.
    static std::unique_ptr<Store> open(const StoreOptions& options, std::string& error,
                                       std::string& notice, OpenFailure* failure = nullptr);
    /// The log over another storage; null with a reason when its tree cannot be read.
    static std::unique_ptr<Store> over(std::unique_ptr<LogStorage> storage, std::string& error);
    ~Store() override;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    /// Entries durable in the log.
    std::uint64_t size() const override { return storage_->size(); }
    bool node(unsigned level, std::uint64_t index, Hash& out) const override;
    /// Read as one batch from the storage.
    bool nodes(const std::vector<NodeId>& ids, std::vector<Hash>& out) const override;

    /// Appends the lines (each a valid entry without newline) and returns
    /// once they are on stable storage; `first` receives the first one's
    /// index. False with a reason when they could not be written: nothing of
    /// them counts, and the caller refuses the requests. Appends from several
    /// threads are serialised.
    bool append(const std::vector<std::string>& lines, std::uint64_t& first, std::string& error);

    /// Appends one line in a group commit with the lines other threads add
    /// meanwhile (one write and one sync for all). Returns once the line is
    /// durable, with its index; false with a reason as append() (a batch
    /// fails as a whole).
    bool add(const std::string& line, std::uint64_t& index, std::string& error);

    /// Entries [start, start + count), at most size(); false on a read error
    /// or a start beyond size().
    bool entries(std::uint64_t start, std::uint64_t count, std::vector<std::string>& out,
                 std::string& error) const;

    /// The index of the newest entry whose data digest, SPID and KeyID are
    /// these, through the storage's index; nothing when there is none (or on
    /// a read error).
    std::optional<std::uint64_t> findNewest(const Hash& dataSha256, std::uint32_t spid,
                                            std::uint32_t keyId) const;

    /// Signs a checkpoint of `origin` for the current size and keeps it as
    /// the newest. Returns the note. When the newest kept checkpoint already
    /// covers size() it is returned without a new one.
    bool publishCheckpoint(const NoteSigner& signer, const std::string& origin, std::string& note,
                           std::string& error);
    /// The newest kept checkpoint (empty when there is none yet).
    std::string latestCheckpoint() const;

    /// False from a failed append until an append, or a probe, succeeds.
    bool writable() const { return writable_.load(); }
    /// Appends that failed since the log was opened.
    std::uint64_t writeFailures() const { return writeFailures_.load(); }
    /// Asks the storage whether an append could be made now; on success the
    /// log counts as writable again.
    bool probe(std::string& error);

private:
    explicit Store(std::unique_ptr<LogStorage> storage);
    bool appendLocked(const std::vector<std::string>& lines, std::uint64_t& first,
                      std::string& error);
    /// Reads the tree's peaks at the storage's size again (under writeMutex_).
    bool refreshRange(std::string& error);

    struct Pending {
        const std::string* line = nullptr;
        std::uint64_t index = 0;
        std::string error;
    };
    bool commit(const std::vector<Pending*>& batch);

    std::unique_ptr<LogStorage> storage_;
    std::mutex writeMutex_;  ///< one append at a time; guards range_
    CompactRange range_;     ///< the tree's peaks
    std::mutex publishMutex_;
    std::atomic<bool> writable_{true};
    std::atomic<std::uint64_t> writeFailures_{0};
    GroupCommit<Pending> group_;
};

}  // namespace quv::tlog

#endif  // QUV_TLOG_STORE_H
