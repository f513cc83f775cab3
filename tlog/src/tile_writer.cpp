/*
 * Publishes a log's tree as a folder of tile files plus a checkpoint file. writeTiles first holds
 * the given checkpoint against the store, then the folder's present checkpoint, and only then
 * writes tiles. Folders does the file work: it keeps one descriptor per folder, replaces files by
 * rename and remembers which folders need a sync. The checkpoint goes last, after the tiles are
 * synced, so a reader who sees it can find every tile it needs.
 */
#include "quv/tlog/tile_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "quv/fd_write.h"
#include "quv/tlog/checkpoint.h"
#include "quv/tlog/tiles.h"

namespace quv::tlog {

namespace {
// Named apart from the storage's helpers, which share a unity batch with these.
namespace publishing {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kFolderMode = 0755;
constexpr const char* kCheckpointName = "checkpoint";

// Sole owner of a descriptor, with -1 for none. It can be moved but not copied, since two owners
// would close the same number twice.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The source is set to -1, or its destructor would close the descriptor that now belongs here.
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    /// Closes now; false when close reports an error.
    bool close() {
        const int fd = fd_;
        // Forgotten before the close, so the destructor does not try again even when close reports
        // an error; by then the number may belong to another file.
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_ = -1;
};

// Reads errno, so it must be called before any other system call can overwrite it.
std::string lastError(const std::string& what) { return what + ": " + std::strerror(errno); }

// The published folder and the folders under it, each opened once without
// following symbolic links, and those whose entries changed (to be synced).
class Folders {
public:
    explicit Folders(std::string directory) : directory_(std::move(directory)) {}

    // Must succeed before any other method is used: they look up the root under the empty name.
    // Only the last part of the path is made, so its parent has to exist.
    bool openRoot(std::string& error) {
        bool made = false;
        if (::mkdir(directory_.c_str(), kFolderMode) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            error = lastError("cannot make the folder " + directory_);
            return false;
        }
        Fd root(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (!root) {
            error = lastError("cannot open the folder " + directory_);
            return false;
        }
        // mkdir's mode is cut by the umask, so it is set again. A folder that was already there
        // keeps its own mode.
        if (made && ::fchmod(root.get(), kFolderMode) != 0) {
            error = lastError("cannot set the mode of " + directory_);
            return false;
        }
        if (made) {
            // The new folder's name is in its parent: synced now, before
            // anything in it counts.
            std::string parent = directory_;
            while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
            const std::size_t slash = parent.rfind('/');
            // "a/b" gives "a", "/tiles" gives "/", and a bare "tiles" gives ".", the working
            // directory. Trailing slashes had to go first, or "a/b/" would give itself.
            parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
            Fd above(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!above || ::fsync(above.get()) != 0) {
                error = lastError("cannot sync the folder " + parent);
                return false;
            }
        }
        open_.emplace(std::string(), std::move(root));
        return true;
    }

    /// The folder `relative` ("" is the root, else "a/b"), made when missing.
    int folder(const std::string& relative, std::string& error) {
        // The recursion ends here: "a/b" asks for "a", which asks for "", and openRoot has put
        // that in the map. The descriptor returned still belongs to open_, so callers must not
        // close it.
        const auto found = open_.find(relative);
        if (found != open_.end()) return found->second.get();
        const std::size_t slash = relative.rfind('/');
        const std::string parentPath =
            slash == std::string::npos ? std::string() : relative.substr(0, slash);
        const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
        const int parent = folder(parentPath, error);
        if (parent < 0) return -1;
        bool made = false;
        if (::mkdirat(parent, name.c_str(), kFolderMode) == 0) {
            made = true;
            // The new name is an entry of the parent, so it is the parent that needs the sync.
            changed_.insert(parentPath);
        } else if (errno != EEXIST) {
            // EEXIST is no error, as the folder may come from an earlier run. If the name is
            // something other than a folder, O_DIRECTORY makes the openat below fail.
            error = lastError("cannot make the folder " + path(relative));
            return -1;
        }
        Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd) {
            error = lastError("cannot open the folder " + path(relative));
            return -1;
        }
        if (made && ::fchmod(fd.get(), kFolderMode) != 0) {
            error = lastError("cannot set the mode of " + path(relative));
            return -1;
        }
        const int result = fd.get();
        open_.emplace(relative, std::move(fd));
        return result;
    }

    /// The root folder's file `name` (small: at most `limit` bytes); `missing`
    /// when there is none.
    bool readRootFile(const char* name, std::size_t limit, std::string& out, bool& missing,
                      std::string& error) const {
        missing = false;
        Fd fd(::openat(open_.at(std::string()).get(), name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd) {
            missing = errno == ENOENT;
            if (!missing) error = lastError("cannot read " + path(name));
            // A missing file is a success with `missing` set and `out` untouched; any other
            // failure to open returns false.
            return missing;
        }
        out.clear();
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = lastError("cannot read " + path(name));
                return false;
            }
            if (n == 0) return true;
            out.append(buffer, static_cast<std::size_t>(n));
            // Checked after each chunk, so a huge file is given up at most one buffer past the
            // limit instead of being read whole.
            if (out.size() > limit) {
                error = path(name) + " is longer than a checkpoint";
                return false;
            }
        }
    }

    /// Whether `name` is a file in that folder; an error for anything else there.
    bool hasFile(int folder, const std::string& relative, const std::string& name, bool& present,
                 std::string& error) const {
        struct stat st {};
        // The link itself is examined, not its target, so a symbolic link is reported below as not
        // a regular file.
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                error = lastError("cannot read " + path(join(relative, name)));
                return false;
            }
            present = false;
            return true;
        }
        if (!S_ISREG(st.st_mode)) {
            error = path(join(relative, name)) + " is there and is not a regular file";
            return false;
        }
        present = true;
        return true;
    }

    /// Writes `bytes` as `name` in the folder `relative`: a temporary file
    /// there, synced, then renamed over the name.
    bool replace(const std::string& relative, const std::string& name, const std::string& bytes,
                 std::string& error) {
        const int dir = folder(relative, error);
        if (dir < 0) return false;
        static std::atomic<unsigned long> serial{0};
        // The process ID and the serial keep writers apart, as in ".checkpoint.42.0.tmp". With
        // O_EXCL a name that is already there is an error, never overwritten.
        const std::string temporary = "." + name + "." + std::to_string(::getpid()) + "." +
                                      std::to_string(serial.fetch_add(1)) + ".tmp";
        Fd fd(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                       kFileMode));
        if (!fd) {
            error = lastError("cannot create " + path(join(relative, temporary)));
            return false;
        }
        // The chain stops at the first failure, so the rename happens only once the bytes are
        // written, synced and closed. Readers see the old file or the complete new one, never a
        // part. The mode is set by fchmod because the umask also applies to openat.
        const bool written = ::fchmod(fd.get(), kFileMode) == 0 &&
                             quv::writeAll(fd.get(), bytes.data(), bytes.size()) &&
                             ::fsync(fd.get()) == 0 && fd.close() &&
                             ::renameat(dir, temporary.c_str(), dir, name.c_str()) == 0;
        if (!written) {
            // The message is built before the unlink, which could change errno.
            error = lastError("cannot write " + path(join(relative, name)));
            ::unlinkat(dir, temporary.c_str(), 0);
            return false;
        }
        // The rename itself lasts through a crash only once the folder is synced, which
        // syncChanged does later for many files at once.
        changed_.insert(relative);
        return true;
    }

    /// Syncs every folder whose entries changed since the last call.
    bool syncChanged(std::string& error) {
        // Each name in changed_ was opened by folder() or openRoot, so at() finds it. After a
        // failure the set stays as it is, and a later call syncs those folders again.
        for (const std::string& relative : changed_) {
            if (::fsync(open_.at(relative).get()) != 0) {
                error = lastError("cannot sync the folder " + path(relative));
                return false;
            }
        }
        changed_.clear();
        return true;
    }

    std::string path(const std::string& relative) const {
        return relative.empty() ? directory_ : directory_ + "/" + relative;
    }

private:
    static std::string join(const std::string& relative, const std::string& name) {
        return relative.empty() ? name : relative + "/" + name;
    }

    std::string directory_;
    std::map<std::string, Fd> open_;
    std::set<std::string> changed_;
};

}  // namespace publishing
}  // namespace

// The checkpoint may be older than the store: its root is computed at the checkpoint's own size.
// Nothing on disk is touched until that root matches.
bool writeTiles(const Store& store, const std::string& checkpointNote, const std::string& directory,
                std::string& error) {
    Checkpoint checkpoint;
    std::string why;
    if (!checkpointOfNote(checkpointNote, checkpoint, why)) {
        error = "not a checkpoint: " + why;
        return false;
    }
    Hash root{};
    // The size is compared first, so rootHash is asked only about a tree that the store holds.
    if (checkpoint.size > store.size() || !rootHash(store, checkpoint.size, root)) {
        error = "the checkpoint's tree of " + std::to_string(checkpoint.size) +
                " entries is not in the log of " + std::to_string(store.size());
        return false;
    }
    if (root != checkpoint.root) {
        error = "the checkpoint's root is not the log's at size " + std::to_string(checkpoint.size);
        return false;
    }
    // Made only now, so a checkpoint that does not belong to this log leaves no folder behind.
    publishing::Folders folders(directory);
    if (!folders.openRoot(error)) return false;
    // The full tiles there are taken as they are only when the folder is
    // this log's: its checkpoint (when it has one) must be one of this log's
    // trees, and not a larger one than this (readers never see the tree shrink).
    std::string published;
    bool missing = false;
    if (!folders.readRootFile(publishing::kCheckpointName, kMaxNoteLength, published, missing,
                              error)) {
        return false;
    }
    if (!missing) {
        const std::string where = folders.path(publishing::kCheckpointName);
        Checkpoint kept;
        Hash keptRoot{};
        if (!checkpointOfNote(published, kept, why)) {
            error = where + " is not a checkpoint: " + why;
            return false;
        }
        // The published root must equal the one this store computes at that size; a matching
        // origin alone would not prove that the tiles there are its own. The size test again comes
        // before rootHash.
        if (kept.origin != checkpoint.origin || kept.size > store.size() ||
            !rootHash(store, kept.size, keptRoot) || keptRoot != kept.root) {
            error = directory + " publishes another log (" + where + " is not a tree of this log)";
            return false;
        }
        // An equal size is let through: partial tiles and the checkpoint are then simply written
        // again.
        if (kept.size > checkpoint.size) {
            error = directory + " already publishes the larger tree of " +
                    std::to_string(kept.size) + " entries";
            return false;
        }
    }
    // If a run stops partway, the old checkpoint still stands and the full tiles already written
    // are kept by the next run.
    for (const TileId& id : tilesForSize(checkpoint.size)) {
        const std::string path = tilePath(id);
        const std::size_t slash = path.rfind('/');
        const std::string relative = path.substr(0, slash);
        const std::string name = path.substr(slash + 1);
        // A full tile no longer changes, since the log only grows at its end, so one that is
        // present is skipped. Partial tiles are written each time.
        if (id.width == kTileWidth) {
            const int dir = folders.folder(relative, error);
            bool present = false;
            if (dir < 0 || !folders.hasFile(dir, relative, name, present, error)) return false;
            if (present) continue;
        }
        std::string bytes;
        if (id.entries) {
            std::vector<std::string> lines;
            // `why` is shared with the checks above; cleared so that an old text cannot end up in
            // this message.
            why.clear();
            // Tile `index` starts at entry index * kTileWidth, and the last one may be narrower.
            // Fewer lines than its width count as a failure even when the read reports success, or
            // a short bundle would be published.
            if (!store.entries(id.index * kTileWidth, id.width, lines, why) ||
                lines.size() != id.width) {
                error = "cannot read the entries of " + folders.path(path) +
                        (why.empty() ? std::string() : ": " + why);
                return false;
            }
            bytes = entryBundle(lines);
        } else if (!readHashTile(store, checkpoint.size, id, bytes)) {
            error = "cannot read the hashes of " + folders.path(path);
            return false;
        }
        // replace() also makes the folder when needed, which matters for partial tiles, as they
        // skip the folder() call above.
        if (!folders.replace(relative, name, bytes, error)) return false;
    }
    // Every tile's name is durable before the checkpoint that needs it.
    return folders.syncChanged(error) &&
           folders.replace({}, publishing::kCheckpointName, checkpointNote, error) &&
           folders.syncChanged(error);
}

}  // namespace quv::tlog
