#include "audit.h"

#include "quv/hex.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

namespace quv_service {

namespace {

constexpr std::size_t kDigestHex = 64;
const std::string kChainField = " prev=";
const std::string kChainStart(kDigestHex, '0');
// Longer than any line the service writes (its fields are cut to 256 bytes).
constexpr std::size_t kTailRead = 16 * 1024;

std::string lineDigest(const std::string& line) { return sha256Hex(line.data(), line.size()); }

std::string utcNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string lastError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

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
        error = lastError(("cannot open the audit log " + path).c_str());
        return -1;
    }
    if (created && (::fchmod(fd, mode) != 0 ||
                    (group && ::fchown(fd, static_cast<uid_t>(-1), *group) != 0))) {
        error = lastError(("cannot set the mode of the audit log " + path).c_str());
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string sha256Hex(const void* data, std::size_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(data, length, digest, &digestLength, EVP_sha256(), nullptr) != 1) return "?";
    return quv::hex::encode(digest, digestLength);
}

// One line waiting for its batch; lives on the stack of the appending thread.
struct AuditLog::Ticket {
    std::string record;  ///< time and fields, without the chain field
    bool done = false;
    bool written = false;
};

AuditLog::AuditLog(AuditOptions options)
    : options_(std::move(options)),
      tokens_(static_cast<double>(options_.unauthenticatedBurst)),
      refilled_(std::chrono::steady_clock::now()) {
    retry_ = std::thread([this] { retryLoop(); });
}

AuditLog::~AuditLog() {
    {
        const std::lock_guard<std::mutex> lock(retryMutex_);
        stopping_ = true;
    }
    retryWake_.notify_all();
    retry_.join();
    closeFile();
}

bool AuditLog::open(std::string& error) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!openFile(error)) return false;
    return true;
}

void AuditLog::closeFile() {
    if (ownsFd_ && fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ownsFd_ = false;
}

bool AuditLog::openFile(std::string& error) {
    closeFile();
    if (options_.path.empty()) {
        fd_ = STDERR_FILENO;
        if (head_.empty()) head_ = kChainStart;
        return true;
    }
    const int fd = openForAppend(options_.path, options_.group, error);
    if (fd < 0) return false;
    fd_ = fd;
    ownsFd_ = true;
    if (resumeChain(error)) return true;
    closeFile();
    return false;
}

bool AuditLog::resumeChain(std::string& error) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        error = lastError("cannot inspect the audit log");
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_size == 0) {
        // A device or an empty file: the chain goes on from the last line
        // written before (or starts).
        if (head_.empty()) head_ = kChainStart;
        return true;
    }
    // Continue the chain from the file's last line.
    const off_t from = st.st_size > static_cast<off_t>(kTailRead)
                           ? st.st_size - static_cast<off_t>(kTailRead)
                           : 0;
    std::string tail(static_cast<std::size_t>(st.st_size - from), '\0');
    const ssize_t n = ::pread(fd_, tail.data(), tail.size(), from);
    if (n != static_cast<ssize_t>(tail.size())) {
        error = "cannot read the last line of the audit log " + options_.path;
        return false;
    }
    if (tail.back() != '\n' && !dropPartialLine(tail, from, error)) return false;
    if (tail.empty()) {
        if (head_.empty()) head_ = kChainStart;
        return true;
    }
    tail.pop_back();  // the newline
    const std::size_t start = tail.rfind('\n');
    if (start == std::string::npos && from != 0) {
        error = "the audit log " + options_.path + " ends in an overlong line";
        return false;
    }
    head_ = lineDigest(start == std::string::npos ? tail : tail.substr(start + 1));
    return true;
}

bool AuditLog::dropPartialLine(std::string& tail, off_t from, std::string& error) {
    // A batch cut by a crash: it was never acknowledged (answers wait for the
    // sync), so its partial bytes go.
    const std::size_t keep = tail.rfind('\n') == std::string::npos ? 0 : tail.rfind('\n') + 1;
    if (keep == 0 && from != 0) {
        error = "the audit log " + options_.path + " ends in an overlong partial line";
        return false;
    }
    if (::ftruncate(fd_, from + static_cast<off_t>(keep)) != 0) {
        error = lastError("cannot remove the partial last line of the audit log");
        return false;
    }
    std::fprintf(stderr,
                 "quv-signing-service: the audit log %s ended in %zu bytes of a line that was "
                 "never acknowledged; removed\n",
                 options_.path.c_str(), tail.size() - keep);
    tail.resize(keep);
    return true;
}

bool AuditLog::fileReplaced() const {
    if (options_.path.empty() || fd_ < 0) return false;
    struct stat byPath {};
    struct stat byFd {};
    if (::fstat(fd_, &byFd) != 0) return true;
    if (::stat(options_.path.c_str(), &byPath) != 0) return true;  // removed or renamed
    return byPath.st_dev != byFd.st_dev || byPath.st_ino != byFd.st_ino;
}

bool AuditLog::writeBatch(const std::vector<Ticket*>& batch) {
    std::string error;
    bool ok = true;
    if (fd_ < 0 || reopenRequested_.exchange(false) || fileReplaced()) ok = openFile(error);
    std::string text;
    std::string head = head_;
    if (ok) {
        for (const Ticket* ticket : batch) {
            std::string line = ticket->record + kChainField + head;
            head = lineDigest(line);
            text += line;
            text += '\n';
        }
        struct stat st {};
        const bool regular = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
        const off_t before = regular ? st.st_size : 0;
        if (!writeAll(fd_, text.data(), text.size())) {
            error = lastError(("cannot write the audit log " + options_.path).c_str());
            ok = false;
        } else if (::fdatasync(fd_) != 0 && !(errno == EINVAL || errno == EROFS)) {
            // EINVAL/EROFS: a pipe or terminal (standard error), nothing to sync.
            error = lastError(("cannot sync the audit log " + options_.path).c_str());
            ok = false;
        }
        if (!ok) {
            // Nothing of a failed batch may stay: its requests are refused.
            if (regular && ::ftruncate(fd_, before) != 0) {
                // Not even that: the next open removes a partial line, and a
                // whole line without an answer is noise, never a lie.
            }
            closeFile();  // opened again at the next try
        }
    }
    if (ok) {
        head_ = std::move(head);
        if (!healthy_.exchange(true)) {
            std::fprintf(stderr, "quv-signing-service: the audit log is written again\n");
        }
        return true;
    }
    ++failures_;
    if (healthy_.exchange(false) || error != error_) {
        std::fprintf(stderr,
                     "quv-signing-service: %s; requests are refused until it can be written\n",
                     error.c_str());
    }
    error_ = error;
    retryWake_.notify_all();
    return false;
}

bool AuditLog::append(const std::string& fields) {
    Ticket ticket;
    ticket.record = utcNow() + " " + fields;
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(&ticket);
    while (!ticket.done) {
        if (writing_) {
            done_.wait(lock);
            continue;
        }
        // This thread writes everything queued so far, its own line included,
        // with one sync; the others wait for the result.
        writing_ = true;
        std::vector<Ticket*> batch;
        batch.swap(queue_);
        lock.unlock();
        const bool written = writeBatch(batch);
        lock.lock();
        for (Ticket* t : batch) {
            t->written = written;
            t->done = true;
        }
        writing_ = false;
        done_.notify_all();
    }
    return ticket.written;
}

bool AuditLog::appendUnauthenticated(const std::string& fields) {
    std::uint64_t leftOut = 0;
    {
        const std::lock_guard<std::mutex> lock(rateMutex_);
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - refilled_).count();
        tokens_ = std::min(static_cast<double>(options_.unauthenticatedBurst),
                           tokens_ + seconds * options_.unauthenticatedPerSecond);
        refilled_ = now;
        if (tokens_ < 1.0) {
            ++suppressedPending_;
            ++suppressedTotal_;
            return true;
        }
        tokens_ -= 1.0;
        leftOut = suppressedPending_;
        suppressedPending_ = 0;
    }
    const bool written =
        append(leftOut == 0 ? fields : fields + " suppressedBefore=" + std::to_string(leftOut));
    if (!written && leftOut != 0) {
        const std::lock_guard<std::mutex> lock(rateMutex_);
        suppressedPending_ += leftOut;  // said with the next line instead
    }
    return written;
}

void AuditLog::retryLoop() {
    std::unique_lock<std::mutex> lock(retryMutex_);
    while (!stopping_) {
        if (healthy_.load()) {
            retryWake_.wait(lock);
            continue;
        }
        retryWake_.wait_for(lock, options_.retryInterval);
        if (stopping_ || healthy_.load()) continue;
        lock.unlock();
        append("event=audit-resumed failures=" + std::to_string(failures_.load()));
        lock.lock();
    }
}

int verifyAuditFiles(const std::vector<std::string>& files, std::string& report) {
    std::ostringstream out;
    std::string previous;  // digest of the last line of the previous file
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            report = out.str() + file + ": cannot be read\n";
            return 2;
        }
        std::stringstream whole;
        whole << in.rdbuf();
        const std::string text = whole.str();
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at);
            if (end == std::string::npos) {
                report = out.str() + file + ": the file is cut: line " +
                         std::to_string(lines.size() + 1) + " has no end\n";
                return 1;
            }
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        std::map<std::string, std::size_t> lineOf;  // digest -> line number
        std::vector<std::string> digests;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            digests.push_back(lineDigest(lines[i]));
            lineOf.emplace(digests.back(), i + 1);
        }
        const auto fault = [&](std::size_t number, const std::string& what) {
            report = out.str() + file + ": line " + std::to_string(number) + ": " + what + "\n";
            return 1;
        };
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::size_t number = i + 1;
            const std::string& line = lines[i];
            const std::size_t at = line.rfind(kChainField);
            const std::string prev =
                at == std::string::npos ? std::string() : line.substr(at + kChainField.size());
            if (prev.size() != kDigestHex ||
                !quv::hex::isLowerHex(prev)) {
                return fault(number, "changed (no chain field)");
            }
            if (i == 0) {
                if (!previous.empty() && prev != previous) {
                    return fault(number,
                                 "does not follow the last line of the file before it (lines "
                                 "removed between the files, or files out of order)");
                }
                continue;
            }
            if (prev == digests[i - 1]) continue;
            const auto other = lineOf.find(prev);
            if (other != lineOf.end()) {
                return fault(number, "out of order: it follows line " +
                                         std::to_string(other->second) + ", not line " +
                                         std::to_string(number - 1));
            }
            return fault(number, "does not follow line " + std::to_string(number - 1) +
                                     ": line " + std::to_string(number - 1) +
                                     " was changed, or lines were removed before line " +
                                     std::to_string(number));
        }
        const bool startsChain = lines.empty() || lines[0].size() < kDigestHex ||
                                 lines[0].compare(lines[0].size() - kDigestHex, kDigestHex,
                                                  kChainStart) == 0;
        out << file << ": " << lines.size() << " lines, chain intact"
            << (startsChain || !previous.empty() ? "" : " (continues an earlier file)")
            << (lines.empty() ? "" : ", last line's digest " + digests.back()) << "\n";
        if (!lines.empty()) previous = digests.back();
    }
    report = out.str();
    return 0;
}

}  // namespace quv_service
