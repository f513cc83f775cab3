#include "files.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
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
#endif

namespace quv_sign {
namespace {

#if defined(_WIN32)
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

bool writeFile(const std::string& path, const std::uint8_t* bytes, std::size_t size,
               std::string& error, FileMode mode) {
    if (path == "-") {
        if (!writeResult(bytes, size)) {
            error = describe("cannot write to", "standard output");
            return false;
        }
        return true;
    }
    std::string temp = path + ".tmp-XXXXXX";
    Fd file;
    file.fd = ::mkstemp(temp.data());
    if (file.fd < 0) {
        error = describe("cannot create a file beside", path);
        return false;
    }
    setCreateMode(file.fd, mode);
    binaryMode(file.fd);
    bool ok = writeAll(file.fd, bytes, size) && syncFile(file.fd) == 0;
    ok = ::close(file.fd) == 0 && ok;
    file.fd = -1;
    if (!ok || replaceFile(temp.c_str(), path.c_str()) != 0) {
        error = describe("cannot write", path);
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace quv_sign
