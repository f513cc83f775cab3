#include "quv/tlog/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quv/base64.h"
#include "quv/fd_write.h"
#include "quv/tlog/checkpoint.h"
#include "quv/tlog/entry.h"

namespace quv::tlog {

namespace {

constexpr std::size_t kHashSize = 32;
constexpr std::size_t kIndexRecord = 8;
// More entries than one batch can hold (a batch is the appends waiting while
// one is written, so at most the service's concurrent requests): a longer run
// of disagreeing entries at the end is damage, not a crash, and is not cut.
constexpr std::uint64_t kMaxDropped = 4096;
// Longer than any checkpoint line the store writes.
constexpr std::size_t kCheckpointTail = 256 * 1024;

std::string lastError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool writeAll(int fd, const std::string& bytes) { return quv::writeAll(fd, bytes.data(), bytes.size()); }

bool preadAll(int fd, void* data, std::size_t length, std::uint64_t offset) {
    auto* out = static_cast<char*>(data);
    while (length > 0) {
        const ssize_t n = ::pread(fd, out, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

void putLe64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t getLe64(const unsigned char* bytes) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

std::uint64_t fileSize(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The largest tree whose post-order hashes fit in `hashes`.
std::uint64_t leavesFitting(std::uint64_t hashes) {
    std::uint64_t n = (hashes + 64) / 2;
    while (n > 0 && postOrderCount(n) > hashes) --n;
    return n;
}

// "SIZE BASE64(NOTE)": the size and the note, or false.
bool parseCheckpointLine(const std::string& line, std::uint64_t& size, std::string& note) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || space == 0 || space > 20) return false;
    size = 0;
    for (std::size_t i = 0; i < space; ++i) {
        if (line[i] < '0' || line[i] > '9') return false;
        size = size * 10 + static_cast<std::uint64_t>(line[i] - '0');
    }
    std::vector<std::uint8_t> bytes;
    if (!quv::base64::decode(line.substr(space + 1), bytes)) return false;
    note.assign(bytes.begin(), bytes.end());
    return true;
}

// The checkpoint text of a kept note (its signature is checked by whoever
// holds the verifier key; the store checks what it signed).
bool checkpointOfNote(const std::string& note, Checkpoint& checkpoint, std::string& error) {
    const std::size_t blank = note.find("\n\n");
    if (blank == std::string::npos) {
        error = "a kept checkpoint is not a signed note";
        return false;
    }
    return parseCheckpointText(std::string_view(note).substr(0, blank + 1), checkpoint, error);
}

// The index records and tree hashes of `lines` appended to entries that end at
// `offset` (moved past them) and to the tree `range` (grown by them).
void recordsOf(const std::vector<std::string>& lines, std::uint64_t& offset, CompactRange& range,
               std::string& index, std::string& tree) {
    std::vector<Hash> completed;
    for (const std::string& line : lines) {
        offset += line.size() + 1;
        putLe64(index, offset);
        completed.clear();
        range.append(leafHash(line), &completed);
        for (const Hash& hash : completed) {
            tree.append(reinterpret_cast<const char*>(hash.data()), hash.size());
        }
    }
}

// The whole entry lines at the start of `bytes`, up to the first cut or
// malformed one.
std::vector<std::string> wholeEntries(const std::string& bytes) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t newline = bytes.find('\n', at);
        if (newline == std::string::npos || newline - at > kMaxEntryLength) break;
        std::string line = bytes.substr(at, newline - at);
        Entry entry;
        std::string why;
        if (!parseEntry(line, entry, why)) break;
        lines.push_back(std::move(line));
        at = newline + 1;
    }
    return lines;
}

}  // namespace

struct Store::Files {
    std::string directory;
    std::optional<gid_t> group;
    std::uint64_t searchDepth = 0;
    int dir = -1;
    int lock = -1;
    int entries = -1;
    int index = -1;
    int tree = -1;
    int checkpoints = -1;
    bool dirty = false;  ///< a failed append could not be cut back yet

    ~Files() {
        for (const int fd : {checkpoints, tree, index, entries, lock, dir}) {
            if (fd >= 0) ::close(fd);
        }
    }

    int openFile(const char* name, std::string& error) const {
        const mode_t mode = group ? 0640 : 0600;
        int fd = ::openat(dir, name, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          mode);
        const bool created = fd >= 0;
        if (!created && errno == EEXIST) {
            fd = ::openat(dir, name, O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        }
        if (fd < 0) {
            error = lastError("cannot open " + directory + "/" + name);
            return -1;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            error = directory + "/" + name + " is not a regular file";
            ::close(fd);
            return -1;
        }
        if (created && (::fchmod(fd, mode) != 0 ||
                        (group && ::fchown(fd, static_cast<uid_t>(-1), *group) != 0))) {
            error = lastError("cannot set the mode of " + directory + "/" + name);
            ::close(fd);
            return -1;
        }
        return fd;
    }
};

Store::Store(std::unique_ptr<Files> files)
    : files_(std::move(files)), searchDepth_(files_->searchDepth) {}

Store::~Store() = default;

std::unique_ptr<Store> Store::open(const StoreOptions& options, std::string& error,
                                   std::string& notice) {
    notice.clear();
    auto files = std::make_unique<Files>();
    files->directory = options.directory;
    files->group = options.group;
    files->searchDepth = options.searchDepth;
    const mode_t dirMode = options.group ? 0750 : 0700;
    if (::mkdir(options.directory.c_str(), dirMode) == 0) {
        if (options.group && ::chown(options.directory.c_str(), static_cast<uid_t>(-1),
                                     *options.group) != 0) {
            error = lastError("cannot set the group of the log directory " + options.directory);
            return nullptr;
        }
        // The mode whatever the umask.
        if (::chmod(options.directory.c_str(), dirMode) != 0) {
            error = lastError("cannot set the mode of the log directory " + options.directory);
            return nullptr;
        }
    } else if (errno != EEXIST) {
        error = lastError("cannot create the log directory " + options.directory);
        return nullptr;
    }
    files->dir = ::open(options.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (files->dir < 0) {
        error = lastError("cannot open the log directory " + options.directory);
        return nullptr;
    }
    if ((files->lock = files->openFile("lock", error)) < 0) return nullptr;
    if (::flock(files->lock, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? "the log " + options.directory + " is open in another process"
                                     : lastError("cannot lock the log " + options.directory);
        return nullptr;
    }
    if ((files->entries = files->openFile("entries", error)) < 0 ||
        (files->index = files->openFile("entries.index", error)) < 0 ||
        (files->tree = files->openFile("tree", error)) < 0 ||
        (files->checkpoints = files->openFile("checkpoints", error)) < 0) {
        return nullptr;
    }
    std::unique_ptr<Store> store(new Store(std::move(files)));
    if (!store->recover(error, notice)) return nullptr;
    return store;
}

bool Store::readAt(int fd, void* data, std::size_t length, std::uint64_t offset) const {
    return preadAll(fd, data, length, offset);
}

bool Store::lineEnd(std::uint64_t index, std::uint64_t& end) const {
    unsigned char record[kIndexRecord];
    if (!readAt(files_->index, record, sizeof record, index * kIndexRecord)) return false;
    end = getLe64(record);
    return true;
}

bool Store::node(unsigned level, std::uint64_t index, Hash& out) const {
    if (level >= 64 || index >= (size() >> level)) return false;
    return readAt(files_->tree, out.data(), out.size(),
                  postOrderPosition(level, index) * kHashSize);
}

bool Store::recover(std::string& error, std::string& notice) {
    Files& f = *files_;
    const std::uint64_t entriesSize = fileSize(f.entries);
    const std::uint64_t indexSize = fileSize(f.index);
    const std::uint64_t treeSize = fileSize(f.tree);
    std::uint64_t n = std::min(indexSize / kIndexRecord, leavesFitting(treeSize / kHashSize));
    // node() reads below size_: let it see the candidate tree while it is checked.
    size_.store(n);
    std::uint64_t dropped = 0;
    std::uint64_t end = 0;
    for (; n > 0; --n, ++dropped) {
        size_.store(n);
        if (dropped > kMaxDropped) {
            error = "the last entries of the log " + f.directory +
                    " do not match its tree (not a cut append): check it with log-verify";
            return false;
        }
        std::uint64_t start = 0;
        if (!lineEnd(n - 1, end) || (n > 1 && !lineEnd(n - 2, start))) {
            error = lastError("cannot read the index of the log " + f.directory);
            return false;
        }
        if (end <= start || end > entriesSize || end - start > kMaxEntryLength + 1) continue;
        std::string line(static_cast<std::size_t>(end - start), '\0');
        if (!readAt(f.entries, line.data(), line.size(), start)) {
            error = lastError("cannot read the entries of the log " + f.directory);
            return false;
        }
        if (line.back() != '\n' || line.find('\n') != line.size() - 1) continue;
        line.pop_back();
        Hash stored{};
        if (!node(0, n - 1, stored)) {
            error = lastError("cannot read the tree of the log " + f.directory);
            return false;
        }
        bool agrees = stored == leafHash(line);
        // The nodes this leaf completed.
        for (unsigned level = 1; agrees && (n % (std::uint64_t{1} << level)) == 0; ++level) {
            const std::uint64_t j = (n >> level) - 1;
            Hash left{}, right{}, parent{};
            if (!node(level - 1, 2 * j, left) || !node(level - 1, 2 * j + 1, right) ||
                !node(level, j, parent)) {
                error = lastError("cannot read the tree of the log " + f.directory);
                return false;
            }
            agrees = parent == nodeHash(left, right);
        }
        if (agrees) break;
    }
    if (n == 0) end = 0;
    size_.store(n);
    // Whole lines past the last entry both index and tree hold, when that
    // entry agrees with them: an append syncs its lines only (they were
    // answered), their records are made again from them.
    std::vector<std::string> unindexed;
    std::uint64_t keep = end;
    if (dropped == 0 && entriesSize > end) {
        std::string rest(static_cast<std::size_t>(entriesSize - end), '\0');
        if (!readAt(f.entries, rest.data(), rest.size(), end)) {
            error = lastError("cannot read the entries of the log " + f.directory);
            return false;
        }
        unindexed = wholeEntries(rest);
        for (const std::string& line : unindexed) keep += line.size() + 1;
    }
    const std::uint64_t cutEntries = entriesSize - std::min(entriesSize, keep);
    if (entriesSize != keep || indexSize != n * kIndexRecord ||
        treeSize != postOrderCount(n) * kHashSize) {
        if (entriesSize < keep ||
            ::ftruncate(f.entries, static_cast<off_t>(keep)) != 0 ||
            ::ftruncate(f.index, static_cast<off_t>(n * kIndexRecord)) != 0 ||
            ::ftruncate(f.tree, static_cast<off_t>(postOrderCount(n) * kHashSize)) != 0 ||
            ::fdatasync(f.entries) != 0 || ::fdatasync(f.index) != 0 || ::fdatasync(f.tree) != 0) {
            error = lastError("cannot remove an unfinished append from the log " + f.directory);
            return false;
        }
        if (dropped != 0 || cutEntries != 0) {
            notice = "the log " + f.directory + " ended in an append that was never acknowledged (" +
                     std::to_string(dropped) + " entries, " + std::to_string(cutEntries) +
                     " bytes of entries); removed";
        }
    }
    entriesBytes_ = end;
    // The peaks of the tree, largest first.
    std::vector<Hash> peaks;
    std::uint64_t offset = 0;
    for (int level = 63; level >= 0; --level) {
        const std::uint64_t width = std::uint64_t{1} << level;
        if ((n & width) == 0) continue;
        Hash peak{};
        if (!node(static_cast<unsigned>(level), offset >> level, peak)) {
            error = lastError("cannot read the tree of the log " + f.directory);
            return false;
        }
        peaks.push_back(peak);
        offset += width;
    }
    range_.reset(n, std::move(peaks));
    if (!unindexed.empty()) {
        std::string index;
        std::string tree;
        recordsOf(unindexed, entriesBytes_, range_, index, tree);
        if (!writeAll(f.index, index) || !writeAll(f.tree, tree) || ::fdatasync(f.index) != 0 ||
            ::fdatasync(f.tree) != 0) {
            error = lastError("cannot index the last entries of the log " + f.directory);
            return false;
        }
        n += unindexed.size();
        size_.store(n);
        if (!notice.empty()) notice += "; ";
        notice += "the last " + std::to_string(unindexed.size()) + " entries of the log " +
                  f.directory + " were indexed again";
    }

    // The newest checkpoint: the last whole line of its file.
    const std::uint64_t cpSize = fileSize(f.checkpoints);
    const std::uint64_t from = cpSize > kCheckpointTail ? cpSize - kCheckpointTail : 0;
    std::string tail(static_cast<std::size_t>(cpSize - from), '\0');
    if (!tail.empty() && !readAt(f.checkpoints, tail.data(), tail.size(), from)) {
        error = lastError("cannot read the checkpoints of the log " + f.directory);
        return false;
    }
    if (!tail.empty() && tail.back() != '\n') {
        const std::size_t whole = tail.rfind('\n') == std::string::npos ? 0 : tail.rfind('\n') + 1;
        if ((whole == 0 && from != 0) ||
            ::ftruncate(f.checkpoints, static_cast<off_t>(from + whole)) != 0 ||
            ::fdatasync(f.checkpoints) != 0) {
            error = lastError("cannot remove a cut checkpoint from the log " + f.directory);
            return false;
        }
        if (!notice.empty()) notice += "; ";
        notice += "a cut checkpoint was removed from the log " + f.directory;
        tail.resize(whole);
    }
    if (!tail.empty()) {
        tail.pop_back();
        const std::size_t start = tail.rfind('\n');
        if (start == std::string::npos && from != 0) {
            error = "the log " + f.directory + " ends in an overlong checkpoint line";
            return false;
        }
        const std::string line = start == std::string::npos ? tail : tail.substr(start + 1);
        std::uint64_t size = 0;
        std::string note;
        Checkpoint checkpoint;
        std::string why;
        if (!parseCheckpointLine(line, size, note) || !checkpointOfNote(note, checkpoint, why) ||
            checkpoint.size != size) {
            error = "the newest checkpoint of the log " + f.directory + " cannot be read";
            return false;
        }
        if (size > n) {
            error = "the newest checkpoint of the log " + f.directory + " covers " +
                    std::to_string(size) + " entries, the log holds only " + std::to_string(n);
            return false;
        }
        Hash root{};
        if (!rootHash(*this, size, root) || root != checkpoint.root) {
            error = "the newest checkpoint of the log " + f.directory +
                    " does not match the tree at its size: check it with log-verify";
            return false;
        }
        latest_ = std::move(note);
        latestSize_ = size;
    }
    return true;
}

bool Store::append(const std::vector<std::string>& lines, std::uint64_t& first,
                   std::string& error) {
    const std::lock_guard<std::mutex> lock(writeMutex_);
    Files& f = *files_;
    const std::uint64_t n = size();
    if (f.dirty) {
        if (::ftruncate(f.entries, static_cast<off_t>(entriesBytes_)) != 0 ||
            ::ftruncate(f.index, static_cast<off_t>(n * kIndexRecord)) != 0 ||
            ::ftruncate(f.tree, static_cast<off_t>(postOrderCount(n) * kHashSize)) != 0) {
            error = lastError("cannot cut back the log " + f.directory + " after a failed write");
            return false;
        }
        f.dirty = false;
    }
    std::string text;
    for (const std::string& line : lines) {
        Entry entry;
        std::string why;
        if (!parseEntry(line, entry, why)) {
            error = "not a log entry: " + why;
            return false;
        }
        text += line;
        text += '\n';
    }
    std::string index;
    std::string tree;
    CompactRange range = range_;
    std::uint64_t offset = entriesBytes_;
    recordsOf(lines, offset, range, index, tree);
    // The lines are what must be durable: the index and the tree are made
    // again from them at open (recover), and synced before a checkpoint.
    if (!writeAll(f.entries, text) || ::fdatasync(f.entries) != 0 || !writeAll(f.index, index) ||
        !writeAll(f.tree, tree)) {
        error = lastError("cannot write the log " + f.directory);
        // Nothing of a failed append may count: cut it now, or before the next.
        f.dirty = ::ftruncate(f.entries, static_cast<off_t>(entriesBytes_)) != 0 ||
                  ::ftruncate(f.index, static_cast<off_t>(n * kIndexRecord)) != 0 ||
                  ::ftruncate(f.tree, static_cast<off_t>(postOrderCount(n) * kHashSize)) != 0;
        return false;
    }
    range_ = std::move(range);
    entriesBytes_ = offset;
    first = n;
    size_.store(n + lines.size(), std::memory_order_release);
    return true;
}

// One line waiting for its group commit; lives on the adding thread's stack.
struct Store::Ticket {
    const std::string* line = nullptr;
    bool done = false;
    bool written = false;
    std::uint64_t index = 0;
    std::string error;
};

bool Store::add(const std::string& line, std::uint64_t& index, std::string& error) {
    Ticket ticket;
    ticket.line = &line;
    std::unique_lock<std::mutex> lock(queueMutex_);
    queue_.push_back(&ticket);
    while (!ticket.done) {
        if (committing_) {
            queueDone_.wait(lock);
            continue;
        }
        committing_ = true;
        std::vector<Ticket*> batch;
        batch.swap(queue_);
        lock.unlock();
        std::vector<std::string> lines;
        lines.reserve(batch.size());
        for (const Ticket* t : batch) lines.push_back(*t->line);
        std::uint64_t first = 0;
        std::string why;
        bool written = append(lines, first, why);
        if (!written && batch.size() > 1) {
            // One bad line must not sink the others: each alone, then.
            for (Ticket* t : batch) {
                t->written = append({*t->line}, t->index, t->error);
            }
        }
        lock.lock();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            Ticket* t = batch[i];
            if (written) {
                t->written = true;
                t->index = first + i;
            } else if (batch.size() == 1) {
                t->error = why;
            }
            t->done = true;
        }
        committing_ = false;
        queueDone_.notify_all();
    }
    if (!ticket.written) {
        error = ticket.error;
        return false;
    }
    index = ticket.index;
    return true;
}

bool Store::entries(std::uint64_t start, std::uint64_t count, std::vector<std::string>& out,
                    std::string& error) const {
    out.clear();
    const std::uint64_t n = size();
    if (start > n) {
        error = "beyond the log";
        return false;
    }
    count = std::min(count, n - start);
    if (count == 0) return true;
    std::string records(static_cast<std::size_t>(count * kIndexRecord), '\0');
    std::uint64_t begin = 0;
    if ((start > 0 && !lineEnd(start - 1, begin)) ||
        !readAt(files_->index, records.data(), records.size(), start * kIndexRecord)) {
        error = "cannot read the log's index";
        return false;
    }
    const auto* ends = reinterpret_cast<const unsigned char*>(records.data());
    const std::uint64_t finish = getLe64(ends + (count - 1) * kIndexRecord);
    if (finish < begin) {
        error = "the log's index is damaged";
        return false;
    }
    std::string bytes(static_cast<std::size_t>(finish - begin), '\0');
    if (!readAt(files_->entries, bytes.data(), bytes.size(), begin)) {
        error = "cannot read the log's entries";
        return false;
    }
    std::uint64_t at = begin;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t lineEndAt = getLe64(ends + i * kIndexRecord);
        if (lineEndAt <= at || lineEndAt > finish) {
            error = "the log's index is damaged";
            return false;
        }
        out.push_back(bytes.substr(static_cast<std::size_t>(at - begin),
                                   static_cast<std::size_t>(lineEndAt - at - 1)));
        at = lineEndAt;
    }
    return true;
}

std::optional<std::uint64_t> Store::findNewest(const Hash& dataSha256, std::uint32_t spid,
                                               std::uint32_t keyId) const {
    constexpr std::uint64_t kChunk = 1024;
    const std::uint64_t n = size();
    const std::uint64_t stop = n > searchDepth_ ? n - searchDepth_ : 0;
    std::vector<std::string> lines;
    std::string error;
    for (std::uint64_t end = n; end > stop;) {
        const std::uint64_t start = std::max(stop, end > kChunk ? end - kChunk : 0);
        if (!entries(start, end - start, lines, error)) return std::nullopt;
        for (std::uint64_t i = lines.size(); i-- > 0;) {
            Entry entry;
            if (parseEntry(lines[i], entry, error) && entry.dataSha256 == dataSha256 &&
                entry.spid == spid && entry.keyId == keyId) {
                return start + i;
            }
        }
        end = start;
    }
    return std::nullopt;
}

bool Store::publishCheckpoint(const NoteSigner& signer, const std::string& origin,
                              std::string& note, std::string& error) {
    const std::lock_guard<std::mutex> publishing(publishMutex_);
    Checkpoint checkpoint;
    {
        const std::lock_guard<std::mutex> lock(writeMutex_);
        const std::lock_guard<std::mutex> latest(checkpointMutex_);
        if (!latest_.empty() && latestSize_ == size()) {
            note = latest_;
            return true;
        }
        checkpoint.origin = origin;
        checkpoint.size = size();
        checkpoint.root = range_.root();
    }
    // The index and the tree it signs reach stable storage first (appends
    // go on meanwhile), so that an open never has to make them again for
    // entries a checkpoint covers.
    if (::fdatasync(files_->index) != 0 || ::fdatasync(files_->tree) != 0) {
        error = lastError("cannot sync the log " + files_->directory);
        return false;
    }
    std::string signedNote;
    if (!signCheckpoint(checkpoint, signer, signedNote, error)) return false;
    const std::string line =
        std::to_string(checkpoint.size) + " " +
        quv::base64::encode(reinterpret_cast<const std::uint8_t*>(signedNote.data()),
                            signedNote.size()) +
        "\n";
    const std::uint64_t before = fileSize(files_->checkpoints);
    if (!writeAll(files_->checkpoints, line) || ::fdatasync(files_->checkpoints) != 0) {
        error = lastError("cannot write the checkpoints of the log " + files_->directory);
        if (::ftruncate(files_->checkpoints, static_cast<off_t>(before)) != 0) {
            // The next open drops a cut line; a whole one is a checkpoint
            // nobody was given, and still true.
        }
        return false;
    }
    {
        const std::lock_guard<std::mutex> latest(checkpointMutex_);
        latest_ = signedNote;
        latestSize_ = checkpoint.size;
    }
    note = std::move(signedNote);
    return true;
}

std::string Store::latestCheckpoint() const {
    const std::lock_guard<std::mutex> lock(checkpointMutex_);
    return latest_;
}

}  // namespace quv::tlog
