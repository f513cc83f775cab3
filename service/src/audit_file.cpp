#include "audit_file.h"

#include "audit_chain.h"
#include "quv/fd_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quv_service {

namespace {

// Longer than any line the service writes (its fields are cut to 256 bytes).
constexpr std::size_t kTailRead = 16 * 1024;

std::string lastError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Opens the audit file at `path` for appending, creating it when absent with
// mode 0600, or 0640 and `group` when one is given, whatever the umask. A file
// the service may only write (not read) is opened write-only. -1, with
// `error` set, on failure.
int openForAppend(const std::string& path, const std::optional<gid_t>& group, std::string& error) {
    const mode_t mode = group ? 0640 : 0600;
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    const bool created = fd >= 0;
    if (!created && errno == EEXIST) fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        error = lastError("cannot open the audit log " + path);
        return -1;
    }
    if (created && (::fchmod(fd, mode) != 0 ||
                    (group && ::fchown(fd, static_cast<uid_t>(-1), *group) != 0))) {
        error = lastError("cannot set the mode of the audit log " + path);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

AuditFile::AuditFile(std::string path, std::optional<gid_t> group)
    : path_(std::move(path)), group_(group) {}

AuditFile::~AuditFile() { close(); }

void AuditFile::close() {
    if (ownsFd_ && fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ownsFd_ = false;
}

bool AuditFile::open(std::string& head, std::string& error) {
    close();
    if (path_.empty()) {
        fd_ = STDERR_FILENO;
        if (head.empty()) head = audit_chain::start();
        return true;
    }
    const int fd = openForAppend(path_, group_, error);
    if (fd < 0) return false;
    fd_ = fd;
    ownsFd_ = true;
    if (resumeChain(head, error)) return true;
    close();
    return false;
}

bool AuditFile::resumeChain(std::string& head, std::string& error) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        error = lastError("cannot inspect the audit log");
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_size == 0) {
        // A device or an empty file: the chain goes on from the last line
        // written before (or starts).
        if (head.empty()) head = audit_chain::start();
        return true;
    }
    // Continue the chain from the file's last line.
    const off_t from = st.st_size > static_cast<off_t>(kTailRead)
                           ? st.st_size - static_cast<off_t>(kTailRead)
                           : 0;
    std::string tail(static_cast<std::size_t>(st.st_size - from), '\0');
    const ssize_t n = ::pread(fd_, tail.data(), tail.size(), from);
    if (n != static_cast<ssize_t>(tail.size())) {
        error = "cannot read the last line of the audit log " + path_;
        return false;
    }
    if (tail.back() != '\n' && !dropPartialLine(tail, from, error)) return false;
    if (tail.empty()) {
        if (head.empty()) head = audit_chain::start();
        return true;
    }
    tail.pop_back();  // the newline
    const std::size_t start = tail.rfind('\n');
    if (start == std::string::npos && from != 0) {
        error = "the audit log " + path_ + " ends in an overlong line";
        return false;
    }
    head = audit_chain::digestOf(start == std::string::npos ? tail : tail.substr(start + 1));
    return true;
}

bool AuditFile::dropPartialLine(std::string& tail, off_t from, std::string& error) {
    // A batch cut by a crash: it was never acknowledged (answers wait for the
    // sync), so its partial bytes go.
    const std::size_t keep = tail.rfind('\n') == std::string::npos ? 0 : tail.rfind('\n') + 1;
    if (keep == 0 && from != 0) {
        error = "the audit log " + path_ + " ends in an overlong partial line";
        return false;
    }
    if (::ftruncate(fd_, from + static_cast<off_t>(keep)) != 0) {
        error = lastError("cannot remove the partial last line of the audit log");
        return false;
    }
    std::fprintf(stderr,
                 "quv-signing-service: the audit log %s ended in %zu bytes of a line that was "
                 "never acknowledged; removed\n",
                 path_.c_str(), tail.size() - keep);
    tail.resize(keep);
    return true;
}

bool AuditFile::replaced() const {
    if (path_.empty() || fd_ < 0) return false;
    struct stat byPath {};
    struct stat byFd {};
    if (::fstat(fd_, &byFd) != 0) return true;
    if (::stat(path_.c_str(), &byPath) != 0) return true;  // removed or renamed
    return byPath.st_dev != byFd.st_dev || byPath.st_ino != byFd.st_ino;
}

bool AuditFile::append(const std::string& text, std::string& error) {
    struct stat st {};
    const bool regular = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    const off_t before = regular ? st.st_size : 0;
    bool ok = true;
    if (!quv::writeAll(fd_, text.data(), text.size())) {
        error = lastError("cannot write the audit log " + path_);
        ok = false;
    } else if (::fdatasync(fd_) != 0 && !(errno == EINVAL || errno == EROFS)) {
        // EINVAL/EROFS: a pipe or terminal (standard error), nothing to sync.
        error = lastError("cannot sync the audit log " + path_);
        ok = false;
    }
    if (ok) return true;
    // Nothing of a failed batch may stay: its requests are refused.
    if (regular && ::ftruncate(fd_, before) != 0) {
        // Not even that: the next open removes a partial line, and a whole
        // line without an answer is noise, never a lie.
    }
    close();  // opened again at the next try
    return false;
}

}  // namespace quv_service
