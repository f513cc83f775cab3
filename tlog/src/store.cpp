/*
 * Appends entry lines and their tree hashes to a LogStorage and signs checkpoints of the result.
 * add() hands its line to group_, which calls commit() with a batch; that goes through append() to
 * appendLocked(). The tree's right edge is kept in range_, so an append need not read the tree
 * again. writeMutex_ guards range_ during appends and publishing; publishCheckpoint takes
 * publishMutex_ before it, and that order must hold.
 */
#include "quv/tlog/store.h"

#include <algorithm>

#include "quv/tlog/checkpoint.h"
#include "quv/tlog/entry.h"

namespace quv::tlog {

// The callback keeps `this`, so a Store must stay at one address; the factories below hand it out
// by pointer.
Store::Store(std::unique_ptr<LogStorage> storage)
    : storage_(std::move(storage)),
      group_([this](const std::vector<Pending*>& batch) { return commit(batch); }) {}

Store::~Store() = default;

std::unique_ptr<Store> Store::open(const StoreOptions& options, std::string& error,
                                   std::string& notice, OpenFailure* failure) {
    FileStorageOptions files;
    files.directory = options.directory;
    files.group = options.group;
    files.identity = options.identity;
    std::unique_ptr<FileStorage> storage = FileStorage::open(files, error, notice, failure);
    if (!storage) return nullptr;
    return over(std::move(storage), error);
}

// A new Store has no peaks yet. They are read before anyone gets it, or the first append would
// build on an empty range.
std::unique_ptr<Store> Store::over(std::unique_ptr<LogStorage> storage, std::string& error) {
    std::unique_ptr<Store> store(new Store(std::move(storage)));
    if (!store->refreshRange(error)) return nullptr;
    return store;
}

bool Store::node(unsigned level, std::uint64_t index, Hash& out) const {
    std::vector<Hash> hashes;
    if (!nodes({{level, index}}, hashes)) return false;
    out = hashes.front();
    return true;
}

bool Store::nodes(const std::vector<NodeId>& ids, std::vector<Hash>& out) const {
    const std::uint64_t n = size();
    std::vector<std::uint64_t> positions;
    positions.reserve(ids.size());
    for (const NodeId& id : ids) {
        // Only complete subtrees count as nodes: at size 5 level 1 has 5 >> 1 = 2 and level 2 has
        // 1. The level is tested first, as a shift by 64 is undefined. One bad ID fails the whole
        // call before anything is read.
        if (id.level >= 64 || id.index >= (n >> id.level)) return false;
        positions.push_back(postOrderPosition(id.level, id.index));
    }
    std::string error;
    return storage_->readHashes(positions, out, error);
}

bool Store::refreshRange(std::string& error) {
    // The tree's peaks, largest first: what the next append grows.
    const std::uint64_t n = size();
    std::vector<NodeId> ids;
    std::uint64_t offset = 0;
    // Each set bit of n is one peak. For n = 6 the bit of 4 gives level 2, index 0 and moves
    // offset to 4; the bit of 2 gives level 1, index 4 >> 1 = 2.
    for (int level = 63; level >= 0; --level) {
        const std::uint64_t width = std::uint64_t{1} << level;
        if ((n & width) == 0) continue;
        ids.push_back({static_cast<unsigned>(level), offset >> level});
        offset += width;
    }
    std::vector<Hash> peaks;
    if (!nodes(ids, peaks)) {
        error = "cannot read the log's tree";
        return false;
    }
    range_.reset(n, std::move(peaks));
    return true;
}

// The caller holds writeMutex_. Every line is parsed before anything is written, so one bad line
// refuses them all, without touching writable_ or the failure count.
bool Store::appendLocked(const std::vector<std::string>& lines, std::uint64_t& first,
                         std::string& error) {
    for (const std::string& line : lines) {
        Entry entry;
        std::string why;
        if (!parseEntry(line, entry, why)) {
            error = "not a log entry: " + why;
            return false;
        }
    }
    // A storage that others append to too (a database several instances
    // share) refuses an append that does not extend what it holds; the tree
    // is then read again at its new size and the append made on top of it.
    constexpr int kTries = 8;
    for (int attempt = 0;; ++attempt) {
        // The lines go into a copy, so a refused append leaves range_ matching what it was read
        // from.
        CompactRange range = range_;
        std::vector<Hash> hashes;
        std::vector<Hash> completed;
        for (const std::string& line : lines) {
            completed.clear();
            range.append(leafHash(line), &completed);
            hashes.insert(hashes.end(), completed.begin(), completed.end());
        }
        const std::uint64_t n = range_.size();
        // `n` tells the storage which size the hashes were computed for. range_ moves on only
        // after it accepts, and the old size is the first new line's index.
        if (storage_->append(n, lines, hashes, error)) {
            range_ = std::move(range);
            first = n;
            writable_ = true;
            return true;
        }
        std::string why;
        // Another try makes sense only when the size moved away from n; any other failure is
        // final. `why` is separate so that the append's own error reaches the caller.
        if (attempt + 1 < kTries && storage_->size() != n && refreshRange(why)) continue;
        // Counted once per failed call, not once per try.
        ++writeFailures_;
        writable_ = false;
        return false;
    }
}

bool Store::append(const std::vector<std::string>& lines, std::uint64_t& first,
                   std::string& error) {
    const std::lock_guard<std::mutex> lock(writeMutex_);
    return appendLocked(lines, first, error);
}

// The batch is stored whole or not at all: on failure every Pending gets the same error. On
// success the order gives the index, so with first = 10 the third one gets 12.
bool Store::commit(const std::vector<Pending*>& batch) {
    std::vector<std::string> lines;
    lines.reserve(batch.size());
    for (const Pending* p : batch) lines.push_back(*p->line);
    std::uint64_t first = 0;
    std::string error;
    if (!append(lines, first, error)) {
        for (Pending* p : batch) p->error = error;
        return false;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->index = first + i;
    return true;
}

bool Store::add(const std::string& line, std::uint64_t& index, std::string& error) {
    // A line that is no entry is refused alone: it never sinks a batch.
    Entry entry;
    std::string why;
    if (!parseEntry(line, entry, why)) {
        error = "not a log entry: " + why;
        return false;
    }
    // Lives on this stack and only points to the caller's line; both must last until submit
    // returns with the index or the error filled in.
    Pending pending;
    pending.line = &line;
    if (!group_.submit(pending)) {
        error = pending.error;
        return false;
    }
    index = pending.index;
    return true;
}

bool Store::entries(std::uint64_t start, std::uint64_t count, std::vector<std::string>& out,
                    std::string& error) const {
    return storage_->readLines(start, count, out, error);
}

std::optional<std::uint64_t> Store::findNewest(const Hash& dataSha256, std::uint32_t spid,
                                               std::uint32_t keyId) const {
    std::optional<std::uint64_t> index;
    std::string error;
    // A failed lookup and no match both come back as nullopt; the error text is dropped.
    if (!storage_->findNewest(dataSha256, spid, keyId, index, error)) return std::nullopt;
    return index;
}

bool Store::publishCheckpoint(const NoteSigner& signer, const std::string& origin,
                              std::string& note, std::string& error) {
    const std::lock_guard<std::mutex> publishing(publishMutex_);
    Checkpoint checkpoint;
    {
        // Held only while size and root are taken, so that the two describe the same tree; appends
        // can go on during the signing.
        const std::lock_guard<std::mutex> lock(writeMutex_);
        // Entries others appended to a shared storage are signed too.
        if (!storage_->refresh(error) ||
            (storage_->size() != range_.size() && !refreshRange(error))) {
            return false;
        }
        checkpoint.origin = origin;
        checkpoint.size = range_.size();
        checkpoint.root = range_.root();
    }
    const std::string latest = storage_->latestCheckpoint();
    Checkpoint kept;
    std::string why;
    // A log that has not grown gets its kept note back instead of a second signature for the same
    // size.
    if (!latest.empty() && checkpointOfNote(latest, kept, why) && kept.size == checkpoint.size) {
        note = latest;
        return true;
    }
    std::string signedNote;
    if (!signCheckpoint(checkpoint, signer, signedNote, error)) return false;
    // Kept before it is handed out, so a caller never receives a new note that the storage failed
    // to keep.
    if (!storage_->keepCheckpoint(signedNote, checkpoint, error)) return false;
    note = std::move(signedNote);
    return true;
}

std::string Store::latestCheckpoint() const { return storage_->latestCheckpoint(); }

bool Store::probe(std::string& error) {
    const std::lock_guard<std::mutex> lock(writeMutex_);
    // A success clears the mark that a failed append left; a failed probe leaves writable_ as it
    // was.
    if (!storage_->probe(error)) return false;
    writable_ = true;
    return true;
}

}  // namespace quv::tlog
