/*
 * Keeps an append-only log in a directory that one process at a time holds by a lock. Opening
 * takes the lock, compares the recorded identity, then replays every line to check the checkpoints
 * and to remake the index and tree, which derive from the lines. An append writes and syncs the
 * lines first and raises the in-memory size last; readers take their limits from that size.
 * writeMutex_ covers appends and probes, checkpointMutex_ the newest checkpoint, lookupMutex_ the
 * map of newest entries. A directory must go through initLogDirectory once, as open demands the
 * identity it writes.
 */
#include "quv/tlog/file_storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "quv/fd_write.h"
#include "quv/tlog/entry.h"

namespace quv::tlog {

// A file as the system knows it, whatever its name.
struct FileId {
    // A descriptor goes on working after its file is renamed or deleted, so a remembered pair of
    // device and inode is what tells whether a path still leads to the same file.
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId& other) const {
        return device == other.device && inode == other.inode;
    }
};

namespace {

using layout::kHashSize;
using layout::kIndexRecord;

// Reads errno, so it has to be called before another system call can change it.
std::string lastError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool writeAll(int fd, const std::string& bytes) {
    return quv::writeAll(fd, bytes.data(), bytes.size());
}

// Meeting the end of the file early is a failure just like a read error. errno says nothing in
// that case, so the callers give messages of their own instead of using lastError.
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

bool idOf(int fd, FileId& id, std::uint64_t* size = nullptr) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    id = {st.st_dev, st.st_ino};
    if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

// Reads a file from its start in large blocks.
class SequentialReader {
public:
    // Reads with pread at an offset of its own, so the descriptor's file position is not moved.
    // The descriptor stays the caller's to close.
    explicit SequentialReader(int fd) : fd_(fd), buffer_(kBlock) {}
    /// Up to `length` bytes into `out`; the count read (short only at the
    /// end), or -1 on a read error.
    long long read(void* out, std::size_t length) {
        auto* to = static_cast<char*>(out);
        std::size_t done = 0;
        while (done < length) {
            if (at_ == filled_) {
                if (!fill()) return -1;
                if (filled_ == 0) break;
            }
            // A request may span two blocks: with 32 bytes wanted and 20 left in the buffer, 20
            // are copied, the buffer is filled again and the other 12 follow.
            const std::size_t take = std::min(length - done, filled_ - at_);
            std::memcpy(to + done, buffer_.data() + at_, take);
            at_ += take;
            done += take;
        }
        return static_cast<long long>(done);
    }
    /// The next line without its newline; false at the end or on a read
    /// error (then `failed`). A last line without newline is left in `rest`.
    bool line(std::string& out, std::string& rest, bool& failed) {
        // The pieces of a line that crosses a block boundary are gathered here until a newline or
        // the end turns up, so this reader sets no limit on a line's length.
        out.clear();
        for (;;) {
            if (at_ == filled_) {
                if (!fill()) {
                    failed = true;
                    return false;
                }
                if (filled_ == 0) {
                    // Empty when the file ends in a newline or holds nothing.
                    rest = std::move(out);
                    return false;
                }
            }
            const char* begin = buffer_.data() + at_;
            const void* newline = std::memchr(begin, '\n', filled_ - at_);
            if (newline != nullptr) {
                const auto length = static_cast<std::size_t>(static_cast<const char*>(newline) - begin);
                out.append(begin, length);
                // The newline is stepped over and not returned, which is why callers add 1 to the
                // length when they count bytes.
                at_ += length + 1;
                return true;
            }
            out.append(begin, filled_ - at_);
            at_ = filled_;
        }
    }

private:
    static constexpr std::size_t kBlock = 1 << 20;
    bool fill() {
        // Both are reset before the read, so that after an error the buffer counts as empty and
        // old bytes are not handed out a second time.
        at_ = 0;
        filled_ = 0;
        for (;;) {
            const ssize_t n = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(offset_));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            // Zero means the end of the file. Callers see that from filled_, as the return value
            // tells errors only.
            filled_ = static_cast<std::size_t>(n);
            offset_ += static_cast<std::uint64_t>(n);
            return true;
        }
    }
    int fd_;
    std::vector<char> buffer_;
    std::size_t at_ = 0;
    std::size_t filled_ = 0;
    std::uint64_t offset_ = 0;
};

// What a log's directory is opened with: every file is opened without
// following symbolic links and must be a regular file.
int openIn(int dir, const char* name, int flags, mode_t mode, std::optional<gid_t> group,
           const std::string& directory, std::string& error, bool* missing = nullptr) {
    int fd = ::openat(dir, name, flags | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        // Lets the caller tell a file that is absent from one that is there but cannot be opened.
        if (missing != nullptr) *missing = errno == ENOENT;
        error = lastError("cannot open " + directory + "/" + name);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = directory + "/" + name + " is not a regular file";
        ::close(fd);
        return -1;
    }
    // The umask cuts the mode given to openat, so the exact mode and the group are set afterwards.
    // An empty file is treated as a new one; a file with content keeps the mode and group it has.
    // The uid of -1 leaves the owner alone.
    if ((flags & O_CREAT) != 0 && st.st_size == 0 &&
        (::fchmod(fd, mode) != 0 || (group && ::fchown(fd, static_cast<uid_t>(-1), *group) != 0))) {
        error = lastError("cannot set the mode of " + directory + "/" + name);
        ::close(fd);
        return -1;
    }
    return fd;
}

// The pid that holds a flock on the open file `fd`, from the system's table
// of locks ("ID: FLOCK ADVISORY WRITE PID MAJ:MIN:INODE ..."): what names the
// holder when its lock file was removed. Empty when it cannot be told.
std::string flockHolder(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    char device[64];
    // Spelled as the table spells it: major 8, minor 1 and inode 1234 give "08:01:1234".
    std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    const int locks = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (locks < 0) return {};
    std::string table;
    char buffer[4096];
    for (ssize_t n; (n = ::read(locks, buffer, sizeof buffer)) > 0;) table.append(buffer, static_cast<std::size_t>(n));
    ::close(locks);
    std::size_t at = 0;
    while (at < table.size()) {
        // A last line without a newline ends at the table's size, since npos is larger than that.
        const std::size_t end = std::min(table.find('\n', at), table.size());
        std::istringstream line(table.substr(at, end - at));
        at = end + 1;
        std::string id, kind, mode, access, pid, where;
        // The line of a process that waits for a lock has "->" before FLOCK, so its words shift
        // and only a holder's line matches.
        if (line >> id >> kind >> mode >> access >> pid >> where && kind == "FLOCK" &&
            where == device && pid.find_first_not_of("0123456789") == std::string::npos) {
            return pid;
        }
    }
    return {};
}

// The lock on the directory itself, and the holder's pid in its lock file.
bool lockDirectory(int dir, const std::string& directory, std::optional<gid_t> group,
                   std::string& error) {
    // Does not wait. The lock belongs to the open directory and goes when its last descriptor is
    // closed, also when the process dies. The lock file only carries a pid for messages, so
    // removing it frees nothing.
    if (::flock(dir, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            error = lastError("cannot lock the log " + directory);
            return false;
        }
        std::string holder;
        const int fd = ::openat(dir, layout::kLock, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            char text[32] = {};
            const ssize_t n = ::read(fd, text, sizeof text - 1);
            ::close(fd);
            if (n > 0) {
                holder.assign(text, static_cast<std::size_t>(n));
                // "1234" and a newline become "1234". If there is nothing but newlines, npos + 1
                // is 0 and the whole text is erased.
                holder.erase(holder.find_last_not_of("\n") + 1);
                // Text that is not a plain number is not shown as a pid; flockHolder is asked
                // instead.
                if (holder.find_first_not_of("0123456789") != std::string::npos) holder.clear();
            }
        }
        if (holder.empty()) holder = flockHolder(dir);
        error = "the log " + directory + " is held by another process" +
                (holder.empty() ? std::string() : " (pid " + holder + ")");
        return false;
    }
    // A group, when one is given, may read the file but not write it.
    const mode_t mode = group ? 0640 : 0600;
    std::string why;
    const int fd = openIn(dir, layout::kLock, O_WRONLY | O_CREAT, mode, group, directory, why);
    if (fd < 0) {
        error = why;
        return false;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // The old pid is cut away first. Writing "99" over "12345" without the cut would leave a
    // second line "45" behind it.
    const bool written = ::ftruncate(fd, 0) == 0 && writeAll(fd, pid);
    ::close(fd);
    if (!written) {
        error = lastError("cannot write the lock file of the log " + directory);
        return false;
    }
    return true;
}

// False with `missing` set says that the name does not exist, false without it that something else
// went wrong. initLogDirectory depends on the difference: it goes on only when the identity is
// missing.
bool readSmallFile(int dir, const char* name, std::string& out, bool& missing) {
    missing = false;
    const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        missing = errno == ENOENT;
        return false;
    }
    out.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // The size is tested before the end of the file is, so 65,536 bytes pass and 65,537 are
        // refused.
        if (n < 0 || out.size() > 64 * 1024) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

std::string checkWith(const std::string& directory) {
    return "check the log with: quv-signing-service log-verify " + directory;
}

}  // namespace

struct FileStorage::Files {
    std::string directory;
    std::optional<gid_t> group;
    layout::Identity identity;
    int dir = -1;
    FileId dirId;
    // Indexed by kEntriesFd... below.
    std::array<int, 4> fds{-1, -1, -1, -1};
    // Taken right after each file is opened; filesStillOurs compares the names in the directory
    // with these.
    std::array<FileId, 4> ids{};

    // A -1 marks what was not opened, so open() can give up at any step and just the descriptors
    // it got are closed. The directory goes last, so the lock outlives the use of the files.
    ~Files() {
        for (const int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
        if (dir >= 0) ::close(dir);  // and with it the lock
    }
};

namespace {
// Positions in Files::fds, in layout::kAppendedFiles's order.
constexpr int kEntriesFd = 0;
constexpr int kIndexFd = 1;
constexpr int kTreeFd = 2;
constexpr int kCheckpointsFd = 3;
}  // namespace

// Opening a log: each step reads or checks one thing; nothing is written
// until every check has passed (repair()).
struct FileStorage::Recovery {
    // One checkpoint as read. scanLines compares the size and root with the tree, messages name
    // the line, and the last note goes on to the storage.
    struct Kept {
        std::size_t line = 0;  ///< its line in `checkpoints`, from 1
        std::uint64_t size = 0;
        Hash root{};
        std::string note;
    };

    Recovery(Files& files, std::string& errorOut) : f(files), error(errorOut) {}

    // Belongs to open() and must outlive this object.
    Files& f;
    std::string& error;
    // One sentence for each thing repair() changed; open() joins them into its notice.
    std::vector<std::string> notices;

    // readCheckpoints
    std::vector<Kept> kept;
    std::uint64_t checkpointsWhole = 0;  ///< bytes of `checkpoints` in whole lines
    std::uint64_t checkpointsSize = 0;

    // scanLines
    std::uint64_t lines = 0;
    // Newlines included, so this is both the length `entries` is cut to and the offset at which
    // the next append begins.
    std::uint64_t linesBytes = 0;
    // This and the next two are the sizes found before any change, which repair() compares with
    // what agreed.
    std::uint64_t entriesSize = 0;
    std::uint64_t indexSize = 0;
    std::uint64_t treeSize = 0;
    std::uint64_t indexAgrees = 0;  ///< records at the index's start that agree with the lines
    std::uint64_t treeAgrees = 0;   ///< hashes at the tree's start that agree
    // Kept in memory until repair(), so that a log refused halfway through the scan is left
    // untouched.
    std::string indexRest;          ///< records from indexAgrees on, made from the lines
    std::string treeRest;           ///< hashes from treeAgrees on
    std::unordered_map<std::uint64_t, std::uint64_t> newestByKey;

    OpenFailure failure = OpenFailure::kNone;

    // The content is refused: nothing is changed, the operator looks.
    bool fail(const std::string& why) {
        error = why;
        failure = OpenFailure::kRefused;
        return false;
    }
    // A file cannot be read or written.
    bool ioFail(const std::string& why) {
        error = why;
        failure = OpenFailure::kUnreadable;
        return false;
    }

    // Every whole checkpoint line parses, its size is its note's, sizes never
    // shrink, and the newest carries the directory's key for its origin. A
    // cut last line is left for repair().
    bool readCheckpoints() {
        const int fd = f.fds[kCheckpointsFd];
        FileId id;
        if (!idOf(fd, id, &checkpointsSize)) return ioFail(lastError("cannot read " + f.directory + "/checkpoints"));
        SequentialReader reader(fd);
        std::string line;
        std::string rest;
        bool failed = false;
        std::size_t number = 0;
        while (reader.line(line, rest, failed)) {
            ++number;
            Kept cp;
            cp.line = number;
            Checkpoint parsed;
            std::string why;
            // The size stands twice, in the line and in the note it carries, and the two must
            // agree.
            if (!layout::parseCheckpointLine(line, cp.size, cp.note) ||
                !checkpointOfNote(cp.note, parsed, why) || parsed.size != cp.size) {
                return fail("checkpoint line " + std::to_string(number) + " of " + f.directory +
                            "/checkpoints cannot be read; " + checkWith(f.directory));
            }
            // Equal sizes pass. scanLines depends on this order, as it walks `kept` with one
            // cursor that does not go back.
            if (!kept.empty() && cp.size < kept.back().size) {
                return fail("checkpoint line " + std::to_string(number) + " of " + f.directory +
                            " covers fewer entries than the one before it; " + checkWith(f.directory));
            }
            cp.root = parsed.root;
            // Counting the newline too makes this the offset at which a cut last line would begin.
            checkpointsWhole += line.size() + 1;
            kept.push_back(std::move(cp));
        }
        if (failed) return ioFail(lastError("cannot read " + f.directory + "/checkpoints"));
        if (!kept.empty()) {
            Checkpoint verified;
            std::string why;
            // Key and origin are checked on the newest checkpoint alone. The older ones are held
            // to the entries by their roots, in scanLines.
            if (!verifyCheckpoint(kept.back().note, f.identity.key, f.identity.origin, verified, why)) {
                return fail("the newest checkpoint of " + f.directory + " (line " +
                            std::to_string(kept.back().line) +
                            ") is not one of this log's key and origin: " + why + "; " +
                            checkWith(f.directory));
            }
        }
        return true;
    }

    // Every whole line is an entry; the tree the lines give matches every
    // kept checkpoint; the index and the tree files are compared with what
    // the lines give, and what disagrees is made again (kept for repair()).
    bool scanLines() {
        FileId id;
        if (!idOf(f.fds[kEntriesFd], id, &entriesSize) || !idOf(f.fds[kIndexFd], id, &indexSize) ||
            !idOf(f.fds[kTreeFd], id, &treeSize)) {
            return ioFail(lastError("cannot inspect the files of the log " + f.directory));
        }
        // About as many entries as the lines' bytes allow.
        newestByKey.reserve(static_cast<std::size_t>(indexSize / kIndexRecord + 16));
        // The three files are read side by side in one pass: for each line one index record and as
        // many hashes as the line completes. None of them has to be in memory whole.
        SequentialReader entries(f.fds[kEntriesFd]);
        SequentialReader index(f.fds[kIndexFd]);
        SequentialReader tree(f.fds[kTreeFd]);
        // Once false, these two stay false. From the first disagreement on, each record or hash
        // goes to the rest text without looking at the file, because repair() cuts the file at
        // that point and writes everything after it.
        bool indexGood = true;
        bool treeGood = true;
        CompactRange range;
        std::size_t nextKept = 0;
        std::string line;
        std::string rest;
        bool failed = false;
        std::vector<Hash> completed;
        std::string record;
        // Called at each tree size from 0 up. Several checkpoints may cover the same number of
        // entries, hence the loop; one with a larger size waits for a later call.
        const auto checkKept = [&]() {
            for (; nextKept < kept.size() && kept[nextKept].size == range.size(); ++nextKept) {
                if (kept[nextKept].root != range.root()) {
                    return fail("checkpoint line " + std::to_string(kept[nextKept].line) + " of " +
                                f.directory + " does not match the tree of its " +
                                std::to_string(range.size()) +
                                " entries: the entries were changed after it was signed; " +
                                checkWith(f.directory));
                }
            }
            return true;
        };
        // Before the first line, for checkpoints that cover no entries.
        if (!checkKept()) return false;
        while (entries.line(line, rest, failed)) {
            Entry entry;
            std::string why;
            // When the length test refuses the line, `why` stays empty and the message leaves out
            // the bracket.
            if (line.size() > kMaxEntryLength || !parseEntry(line, entry, why)) {
                return fail("entry " + std::to_string(lines) + " of " + f.directory +
                            "/entries (at byte " + std::to_string(linesBytes) +
                            ") is not a log entry" + (why.empty() ? "" : " (" + why + ")") +
                            "; the entries are the log's record and are not changed; " +
                            checkWith(f.directory));
            }
            // Now the offset just past this line's newline, which is also what its index record
            // holds: lines of 300 and 310 bytes give 301 and 612.
            linesBytes += line.size() + 1;
            // `lines` has not been raised yet, so it is this entry's index, counted from 0. A
            // later entry with the same key replaces an earlier one.
            newestByKey[lookupKey(entry.dataSha256, entry.spid, entry.keyId)] = lines;
            // Index record.
            record.clear();
            layout::putLe64(record, linesBytes);
            if (indexGood) {
                unsigned char stored[kIndexRecord];
                const long long n = index.read(stored, sizeof stored);
                if (n < 0) return ioFail(lastError("cannot read " + f.directory + "/entries.index"));
                // A short read, from an index that ends early or in a torn record, is a
                // disagreement to be repaired and not a read error.
                indexGood = n == static_cast<long long>(sizeof stored) &&
                            std::memcmp(stored, record.data(), sizeof stored) == 0;
                if (indexGood) ++indexAgrees;
            }
            if (!indexGood) indexRest += record;
            // Hashes.
            completed.clear();
            // One entry can complete more than one hash. They must stand in `tree` in the order
            // given here.
            range.append(leafHash(line), &completed);
            for (const Hash& hash : completed) {
                if (treeGood) {
                    Hash stored{};
                    const long long n = tree.read(stored.data(), stored.size());
                    if (n < 0) return ioFail(lastError("cannot read " + f.directory + "/tree"));
                    treeGood = n == static_cast<long long>(stored.size()) && stored == hash;
                    if (treeGood) ++treeAgrees;
                }
                if (!treeGood) treeRest.append(reinterpret_cast<const char*>(hash.data()), hash.size());
            }
            ++lines;
            // Only after the count has gone up, since a checkpoint of size n speaks of the tree of
            // n entries.
            if (!checkKept()) return false;
        }
        if (failed) return ioFail(lastError("cannot read " + f.directory + "/entries"));
        // Such a log is refused and not repaired: with a checkpoint over 100 entries and 98 whole
        // lines, nothing in the directory could give back the missing two.
        if (!kept.empty() && kept.back().size > lines) {
            return fail(f.directory + " holds " + std::to_string(lines) +
                        " entries, but its checkpoint line " + std::to_string(kept.back().line) +
                        " covers " + std::to_string(kept.back().size) +
                        ": entries that a checkpoint covered are gone (a rolled-back or cut "
                        "log); " + checkWith(f.directory));
        }
        return true;
    }

    // The only writes of an open: the unterminated last line dropped, the
    // index and tree made again where they disagree, a cut checkpoint line
    // dropped, each synced and said.
    bool repair() {
        const std::string& dir = f.directory;
        // More bytes than the whole lines take up means that the last line has no newline.
        // append() reports success only after whole lines were synced, so this remainder belongs
        // to no finished append.
        if (entriesSize > linesBytes) {
            if (::ftruncate(f.fds[kEntriesFd], static_cast<off_t>(linesBytes)) != 0 ||
                ::fdatasync(f.fds[kEntriesFd]) != 0) {
                return ioFail(lastError("cannot drop the unfinished last line of " + dir + "/entries"));
            }
            notices.push_back(dir + "/entries ended in " + std::to_string(entriesSize - linesBytes) +
                              " bytes of an unfinished line, never acknowledged; removed");
        }
        const auto remake = [&](int fd, const char* name, std::uint64_t agrees, std::size_t unit,
                                std::uint64_t fileSize, const std::string& rest,
                                const char* what, const char* whats) {
            // With units of 32 bytes of which 10 agree, the first 320 bytes stay. The file is cut
            // there and `rest` is written behind them.
            const std::uint64_t keep = agrees * unit;
            if (rest.empty() && fileSize == keep) return true;
            if (::ftruncate(fd, static_cast<off_t>(keep)) != 0 || !writeAll(fd, rest) ||
                ::fdatasync(fd) != 0) {
                return ioFail(lastError("cannot make " + dir + "/" + name + " again"));
            }
            // Three cases follow. Bytes cut and units made: the file disagreed. Units made but
            // nothing cut: it was too short. Nothing made: it was only too long, so that 400 bytes
            // with 320 in agreement are reported as 80 past the entries.
            const std::uint64_t made = rest.size() / unit;
            if (fileSize > keep && made != 0) {
                notices.push_back(dir + "/" + name + " disagreed with the entries from " + what +
                                  " " + std::to_string(agrees) + " on: made again from them (" +
                                  std::to_string(made) + " " + whats + ")");
            } else if (made != 0) {
                notices.push_back(dir + "/" + name + " lacked the last " + std::to_string(made) +
                                  " " + whats + ": made from the entries");
            } else {
                notices.push_back(dir + "/" + name + " held " + std::to_string(fileSize - keep) +
                                  " bytes past the entries; removed");
            }
            return true;
        };
        // If the index fails, the tree is not touched. The next open compares both files with the
        // lines again, so a repair that stopped halfway is simply taken up there.
        if (!remake(f.fds[kIndexFd], layout::kIndex, indexAgrees, kIndexRecord, indexSize,
                    indexRest, "record", "records") ||
            !remake(f.fds[kTreeFd], layout::kTree, treeAgrees, kHashSize, treeSize, treeRest,
                    "hash", "hashes")) {
            return false;
        }
        if (checkpointsSize > checkpointsWhole) {
            if (::ftruncate(f.fds[kCheckpointsFd], static_cast<off_t>(checkpointsWhole)) != 0 ||
                ::fdatasync(f.fds[kCheckpointsFd]) != 0) {
                return ioFail(lastError("cannot drop the cut last line of " + dir + "/checkpoints"));
            }
            notices.push_back(dir + "/checkpoints ended in a cut line, never published; removed");
        }
        return true;
    }
};

FileStorage::FileStorage(std::unique_ptr<Files> files) : files_(std::move(files)) {}

// Defined here because unique_ptr must see the whole of Files to delete it. Destroying the storage
// closes the files and gives up the lock.
FileStorage::~FileStorage() = default;

const std::string& FileStorage::directory() const { return files_->directory; }

// The keys live in memory only: scanLines and append() fill the map through this function and
// findNewest asks through it. Its byte layout may change as long as all three go on using it.
std::uint64_t FileStorage::lookupKey(const Hash& dataSha256, std::uint32_t spid,
                                     std::uint32_t keyId) {
    // A cryptographic digest, so that nobody can pick a digest to look up
    // whose key is that of another entry (which would cost a fall-back read
    // of the entries).
    unsigned char input[32 + 8];
    std::memcpy(input, dataSha256.data(), dataSha256.size());
    // Behind the 32 digest bytes come spid and then keyId, four bytes each with the lowest first,
    // so a spid of 258 is written as 02 01 00 00.
    for (int i = 0; i < 4; ++i) {
        input[32 + i] = static_cast<unsigned char>(spid >> (8 * i));
        input[36 + i] = static_cast<unsigned char>(keyId >> (8 * i));
    }
    const Hash digest = sha256(input, sizeof input);
    // Eight of the digest's 32 bytes make the key. Two entries can therefore share one, which is
    // why findNewest compares the full fields.
    return layout::getLe64(digest.data());
}

// The lock is taken before anything is read, so that no other holder of it changes the files
// between a check and its use. A null return destroys `files`, which closes what was opened and
// frees the lock.
std::unique_ptr<FileStorage> FileStorage::open(const FileStorageOptions& options,
                                               std::string& error, std::string& notice,
                                               OpenFailure* failure) {
    notice.clear();
    OpenFailure ignored = OpenFailure::kNone;
    OpenFailure& why = failure != nullptr ? *failure : ignored;
    // Stands for each early return below that sets no other value.
    why = OpenFailure::kUnreadable;
    auto files = std::make_unique<Files>();
    Files& f = *files;
    f.directory = options.directory;
    f.group = options.group;
    f.identity = options.identity;
    f.dir = ::open(f.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (f.dir < 0) {
        if (errno == ENOENT) why = OpenFailure::kNotInitialised;
        error = errno == ENOENT ? "the log directory " + f.directory + " does not exist"
                                : lastError("cannot open the log directory " + f.directory);
        return nullptr;
    }
    if (!idOf(f.dir, f.dirId)) {
        error = lastError("cannot inspect the log directory " + f.directory);
        return nullptr;
    }
    if (!lockDirectory(f.dir, f.directory, f.group, error)) {
        // Covers every failure of lockDirectory, a lock file that cannot be written included.
        why = OpenFailure::kRefused;
        return nullptr;
    }
    // identity
    std::string text;
    bool missing = false;
    if (!readSmallFile(f.dir, layout::kIdentity, text, missing)) {
        if (!missing) {
            error = lastError("cannot read " + f.directory + "/" + layout::kIdentity);
            return nullptr;
        }
        // Changes the message only: a directory with one of the record files and an empty one are
        // both reported as not initialised.
        bool holdsLog = false;
        for (const char* name : {layout::kEntries, layout::kCheckpoints}) {
            struct stat st {};
            holdsLog = holdsLog || ::fstatat(f.dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        }
        why = OpenFailure::kNotInitialised;
        error = holdsLog ? f.directory + " holds a log whose identity (origin and key) is not "
                                         "recorded yet"
                         : f.directory + " is not an initialised log";
        return nullptr;
    }
    layout::Identity recorded;
    std::string reason;
    if (!layout::parseIdentity(text, recorded, reason)) {
        why = OpenFailure::kRefused;
        error = f.directory + "/" + layout::kIdentity + " cannot be read: " + reason;
        return nullptr;
    }
    // Compared before any of the log's files is opened, so a wrong configuration cannot set off a
    // repair.
    if (!layout::sameIdentity(recorded, f.identity)) {
        why = OpenFailure::kRefused;
        error = "the log " + f.directory + " is the log of origin " + recorded.origin + " and key " +
                formatVerifierKey(recorded.key) + ", not of origin " + f.identity.origin +
                " and key " + formatVerifierKey(f.identity.key) +
                " as configured: a log keeps its origin and key for life";
        return nullptr;
    }
    // The files: the records must be there (log-init made them); the
    // derived ones are made again when missing.
    const mode_t mode = f.group ? 0640 : 0600;
    for (std::size_t i = 0; i < layout::kAppendedFiles.size(); ++i) {
        const char* name = layout::kAppendedFiles[i];
        // Only the index and the tree may be created here. An empty `entries` made in place of a
        // lost one would pass for a new log.
        const bool derived = i == kIndexFd || i == kTreeFd;
        bool absent = false;
        // O_APPEND puts each write at the current end of the file. The cuts in repair() and
        // cutBack() rely on it, as they do not move a file position.
        f.fds[i] = openIn(f.dir, name, O_RDWR | O_APPEND | (derived ? O_CREAT : 0), mode, f.group,
                          f.directory, error, &absent);
        if (f.fds[i] < 0) {
            // Replaces the text openIn gave, which would not tell the operator that a record is
            // lost.
            if (absent) {
                why = OpenFailure::kRefused;
                error = f.directory + "/" + name +
                        " is missing: the log's record is gone; " + checkWith(f.directory);
            }
            return nullptr;
        }
        if (!idOf(f.fds[i], f.ids[i])) {
            error = lastError("cannot inspect " + f.directory + "/" + name);
            return nullptr;
        }
    }

    Recovery recovery(f, error);
    // The order is fixed: scanLines compares the entries with the checkpoints read first, and
    // repair() writes what the scan worked out. The first step that fails stops the rest.
    if (!recovery.readCheckpoints() || !recovery.scanLines() || !recovery.repair()) {
        why = recovery.failure;
        return nullptr;
    }

    // Moving the pointer leaves the Files object where it is, so the reference inside `recovery`
    // still holds.
    std::unique_ptr<FileStorage> storage(new FileStorage(std::move(files)));
    storage->size_.store(recovery.lines);
    // The size and this offset now describe the repaired files exactly. append() continues from
    // them and cutBack() returns to them.
    storage->entriesBytes_ = recovery.linesBytes;
    storage->newestByKey_ = std::move(recovery.newestByKey);
    if (!recovery.kept.empty()) {
        storage->latest_ = std::move(recovery.kept.back().note);
        storage->latestSize_ = recovery.kept.back().size;
    }
    for (const std::string& line : recovery.notices) {
        if (!notice.empty()) notice += "; ";
        notice += line;
    }
    why = OpenFailure::kNone;
    return storage;
}

// Asked before anything is written. The descriptors would go on writing into a file that was moved
// or deleted, where nobody who looks by name finds the entries. `which` lists positions in
// Files::fds, so each writer checks only the files it is about to use.
bool FileStorage::filesStillOurs(std::initializer_list<int> which, std::string& error) const {
    const Files& f = *files_;
    struct stat st {};
    // The path is looked up anew on each call. Asking the held descriptor would give the old
    // directory whatever had happened to the name.
    if (::stat(f.directory.c_str(), &st) != 0 || !(FileId{st.st_dev, st.st_ino} == f.dirId)) {
        error = "the log directory " + f.directory +
                " was moved, replaced or removed while this process held it; nothing more is "
                "written to it (restart on the log's real directory)";
        return false;
    }
    for (const int i : which) {
        const char* name = layout::kAppendedFiles[static_cast<std::size_t>(i)];
        // Looked up without following links, so a symbolic link put in a file's place does not
        // match, even one that leads to the same file.
        if (::fstatat(f.dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !(FileId{st.st_dev, st.st_ino} == f.ids[static_cast<std::size_t>(i)])) {
            error = "the log file " + f.directory + "/" + name +
                    " was replaced or removed while this process held it; nothing more is "
                    "written to it (restart on the log's real files)";
            return false;
        }
    }
    return true;
}

// The caller holds writeMutex_. The size and entriesBytes_ rise only at the end of a good append,
// so they give the lengths to return to: n records in the index and postOrderCount(n) hashes in
// the tree.
bool FileStorage::cutBack(std::string& error) {
    const Files& f = *files_;
    const std::uint64_t n = size();
    if (::ftruncate(f.fds[kEntriesFd], static_cast<off_t>(entriesBytes_)) != 0 ||
        ::ftruncate(f.fds[kIndexFd], static_cast<off_t>(n * kIndexRecord)) != 0 ||
        ::ftruncate(f.fds[kTreeFd], static_cast<off_t>(postOrderCount(n) * kHashSize)) != 0) {
        error = lastError("cannot cut back the log " + f.directory + " after a failed write");
        // The next append() or probe() tries again before doing anything else, since new lines
        // would otherwise be written behind the leftover bytes.
        dirty_ = true;
        return false;
    }
    dirty_ = false;
    return true;
}

// The batch is checked and laid out in memory first, then written, then made visible, so one bad
// line means that none of the batch is written. The lines come without newlines; these are added
// here.
bool FileStorage::append(std::uint64_t first, const std::vector<std::string>& lines,
                         const std::vector<Hash>& hashes, std::string& error) {
    const std::lock_guard<std::mutex> lock(writeMutex_);
    Files& f = *files_;
    const std::uint64_t n = size();
    // The hashes were worked out for a log of `first` entries and would not fit a tree of another
    // size.
    if (first != n) {
        error = "the log " + f.directory + " holds " + std::to_string(n) +
                " entries, not the " + std::to_string(first) + " this append extends";
        return false;
    }
    // This settles how many hashes there are. Their values are the caller's to get right, and the
    // next open compares them with the lines.
    if (hashes.size() != postOrderCount(n + lines.size()) - postOrderCount(n)) {
        error = "an append's hashes are not those its lines complete";
        return false;
    }
    if (!filesStillOurs({kEntriesFd, kIndexFd, kTreeFd}, error)) return false;
    if (dirty_ && !cutBack(error)) return false;
    std::string text;
    std::string index;
    std::vector<std::uint64_t> keys;
    keys.reserve(lines.size());
    // Runs on from the end of the stored lines: with 612 bytes stored, a line of 299 bytes gets
    // the record 912.
    std::uint64_t offset = entriesBytes_;
    for (const std::string& line : lines) {
        Entry entry;
        std::string why;
        // Applies the rule that scanLines applies at open, where a single line that does not parse
        // would have the whole log refused.
        if (!parseEntry(line, entry, why)) {
            error = "not a log entry: " + why;
            return false;
        }
        keys.push_back(lookupKey(entry.dataSha256, entry.spid, entry.keyId));
        text += line;
        text += '\n';
        offset += line.size() + 1;
        layout::putLe64(index, offset);
    }
    std::string tree;
    tree.reserve(hashes.size() * kHashSize);
    for (const Hash& hash : hashes) tree.append(reinterpret_cast<const char*>(hash.data()), hash.size());
    // The lines are what must be durable; the index and the tree are made
    // again from them at open wherever they were lost.
    if (!writeAll(f.fds[kEntriesFd], text) || ::fdatasync(f.fds[kEntriesFd]) != 0 ||
        !writeAll(f.fds[kIndexFd], index) || !writeAll(f.fds[kTreeFd], tree)) {
        // Put together before the cut below, whose system calls may change errno.
        error = lastError("cannot write the log " + f.directory);
        // Nothing of a failed append may count: cut it now, or before the next.
        std::string ignored;
        // The failed write is the reason worth reporting. If the cut fails as well, dirty_
        // remembers it.
        cutBack(ignored);
        return false;
    }
    {
        // Exclusive, but taken for the map update only and not during the writes, so lookups do
        // not wait for a disk sync. Where two lines of a batch share a key, the later index stays.
        const std::unique_lock<std::shared_mutex> lookups(lookupMutex_);
        for (std::size_t i = 0; i < keys.size(); ++i) newestByKey_[keys[i]] = n + i;
    }
    entriesBytes_ = offset;
    // Raised only after the files are written, because readHashes and readLines take their limit
    // from size() without holding writeMutex_. The release order keeps the writes above from
    // appearing later than the new size.
    size_.store(n + lines.size(), std::memory_order_release);
    return true;
}

// The hashes come back in the order asked for, repeated positions included. `out` is first filled
// with zero hashes, so its content means nothing after a false return.
bool FileStorage::readHashes(const std::vector<std::uint64_t>& positions, std::vector<Hash>& out,
                             std::string& error) const {
    out.assign(positions.size(), Hash{});
    // Taken once, so an append that runs meanwhile does not move the limit between two positions.
    const std::uint64_t stored = postOrderCount(size());
    std::vector<std::size_t> order(positions.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (positions[i] >= stored) {
            error = "hash " + std::to_string(positions[i]) + " is beyond the log's tree";
            return false;
        }
        order[i] = i;
    }
    // Sorts places in the request and not the positions themselves, so that each hash can be put
    // where it was asked for.
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return positions[a] < positions[b]; });
    // Runs of neighbouring positions are read with one pread each.
    std::vector<Hash> run;
    // Asked for 7, 3, 4, 3, the sorted positions are 3, 3, 4, 7. A step of 0 or 1 continues a run,
    // so the first three are one run: two hashes are read from position 3 and fill places 1, 3 and
    // 2. Position 7 is a run of its own for place 0.
    for (std::size_t begin = 0; begin < order.size();) {
        std::size_t end = begin + 1;
        while (end < order.size() && positions[order[end]] <= positions[order[end - 1]] + 1) ++end;
        const std::uint64_t from = positions[order[begin]];
        const std::uint64_t to = positions[order[end - 1]];
        run.resize(static_cast<std::size_t>(to - from + 1));
        // Read straight into the vector, which works because a Hash is kHashSize bytes with
        // nothing between one and the next.
        if (!preadAll(files_->fds[kTreeFd], run.data(), run.size() * kHashSize, from * kHashSize)) {
            error = "cannot read the tree of the log " + files_->directory;
            return false;
        }
        for (std::size_t i = begin; i < end; ++i) {
            out[order[i]] = run[static_cast<std::size_t>(positions[order[i]] - from)];
        }
        begin = end;
    }
    return true;
}

// The end of one entry is the start of the next, so the start of entry i is found under i - 1.
bool FileStorage::lineEnd(std::uint64_t index, std::uint64_t& end) const {
    unsigned char record[kIndexRecord];
    if (!preadAll(files_->fds[kIndexFd], record, sizeof record, index * kIndexRecord)) return false;
    end = layout::getLe64(record);
    return true;
}

// Where the log ends first, fewer than `count` lines come back without an error, and a start equal
// to the log's size gives none. After a failure `out` may hold the lines cut so far.
bool FileStorage::readLines(std::uint64_t start, std::uint64_t count,
                            std::vector<std::string>& out, std::string& error) const {
    out.clear();
    const std::uint64_t n = size();
    if (start > n) {
        error = "beyond the log";
        return false;
    }
    // The subtraction cannot wrap, as start was just found to be at most n.
    count = std::min(count, n - start);
    if (count == 0) return true;
    std::string records(static_cast<std::size_t>(count * kIndexRecord), '\0');
    std::uint64_t begin = 0;
    // Entry 0 has no record before it and starts at byte 0.
    if ((start > 0 && !lineEnd(start - 1, begin)) ||
        !preadAll(files_->fds[kIndexFd], records.data(), records.size(), start * kIndexRecord)) {
        error = "cannot read the log's index";
        return false;
    }
    const auto* ends = reinterpret_cast<const unsigned char*>(records.data());
    // With records 301, 612 and 912, a start of 1 and a count of 2 give a begin of 301 and a
    // finish of 912, so 611 bytes of `entries` are read together.
    const std::uint64_t finish = layout::getLe64(ends + (count - 1) * kIndexRecord);
    // Tested before the buffer is made, so that a bad record cannot ask for an enormous one. The +
    // 1 is the newline of each line.
    if (finish < begin || finish - begin > count * (kMaxEntryLength + 1)) {
        error = "the log's index is damaged";
        return false;
    }
    std::string bytes(static_cast<std::size_t>(finish - begin), '\0');
    if (!preadAll(files_->fds[kEntriesFd], bytes.data(), bytes.size(), begin)) {
        error = "cannot read the log's entries";
        return false;
    }
    std::uint64_t at = begin;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t lineEndAt = layout::getLe64(ends + i * kIndexRecord);
        // Each end must lie past the one before, or the length taken below would wrap; it must lie
        // within the bytes read; and it must follow a newline.
        if (lineEndAt <= at || lineEndAt > finish ||
            bytes[static_cast<std::size_t>(lineEndAt - 1 - begin)] != '\n') {
            error = "the log's index is damaged";
            return false;
        }
        // Leaves the newline out: from 301 to 612 the line has 310 characters.
        out.push_back(bytes.substr(static_cast<std::size_t>(at - begin),
                                   static_cast<std::size_t>(lineEndAt - at - 1)));
        at = lineEndAt;
    }
    return true;
}

// True with an empty `index` is the answer that the log has no such entry, not a failure.
bool FileStorage::findNewest(const Hash& dataSha256, std::uint32_t spid, std::uint32_t keyId,
                             std::optional<std::uint64_t>& index, std::string& error) const {
    index.reset();
    const std::uint64_t key = lookupKey(dataSha256, spid, keyId);
    std::optional<std::uint64_t> candidate;
    {
        // Given up before any file is read, so a slow read does not hold up an append.
        const std::shared_lock<std::shared_mutex> lookups(lookupMutex_);
        const auto it = newestByKey_.find(key);
        if (it != newestByKey_.end()) candidate = it->second;
    }
    // The map gets the key of each entry at open or at append, so a key it lacks settles the
    // matter without a read.
    if (!candidate) return true;
    // The map's key is only part of a digest, so the fields of the stored line decide.
    const auto matches = [&](const std::string& line) {
        Entry entry;
        std::string why;
        return parseEntry(line, entry, why) && entry.dataSha256 == dataSha256 &&
               entry.spid == spid && entry.keyId == keyId;
    };
    std::vector<std::string> lines;
    if (!readLines(*candidate, 1, lines, error) || lines.size() != 1) return false;
    if (matches(lines.front())) {
        index = candidate;
        return true;
    }
    // Another entry's key is the same 64 bits (about one log in 2^64/n^2):
    // the entries before it are read, newest first.
    constexpr std::uint64_t kChunk = 1024;
    // The map keeps the newest index for a key, so a wanted entry hidden behind another can only
    // be older. From 2500 the chunks are 1476 to 2499, 452 to 1475 and 0 to 451; each is searched
    // from its end, so the first match is the newest.
    for (std::uint64_t end = *candidate; end > 0;) {
        const std::uint64_t start = end > kChunk ? end - kChunk : 0;
        if (!readLines(start, end - start, lines, error)) return false;
        // The counter is tested before it is lowered, so this unsigned loop visits 0 and then
        // stops.
        for (std::uint64_t i = lines.size(); i-- > 0;) {
            if (matches(lines[i])) {
                index = start + i;
                return true;
            }
        }
        end = start;
    }
    return true;
}

// `checkpoint` must be what `note` says. The size of the one and the text of the other go into one
// line, and readCheckpoints refuses a line in which they differ. It takes checkpointMutex_ and not
// writeMutex_, so it can run beside an append.
bool FileStorage::keepCheckpoint(const std::string& note, const Checkpoint& checkpoint,
                                 std::string& error) {
    const std::lock_guard<std::mutex> lock(checkpointMutex_);
    Files& f = *files_;
    // The same bounds open() insists on: sizes do not shrink, and no checkpoint covers entries
    // that are not there. A line that broke either would have the log refused next time. An equal
    // size is accepted.
    if (checkpoint.size < latestSize_ || checkpoint.size > size()) {
        error = "a checkpoint of " + std::to_string(checkpoint.size) +
                " entries does not extend the kept one of " + std::to_string(latestSize_) +
                " within the log's " + std::to_string(size()) + " entries";
        return false;
    }
    if (!filesStillOurs({kCheckpointsFd}, error)) return false;
    const int fd = f.fds[kCheckpointsFd];
    struct stat st {};
    // The length to go back to if the write fails partway. When it cannot be learned, nothing is
    // written.
    const off_t before = ::fstat(fd, &st) == 0 ? st.st_size : -1;
    if (before < 0 || !writeAll(fd, layout::checkpointLine(checkpoint.size, note)) ||
        ::fdatasync(fd) != 0) {
        error = lastError("cannot write the checkpoints of the log " + f.directory);
        if (before >= 0 && ::ftruncate(fd, before) != 0) {
            // The next open drops a cut line; a whole one is a checkpoint
            // nobody was given, and still true.
        }
        return false;
    }
    // Set only after the sync, so latestCheckpoint() does not give out a note that a crash could
    // still take back.
    latest_ = note;
    latestSize_ = checkpoint.size;
    return true;
}

std::string FileStorage::latestCheckpoint() const {
    // The copy is made under the lock, so a caller does not see a note that is being replaced.
    const std::lock_guard<std::mutex> lock(checkpointMutex_);
    return latest_;
}

// Tries what an append needs without adding an entry: the files in place, leftovers cut, some room
// and a working sync. It holds writeMutex_ because it may cut the files back.
bool FileStorage::probe(std::string& error) {
    const std::lock_guard<std::mutex> lock(writeMutex_);
    const Files& f = *files_;
    if (!filesStillOurs({kEntriesFd, kIndexFd, kTreeFd, kCheckpointsFd}, error)) return false;
    if (dirty_ && !cutBack(error)) return false;
    // Room for a batch's lines and records, without writing any: blocks
    // past the end are allocated and the file's size stays.
    for (const int i : {kEntriesFd, kIndexFd, kTreeFd}) {
        const int fd = f.fds[static_cast<std::size_t>(i)];
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            error = lastError("cannot inspect the log " + f.directory);
            return false;
        }
        // Asks for 64 KiB from the present end. A filesystem that cannot allocate ahead
        // (EOPNOTSUPP or ENOSYS) still passes. The size has to stay, because open() takes bytes
        // behind the last whole line for an unfinished one.
        if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, 64 * 1024) != 0 &&
            errno != EOPNOTSUPP && errno != ENOSYS) {
            error = lastError("cannot write the log " + f.directory);
            return false;
        }
    }
    // Some write errors show only at a sync, and this brings them out before an append depends on
    // it.
    if (::fdatasync(f.fds[kEntriesFd]) != 0) {
        error = lastError("cannot sync the log " + f.directory);
        return false;
    }
    return true;
}

// Takes the same lock as open(), so it is refused while another process holds the log. It either
// starts a new log or gives an identity to one that has none.
bool initLogDirectory(const std::string& directory, std::optional<gid_t> group,
                      const layout::Identity& identity, std::string& report, std::string& error) {
    report.clear();
    // Checked before mkdir, so a bad origin leaves no directory behind.
    if (!validKeyName(identity.origin)) {
        error = "the origin is not printable ASCII without spaces and '+'";
        return false;
    }
    // A group may enter and list the directory but not create files in it.
    const mode_t dirMode = group ? 0750 : 0700;
    if (::mkdir(directory.c_str(), dirMode) == 0) {
        // The umask cuts mkdir's mode, hence the chmod. A directory that was already there keeps
        // its own mode and group.
        if ((group && ::chown(directory.c_str(), static_cast<uid_t>(-1), *group) != 0) ||
            ::chmod(directory.c_str(), dirMode) != 0) {
            error = lastError("cannot set the mode of " + directory);
            return false;
        }
    } else if (errno != EEXIST) {
        error = lastError("cannot create the log directory " + directory);
        return false;
    }
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dir < 0) {
        error = lastError("cannot open the log directory " + directory);
        return false;
    }
    // Closes the directory, and so frees the lock, on every return from here on.
    struct DirCloser {
        int fd;
        ~DirCloser() { ::close(fd); }
    } closer{dir};
    if (!lockDirectory(dir, directory, group, error)) return false;
    std::string text;
    bool missing = false;
    if (readSmallFile(dir, layout::kIdentity, text, missing)) {
        layout::Identity recorded;
        std::string why;
        error = directory + " is already a log" +
                (layout::parseIdentity(text, recorded, why)
                     ? " (origin " + recorded.origin + ", key " + formatVerifierKey(recorded.key) + ")"
                     : std::string()) +
                "; its identity is never changed";
        return false;
    }
    // An identity may be there although it could not be read, so nothing is written over it.
    if (!missing) {
        error = lastError("cannot read " + directory + "/" + layout::kIdentity);
        return false;
    }
    // What is there besides the lock: nothing (a new log), or a log without
    // an identity (adopted once it checks), or something else (refused).
    bool holdsLog = false;
    bool holdsOther = false;
    {
        // closedir closes the descriptor it was given, so the listing gets a duplicate. The lock
        // belongs to the open directory that both share and stays for as long as `dir` is open.
        DIR* listing = ::fdopendir(::dup(dir));
        if (listing == nullptr) {
            error = lastError("cannot list " + directory);
            return false;
        }
        while (const dirent* item = ::readdir(listing)) {
            const std::string name = item->d_name;
            // The lock file is there in every case by now, as lockDirectory has just written it.
            if (name == "." || name == ".." || name == layout::kLock) continue;
            bool known = false;
            for (const char* file : layout::kAppendedFiles) known = known || name == file;
            (known ? holdsLog : holdsOther) = true;
        }
        ::closedir(listing);
    }
    // Refused even if a log's files are there as well.
    if (holdsOther) {
        error = directory + " holds files that are not a log's; give log-init a new or empty directory";
        return false;
    }
    const mode_t mode = group ? 0640 : 0600;
    if (holdsLog) {
        std::string verifyReport;
        // open() holds a log to its recorded key and origin from then on, so what is already there
        // must check against them first. Zero is success.
        if (verifyLogDirectory(directory, &identity.key, identity.origin, verifyReport) != 0) {
            error = "the log in " + directory + " does not check with that key and origin: " +
                    verifyReport;
            while (!error.empty() && error.back() == '\n') error.pop_back();
            return false;
        }
        report = "recorded the identity of the existing log: " + verifyReport;
    } else {
        report = "made a new, empty log";
    }
    // Files with content are opened and synced as they are, and absent ones are made empty. A log
    // taken over without its index or tree gets empty ones, which the next open fills from the
    // entries.
    for (const char* name : layout::kAppendedFiles) {
        const int fd = openIn(dir, name, O_RDWR | O_APPEND | O_CREAT, mode, group, directory, error);
        if (fd < 0) return false;
        const bool synced = ::fsync(fd) == 0;
        ::close(fd);
        if (!synced) {
            error = lastError("cannot sync " + directory + "/" + name);
            return false;
        }
    }
    // The identity last: a directory that has it is a whole log.
    const std::string temporary = std::string(layout::kIdentity) + ".new";
    ::unlinkat(dir, temporary.c_str(), 0);
    // O_EXCL makes certain that this file is new, so no older text can be left behind the
    // identity.
    const int fd = openIn(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode, group,
                          directory, error);
    if (fd < 0) return false;
    // Synced before the rename, as a crash could otherwise leave the final name on a file without
    // its content.
    const bool written = writeAll(fd, layout::formatIdentity(identity)) && ::fsync(fd) == 0;
    ::close(fd);
    // The rename puts the complete text under its name in one step. Syncing the directory then
    // makes that name last through a crash, along with the names of the files made above.
    if (!written || ::renameat(dir, temporary.c_str(), dir, layout::kIdentity) != 0 ||
        ::fsync(dir) != 0) {
        error = lastError("cannot write " + directory + "/" + layout::kIdentity);
        ::unlinkat(dir, temporary.c_str(), 0);
        return false;
    }
    report = directory + ": " + report + " (origin " + identity.origin + ", key " +
             formatVerifierKey(identity.key) + ")";
    while (!report.empty() && report.back() == '\n') report.pop_back();
    return true;
}

}  // namespace quv::tlog
