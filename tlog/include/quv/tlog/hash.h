// SHA-256 for every part of the log: the value type that names leaves, nodes,
// roots and entry digests, and the plain digest of some bytes.
#ifndef QUV_TLOG_HASH_H
#define QUV_TLOG_HASH_H

#include <array>
#include <cstddef>
#include <cstdint>

struct evp_md_st;

namespace quv::tlog {

/// A SHA-256 value: a leaf, a node, a root or a digest of bytes.
using Hash = std::array<std::uint8_t, 32>;

/// SHA-256 of the bytes.
Hash sha256(const void* data, std::size_t length);

/// OpenSSL's SHA-256, fetched once for every digest the log makes (a digest
/// named by EVP_sha256() is fetched again, under the library's locks, each
/// time). Never null: without SHA-256 nothing here works, and the first call
/// throws std::runtime_error.
const evp_md_st* sha256Algorithm();

}  // namespace quv::tlog

#endif  // QUV_TLOG_HASH_H
