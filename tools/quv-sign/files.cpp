#include "files.h"

#include "quv/ossl.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#endif

namespace quv_sign {
namespace {

#if defined(_WIN32)
// Windows: no permission bits to set, _commit for fsync, and a rename that
// replaces an existing file (the C runtime's rename refuses to).
void setCreateMode(int) {}
int syncFile(int fd) { return ::_commit(fd); }
int replaceFile(const char* from, const char* to) {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}
#else
void setCreateMode(int fd) {
    mode_t mask = ::umask(0);
    ::umask(mask);
    (void)::fchmod(fd, 0666 & ~mask);
}
int syncFile(int fd) { return ::fsync(fd); }
int replaceFile(const char* from, const char* to) { return std::rename(from, to); }
#endif

using FilePtr = quv::ossl::File;

std::string describe(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

bool readFile(const std::string& path, std::uint64_t maxBytes, std::vector<std::uint8_t>& out,
              std::string& error) {
    out.clear();
    errno = 0;
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        error = describe("cannot open", path);
        return false;
    }
    std::uint8_t chunk[65536];
    for (;;) {
        std::size_t n = std::fread(chunk, 1, sizeof chunk, f.get());
        if (n > 0) {
            if (out.size() + n > maxBytes) {
                out.clear();
                error = path + " is larger than " + std::to_string(maxBytes) + " bytes";
                return false;
            }
            out.insert(out.end(), chunk, chunk + n);
        }
        if (n < sizeof chunk) {
            if (std::ferror(f.get())) {
                error = describe("cannot read", path);
                out.clear();
                return false;
            }
            return true;
        }
    }
}

bool writeFile(const std::string& path, const std::uint8_t* bytes, std::size_t size,
               std::string& error) {
    if (path == "-") {
        if ((size > 0 && std::fwrite(bytes, 1, size, stdout) != size) || std::fflush(stdout) != 0) {
            error = "cannot write to standard output";
            return false;
        }
        return true;
    }
    std::string temp = path + ".tmp-XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = describe("cannot create a file beside", path);
        return false;
    }
    setCreateMode(fd);
    FilePtr f(::fdopen(fd, "wb"));
    if (!f) {
        error = describe("cannot write", temp);
        ::close(fd);
        std::remove(temp.c_str());
        return false;
    }
    bool ok = (size == 0 || std::fwrite(bytes, 1, size, f.get()) == size) &&
              std::fflush(f.get()) == 0 && syncFile(fileno(f.get())) == 0;
    ok = (std::fclose(f.release()) == 0) && ok;
    if (!ok) {
        error = describe("cannot write", path);
        std::remove(temp.c_str());
        return false;
    }
    if (replaceFile(temp.c_str(), path.c_str()) != 0) {
        error = describe("cannot write", path);
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

bool readSecretFile(const std::string& path, std::string& out, std::string& error) {
    std::vector<std::uint8_t> bytes;
    if (!readFile(path, 64 * 1024, bytes, error)) return false;
    std::size_t end = 0;
    while (end < bytes.size() && bytes[end] != '\n') ++end;
    if (end > 0 && bytes[end - 1] == '\r') --end;
    out.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return true;
}

}  // namespace quv_sign
