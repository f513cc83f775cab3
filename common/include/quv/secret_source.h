// Where a secret (a pass phrase, a PIN) is taken from, named the way OpenSSL's
// -passin and RFC 7512's pin-source name it, so that the secret itself is
// never written on a command line or in a setting:
//
//   file:PATH   the first line of the file PATH
//   env:NAME    the value of the environment variable NAME
//   fd:N        the first line read from file descriptor N (1 to 9 digits)
//   -           the first line read from standard input (descriptor 0)
//
// A first line is the bytes before the first LF (or before the end), without
// a CR right before it. Descriptors are read one byte at a time, so that
// nothing after the line is taken from a descriptor another reader shares.
// Every caller chooses the forms it takes (parse() gives the kind), the
// longest secret it takes (longer ones are refused, never cut) and its own
// messages. Every buffer that held secret bytes is wiped.
#ifndef QUV_COMMON_SECRET_SOURCE_H
#define QUV_COMMON_SECRET_SOURCE_H

#include "quv/ossl.h"
#include "quv/secret_string.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace quv::secret_source {

/// The forms, for help texts and messages.
inline constexpr const char kForms[] = "file:PATH, env:NAME, fd:N or - (standard input)";

enum class Kind {
    File,        ///< file:PATH
    Variable,    ///< env:NAME
    Descriptor,  ///< fd:N, and "-" (descriptor 0)
};

/// A parsed source: what to read and where.
struct Source {
    Kind kind = Kind::File;
    std::string name;  ///< the path (File) or the variable's name (Variable)
    int fd = -1;       ///< the descriptor (Descriptor)
    bool standardInput = false;  ///< given as "-"
};

/// `text` as a source, or nothing when it is none of the forms (an empty path
/// or name, "fd:" with anything but 1 to 9 decimal digits, any other prefix
/// such as "pass:", which would put the secret on the command line).
inline std::optional<Source> parse(std::string_view text) {
    const auto after = [&text](std::string_view prefix, std::string_view& rest) {
        if (text.substr(0, prefix.size()) != prefix) return false;
        rest = text.substr(prefix.size());
        return true;
    };
    std::string_view rest;
    Source source;
    if (text == "-") {
        source.kind = Kind::Descriptor;
        source.fd = 0;
        source.standardInput = true;
        return source;
    }
    if (after("file:", rest) || after("env:", rest)) {
        if (rest.empty()) return std::nullopt;
        source.kind = text[0] == 'f' ? Kind::File : Kind::Variable;
        source.name.assign(rest.data(), rest.size());
        return source;
    }
    if (after("fd:", rest)) {
        if (rest.empty() || rest.size() > 9) return std::nullopt;
        int fd = 0;
        for (const char c : rest) {
            if (c < '0' || c > '9') return std::nullopt;
            fd = fd * 10 + (c - '0');
        }
        source.kind = Kind::Descriptor;
        source.fd = fd;
        return source;
    }
    return std::nullopt;
}

/// How a read ended.
enum class Status {
    Ok,
    NotFound,    ///< the file cannot be opened, or the variable is not set
    CannotRead,  ///< the file or descriptor gave a read error
    TooLong,     ///< the secret is longer than the caller's limit
};

/// What read() reports besides the secret.
struct Outcome {
    Status status = Status::Ok;
    int error = 0;  ///< errno of a failed open or read, else 0
};

namespace detail {

// A buffer for secret bytes, sized once and wiped when it dies.
class WipedBuffer {
public:
    explicit WipedBuffer(std::size_t size) : bytes_(size, '\0') {}
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    ~WipedBuffer() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
    char* data() { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }

private:
    std::vector<char> bytes_;
};

// The length of the first line of `length` bytes at `bytes`: before the first
// LF, without a CR right before it.
inline std::size_t firstLineLength(const char* bytes, std::size_t length) {
    std::size_t end = 0;
    while (end < length && bytes[end] != '\n') ++end;
    if (end > 0 && bytes[end - 1] == '\r') --end;
    return end;
}

inline Outcome readFile(const std::string& path, std::size_t limit, SecretString& out) {
    errno = 0;
    const ossl::File file(std::fopen(path.c_str(), "rb"));
    if (!file) return {Status::NotFound, errno};
    // The longest line taken, its CR and LF, and one byte more: a longer line
    // fills the buffer without an LF.
    WipedBuffer buffer(limit + 3);
    std::size_t read = 0;
    while (read < buffer.size()) {
        const std::size_t n = std::fread(buffer.data() + read, 1, buffer.size() - read, file.get());
        if (n == 0) break;
        if (std::memchr(buffer.data() + read, '\n', n) != nullptr) {
            read += n;
            break;
        }
        read += n;
    }
    if (std::ferror(file.get()) != 0) return {Status::CannotRead, errno};
    const std::size_t length = firstLineLength(buffer.data(), read);
    if (length > limit) return {Status::TooLong, 0};
    out.assign(buffer.data(), length);
    return {};
}

inline Outcome readDescriptor(int fd, std::size_t limit, SecretString& out) {
    WipedBuffer buffer(limit + 1);  // the line and a CR before its LF
    std::size_t length = 0;
    for (;;) {
        char c = 0;
#if defined(_WIN32)
        const int n = ::_read(fd, &c, 1);
#else
        const auto n = ::read(fd, &c, 1);
#endif
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {Status::CannotRead, errno};
        if (n == 0 || c == '\n') break;
        if (length == buffer.size()) return {Status::TooLong, 0};
        buffer.data()[length++] = c;
    }
    length = firstLineLength(buffer.data(), length);
    if (length > limit) return {Status::TooLong, 0};
    out.assign(buffer.data(), length);
    return {};
}

}  // namespace detail

/// Reads the secret `source` names into `out`, at most `limit` bytes of it
/// (a longer one gives TooLong). `out` changes only on success; an empty
/// secret is a success (callers that refuse one say so themselves).
inline Outcome read(const Source& source, std::size_t limit, SecretString& out) {
    switch (source.kind) {
        case Kind::File:
            return detail::readFile(source.name, limit, out);
        case Kind::Descriptor:
            return detail::readDescriptor(source.fd, limit, out);
        case Kind::Variable:
            break;
    }
    const char* value = std::getenv(source.name.c_str());
    if (value == nullptr) return {Status::NotFound, 0};
    const std::size_t length = std::strlen(value);
    if (length > limit) return {Status::TooLong, 0};
    out.assign(value, length);
    return {};
}

}  // namespace quv::secret_source

#endif  // QUV_COMMON_SECRET_SOURCE_H
