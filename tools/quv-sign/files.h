// File input and output of quv-sign.
#ifndef QUV_SIGN_FILES_H
#define QUV_SIGN_FILES_H

#include <cstdint>
#include <string>
#include <vector>

namespace quv_sign {

/// Reads the whole file at `path` into `out`. Fails (false, with a one-line
/// reason in `error`) when the file cannot be read or is longer than
/// `maxBytes`; a file longer than the limit is never read in full.
bool readFile(const std::string& path, std::uint64_t maxBytes, std::vector<std::uint8_t>& out,
              std::string& error);

/// Writes `bytes` to `path` ("-" is standard output). A file is written under
/// a temporary name beside it and renamed into place, so a failed run never
/// leaves a half-written output behind.
bool writeFile(const std::string& path, const std::uint8_t* bytes, std::size_t size,
               std::string& error);

/// Reads a secret (a pass phrase) from a file: its first line, without the
/// line ending. The text is never printed.
bool readSecretFile(const std::string& path, std::string& out, std::string& error);

}  // namespace quv_sign

#endif  // QUV_SIGN_FILES_H
