// What the log keeps, behind one narrow interface: entry lines with the tree
// hashes they complete, read back by index, and checkpoints kept only when
// they extend the kept one. The log above it (store.h) does the tree's
// arithmetic, the group commit and the signing, so that a storage knows
// nothing of either: the directory of files (file_storage.h) is one, and a
// database can be another without a change to the log or the service.
#ifndef QUV_TLOG_STORAGE_H
#define QUV_TLOG_STORAGE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quv/tlog/checkpoint.h"
#include "quv/tlog/merkle.h"

namespace quv::tlog {

class LogStorage {
public:
    virtual ~LogStorage() = default;

    /// Entries durable in the storage.
    virtual std::uint64_t size() const = 0;

    /// Appends `lines` (valid entries, without newline) as entries first,
    /// first + 1, ... with `hashes`, the tree hashes they complete in
    /// post-order (postOrderPosition, from postOrderCount(first) on). Refused
    /// unless `first` is size(): an append made meanwhile by anyone else
    /// fails this one instead of forking the log. Returns once the lines are
    /// on stable storage; false with a reason when they are not, and then
    /// nothing of them counts.
    virtual bool append(std::uint64_t first, const std::vector<std::string>& lines,
                        const std::vector<Hash>& hashes, std::string& error) = 0;

    /// The stored hashes at these post-order positions (each below
    /// postOrderCount(size())), in the order asked; read as one sorted batch.
    virtual bool readHashes(const std::vector<std::uint64_t>& positions, std::vector<Hash>& out,
                            std::string& error) const = 0;

    /// Entries [start, start + count), at most up to size(); false on a read
    /// error or a start beyond size().
    virtual bool readLines(std::uint64_t start, std::uint64_t count,
                           std::vector<std::string>& out, std::string& error) const = 0;

    /// The newest entry whose data digest, SPID and KeyID are these, found
    /// through an index (never a scan of the entries); nothing when there is
    /// none. False with a reason on a read error.
    virtual bool findNewest(const Hash& dataSha256, std::uint32_t spid, std::uint32_t keyId,
                            std::optional<std::uint64_t>& index, std::string& error) const = 0;

    /// Keeps `note`, a signed checkpoint whose parsed text is `checkpoint`,
    /// as the newest, durably; only when it extends the kept one (its size
    /// at least the kept one's and at most size(); the caller made its root
    /// from these entries). False with a reason otherwise.
    virtual bool keepCheckpoint(const std::string& note, const Checkpoint& checkpoint,
                                std::string& error) = 0;

    /// The newest kept checkpoint (empty when there is none yet).
    virtual std::string latestCheckpoint() const = 0;

    /// Learns what others appended meanwhile, so that size() is the
    /// storage's count at least as of this call (a database that several
    /// instances share); a storage with one writer has nothing to learn.
    /// False with a reason when it cannot be read.
    virtual bool refresh(std::string& error) {
        (void)error;
        return true;
    }

    /// Whether an append could be made now, without making one (the files
    /// are still the log's, there is room); false with the reason. Used to
    /// find out when a failing storage works again while nothing is appended.
    virtual bool probe(std::string& error) = 0;
};

}  // namespace quv::tlog

#endif  // QUV_TLOG_STORAGE_H
