#include "files.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#endif

namespace quv_sign {
namespace {

#if defined(_WIN32)
// A console, not merely a character device: _isatty is true for NUL too.
bool isConsole(int fd) {
    DWORD mode = 0;
    return GetConsoleMode(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), &mode) != 0;
}
// Windows: no permission bits to set, _commit for fsync, and a rename that
// replaces an existing file (the C runtime's rename refuses to).
void setCreateMode(int, FileMode) {}
int syncFile(int fd) { return ::_commit(fd); }
int replaceFile(const char* from, const char* to) {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}
void binaryMode(int fd) { ::_setmode(fd, _O_BINARY); }
constexpr int kOpenBinary = O_BINARY;
#else
bool isConsole(int fd) { return ::isatty(fd) == 1; }
void setCreateMode(int fd, FileMode mode) {
    if (mode == FileMode::Private) return;  // mkstemp made it 0600
    mode_t mask = ::umask(0);
    ::umask(mask);
    (void)::fchmod(fd, 0666 & ~mask);
}
int syncFile(int fd) { return ::fsync(fd); }
int replaceFile(const char* from, const char* to) { return std::rename(from, to); }
void binaryMode(int) {}
constexpr int kOpenBinary = 0;
#endif

std::string describe(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

std::string tooLarge(const std::string& path, std::uint64_t maxBytes) {
    return path + " is larger than " + std::to_string(maxBytes) + " bytes";
}

// Owner of a file descriptor quv-sign opened.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd > 2) ::close(fd);
    }
};

// All of `size` bytes to `fd`, across short writes and interrupts.
bool writeAll(int fd, const std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
        const std::size_t chunk = size > (1u << 30) ? (1u << 30) : size;
        const auto n = ::write(fd, bytes, static_cast<unsigned>(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int resultFd = 1;  // standard output until separateResultsFromConsole

}  // namespace

Input::~Input() { reset(); }

void Input::reset() {
#if !defined(_WIN32)
    if (mapping_) ::munmap(mapping_, size_);
#endif
    mapping_ = nullptr;
    data_ = nullptr;
    size_ = 0;
    buffer_.clear();
    buffer_.shrink_to_fit();
}

ReadStatus Input::open(const std::string& path, std::uint64_t maxBytes, std::string& error) {
    reset();
    Fd file;
    errno = 0;
    file.fd = path == "-" ? 0 : ::open(path.c_str(), O_RDONLY | kOpenBinary);
    if (file.fd < 0) {
        error = describe("cannot open", path);
        return ReadStatus::CannotOpen;
    }
    if (file.fd == 0) binaryMode(0);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) {
        error = describe("cannot read", path);
        return ReadStatus::CannotRead;
    }
    const bool regular = S_ISREG(st.st_mode);
    if (regular) {
        const auto length = static_cast<std::uint64_t>(st.st_size);
        if (length > maxBytes) {
            error = tooLarge(path, maxBytes);
            return ReadStatus::TooLarge;
        }
#if !defined(_WIN32)
        if (length > 0) {
            void* p = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_PRIVATE,
                             file.fd, 0);
            if (p != MAP_FAILED) {
                mapping_ = p;
                data_ = static_cast<const std::uint8_t*>(p);
                size_ = static_cast<std::size_t>(length);
                return ReadStatus::Ok;
            }
        }
#endif
        // Sized from the file; one more byte shows a file that grew meanwhile.
        buffer_.reserve(static_cast<std::size_t>(length) + 1);
    }
    std::uint8_t chunk[65536];
    for (;;) {
        const auto n = ::read(file.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = describe("cannot read", path);
            reset();
            return ReadStatus::CannotRead;
        }
        if (n == 0) break;
        if (buffer_.size() + static_cast<std::size_t>(n) > maxBytes) {
            reset();
            error = tooLarge(path, maxBytes);
            return ReadStatus::TooLarge;
        }
        buffer_.insert(buffer_.end(), chunk, chunk + n);
    }
    data_ = buffer_.data();
    size_ = buffer_.size();
    return ReadStatus::Ok;
}

ReadStatus readFile(const std::string& path, std::uint64_t maxBytes,
                    std::vector<std::uint8_t>& out, std::string& error) {
    out.clear();
    Input in;
    const ReadStatus status = in.open(path, maxBytes, error);
    if (status == ReadStatus::Ok) out = in.copy();
    return status;
}

void separateResultsFromConsole() {
    std::fflush(stdout);
    const int copy = ::dup(1);
    if (copy < 0) return;  // results and console lines then share the stream
    if (::dup2(2, 1) < 0) {
        ::close(copy);
        return;
    }
    binaryMode(copy);
    resultFd = copy;
}

bool writeResult(const void* bytes, std::size_t size) {
    std::fflush(stdout);
    return writeAll(resultFd, static_cast<const std::uint8_t*>(bytes), size);
}

namespace {

#if !defined(_WIN32)
// The descriptor a name of this process's own descriptors stands for
// (/dev/stdout, /dev/fd/N, /proc/self/fd/N), or -1. Such a name is never
// resolved and replaced: it is written as the descriptor it names, and
// standard output is the result stream.
int descriptorName(const std::string& path) {
    if (path == "/dev/stdout") return 1;
    if (path == "/dev/stderr") return 2;
    for (const char* folder : {"/dev/fd/", "/proc/self/fd/"}) {
        const std::string prefix(folder);
        if (path.compare(0, prefix.size(), prefix) != 0 || path.size() == prefix.size() ||
            path.size() > prefix.size() + 9) {
            continue;
        }
        int fd = 0;
        for (std::size_t i = prefix.size(); i < path.size(); ++i) {
            if (path[i] < '0' || path[i] > '9') return -1;
            fd = fd * 10 + (path[i] - '0');
        }
        return fd;
    }
    return -1;
}

// A Unix socket's listener, connected to; -1 (errno set) when none listens.
int connectSocket(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}
#endif

// Writes to something that is not a regular file (a device, a FIFO, a
// socket): opened as it is, never created, truncated or replaced.
bool writeInPlace(const std::string& path, const std::uint8_t* bytes, std::size_t size,
                  std::string& error) {
    Fd file;
#if defined(_WIN32)
    file.fd = ::_open(path.c_str(), _O_WRONLY | _O_BINARY);
#else
    file.fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (file.fd < 0 && errno == ENXIO) file.fd = connectSocket(path);
#endif
    if (file.fd < 0) {
        error = describe("cannot open", path);
        return false;
    }
    errno = 0;
    if (!writeAll(file.fd, bytes, size)) {
        error = errno == 0 ? "cannot write " + path + ": a short write" : describe("cannot write", path);
        return false;
    }
    const int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0) {
        error = describe("cannot write", path);
        return false;
    }
    return true;
}

// What replaces an existing file keeps its mode and group (and its owner
// where this process may give it); a private key never gains access for
// others. A group that cannot be kept takes the group's bits with it.
void keepAttributes(int fd, const struct stat& existing, FileMode mode) {
#if defined(_WIN32)
    (void)fd;
    (void)existing;
    (void)mode;
#else
    mode_t bits = existing.st_mode & 0777;
    if (mode == FileMode::Private) bits &= 0770;
    if (::fchown(fd, existing.st_uid, existing.st_gid) != 0 &&
        ::fchown(fd, static_cast<uid_t>(-1), existing.st_gid) != 0) {
        bits &= ~static_cast<mode_t>(070);
    }
    (void)::fchmod(fd, bits);
#endif
}

// A new file under a temporary name beside `path`, renamed over it once
// every byte is on disk: a failed run leaves the old file (or none) behind.
bool replaceAtomically(const std::string& path, const std::uint8_t* bytes, std::size_t size,
                       std::string& error, FileMode mode, const struct stat* existing) {
    std::string temp = path + ".tmp-XXXXXX";
    Fd file;
    file.fd = ::mkstemp(temp.data());
    if (file.fd < 0) {
        error = describe("cannot create a file beside", path);
        return false;
    }
    if (existing) {
        keepAttributes(file.fd, *existing, mode);
    } else {
        setCreateMode(file.fd, mode);
    }
    binaryMode(file.fd);
    errno = 0;
    bool ok = writeAll(file.fd, bytes, size) && syncFile(file.fd) == 0;
    const int saved = errno;
    ok = ::close(file.fd) == 0 && ok;
    file.fd = -1;
    if (!ok || replaceFile(temp.c_str(), path.c_str()) != 0) {
        if (errno == 0) errno = saved;
        error = describe("cannot write", path);
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace

OutputTarget inspectTarget(const std::string& path, std::string& resolved) {
    resolved = path;
    if (path == "-") return OutputTarget::ResultStream;
#if defined(_WIN32)
    struct _stat64 st {};
    if (::_stat64(path.c_str(), &st) != 0) return OutputTarget::Missing;
    if ((st.st_mode & _S_IFMT) == _S_IFDIR) return OutputTarget::Directory;
    return (st.st_mode & _S_IFMT) == _S_IFREG ? OutputTarget::Regular : OutputTarget::Special;
#else
    if (const int fd = descriptorName(path); fd >= 0) {
        return fd == 1 ? OutputTarget::ResultStream : OutputTarget::Special;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return OutputTarget::Missing;
    if (S_ISLNK(st.st_mode)) {
        // The link stays; what it points at is the file written.
        char* real = ::realpath(path.c_str(), nullptr);
        if (!real) return OutputTarget::DanglingLink;
        resolved = real;
        std::free(real);
        if (::stat(resolved.c_str(), &st) != 0) return OutputTarget::DanglingLink;
    }
    if (S_ISDIR(st.st_mode)) return OutputTarget::Directory;
    return S_ISREG(st.st_mode) ? OutputTarget::Regular : OutputTarget::Special;
#endif
}

bool writeFile(const std::string& path, const std::uint8_t* bytes, std::size_t size,
               std::string& error, FileMode mode) {
    std::string target;
    switch (inspectTarget(path, target)) {
    case OutputTarget::ResultStream:
        if (!writeResult(bytes, size)) {
            error = describe("cannot write to", "standard output");
            return false;
        }
        return true;
    case OutputTarget::Directory:
        error = "cannot write " + path + ": it is a directory";
        return false;
    case OutputTarget::DanglingLink:
        error = "cannot write " + path + ": it is a symbolic link to nothing (" +
                std::strerror(errno) + "); give the file itself";
        return false;
    case OutputTarget::Special: {
#if !defined(_WIN32)
        const int fd = descriptorName(path);
        if (fd >= 0) {
            if (!writeAll(fd, bytes, size)) {
                error = describe("cannot write to", "descriptor " + std::to_string(fd));
                return false;
            }
            return true;
        }
#endif
        return writeInPlace(target, bytes, size, error);
    }
    case OutputTarget::Regular: {
        struct stat st {};
        if (::stat(target.c_str(), &st) != 0) {
            error = describe("cannot write", path);
            return false;
        }
        return replaceAtomically(target, bytes, size, error, mode, &st);
    }
    case OutputTarget::Missing: break;
    }
    return replaceAtomically(target, bytes, size, error, mode, nullptr);
}

bool isTerminal(const std::string& path) {
    std::string target;
    switch (inspectTarget(path, target)) {
    case OutputTarget::ResultStream: return isConsole(resultFd);
    case OutputTarget::Special: {
#if defined(_WIN32)
        return false;
#else
        if (const int fd = descriptorName(path); fd >= 0) return isConsole(fd);
        struct stat st {};
        if (::stat(target.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
        Fd file;
        file.fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        return file.fd >= 0 && ::isatty(file.fd) == 1;
#endif
    }
    default: return false;
    }
}

}  // namespace quv_sign
