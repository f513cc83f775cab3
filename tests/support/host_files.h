// Whole-file reading and writing for the host programs that are built outside
// this project's build, against the library's package alone (the consumer in
// tests/consumer and the Windows host test in windows/host_test): standard
// C++ only, included by relative path, no library of the project needed.
#ifndef QUV_TEST_SUPPORT_HOST_FILES_H
#define QUV_TEST_SUPPORT_HOST_FILES_H

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quv_host {

using Bytes = std::vector<std::uint8_t>;

/// Replaces `out` with the bytes of the file at `path`; false when it cannot
/// be opened (`out` is then unchanged).
inline bool readFile(const std::string& path, Bytes& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

/// Writes `size` bytes at `data` to the file at `path`, replacing it; false
/// when not every byte was written.
inline bool writeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

}  // namespace quv_host

#endif  // QUV_TEST_SUPPORT_HOST_FILES_H
