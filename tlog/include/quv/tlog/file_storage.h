// The log's storage in one directory of its own (layout.h): the entry lines
// are the record, synced before any of them is answered; the index and the
// tree are derived from them.
//
// Opening it checks everything against the lines before it changes a byte:
// every whole line must be an entry, every kept checkpoint's root must be the
// lines' tree at its size and no checkpoint may cover more entries than the
// lines hold, the newest checkpoint must carry the directory's own key. Only
// then is what a crash or a lost page left behind mended: an unterminated
// last line is dropped (never acknowledged: an answer waits for its line's
// sync), and the index and the tree are made again from the lines wherever
// they disagree. A whole line is never removed.
//
// One writer: the directory itself is locked (flock), so removing a file
// cannot let a second process in. Before each write the open files are
// checked to be the ones the directory names; a file replaced or removed
// meanwhile fails the write instead of taking lines nobody will find again.
#ifndef QUV_TLOG_FILE_STORAGE_H
#define QUV_TLOG_FILE_STORAGE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include "quv/tlog/layout.h"
#include "quv/tlog/storage.h"

namespace quv::tlog {

struct FileStorageOptions {
    std::string directory;
    /// When set, files the store creates are 0640 with this group; else 0600.
    std::optional<gid_t> group;
    /// The identity the directory must have recorded (log-init).
    layout::Identity identity;
};

/// Why an open failed.
enum class OpenFailure {
    kNone,
    kNotInitialised,  ///< no log there: log-init makes one
    kRefused,         ///< the log is held by another process, or its content is refused
    kUnreadable,      ///< a file cannot be opened or read
};

class FileStorage : public LogStorage {
public:
    /// Opens the log in options.directory as described above. Null with a
    /// reason (and `failure`, when given) when it cannot; `notice` says what
    /// was mended, empty when nothing was.
    static std::unique_ptr<FileStorage> open(const FileStorageOptions& options, std::string& error,
                                             std::string& notice,
                                             OpenFailure* failure = nullptr);
    ~FileStorage() override;
    FileStorage(const FileStorage&) = delete;
    FileStorage& operator=(const FileStorage&) = delete;

    std::uint64_t size() const override { return size_.load(std::memory_order_acquire); }
    bool append(std::uint64_t first, const std::vector<std::string>& lines,
                const std::vector<Hash>& hashes, std::string& error) override;
    bool readHashes(const std::vector<std::uint64_t>& positions, std::vector<Hash>& out,
                    std::string& error) const override;
    bool readLines(std::uint64_t start, std::uint64_t count, std::vector<std::string>& out,
                   std::string& error) const override;
    bool findNewest(const Hash& dataSha256, std::uint32_t spid, std::uint32_t keyId,
                    std::optional<std::uint64_t>& index, std::string& error) const override;
    bool keepCheckpoint(const std::string& note, const Checkpoint& checkpoint,
                        std::string& error) override;
    std::string latestCheckpoint() const override;
    bool probe(std::string& error) override;

    const std::string& directory() const;

    /// The key of the digest index: a 64-bit digest of what a lookup names.
    static std::uint64_t lookupKey(const Hash& dataSha256, std::uint32_t spid, std::uint32_t keyId);

private:
    struct Files;
    struct Recovery;
    explicit FileStorage(std::unique_ptr<Files> files);
    bool filesStillOurs(std::initializer_list<int> which, std::string& error) const;
    bool cutBack(std::string& error);
    bool lineEnd(std::uint64_t index, std::uint64_t& end) const;

    std::unique_ptr<Files> files_;
    std::atomic<std::uint64_t> size_{0};
    std::mutex writeMutex_;           ///< one append at a time
    std::uint64_t entriesBytes_ = 0;  ///< bytes of `entries` that hold its lines
    bool dirty_ = false;              ///< a failed append could not be cut back yet

    /// lookupKey → the newest entry with that key (a lookup reads the entry
    /// to confirm it; two different entries whose keys collide fall back to
    /// reading the entries).
    mutable std::shared_mutex lookupMutex_;
    std::unordered_map<std::uint64_t, std::uint64_t> newestByKey_;

    mutable std::mutex checkpointMutex_;  ///< the newest checkpoint and its file
    std::string latest_;
    std::uint64_t latestSize_ = 0;
};

/// Makes a new log in `directory` (created when missing; an existing one
/// must be empty) with `identity`, or records the identity of a log in it that
/// has none yet (made before identities were recorded) once every part of
/// it checks with that key and origin (verifyLogDirectory). Files are 0600,
/// or 0640 with `group` (the directory 0700 or 0750). False with a reason;
/// `report` says what was done.
bool initLogDirectory(const std::string& directory, std::optional<gid_t> group,
                      const layout::Identity& identity, std::string& report, std::string& error);

/// Checks a log directory offline, from the lines alone: every entry parses,
/// the index and the stored hashes match the lines, and every kept
/// checkpoint's root is the recomputed tree's at its size, its sizes never
/// shrink, and, when `key` is given, it carries a valid signature of that key
/// for `origin` (the key's name when `origin` is empty). `report` gets a
/// summary or the first fault. Returns 0 when all holds, 1 at the first
/// fault, 2 when a file cannot be read.
int verifyLogDirectory(const std::string& directory, const VerifierKey* key,
                       const std::string& origin, std::string& report);

}  // namespace quv::tlog

#endif  // QUV_TLOG_FILE_STORAGE_H
