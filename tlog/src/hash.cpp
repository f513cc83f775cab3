/*
 * Wraps OpenSSL's SHA-256: the algorithm is fetched once, on first use, and shared by later
 * digests, and a failing OpenSSL call becomes an exception.
 */
#include "quv/tlog/hash.h"

#include <openssl/evp.h>

#include "quv/ossl.h"

#include <stdexcept>

namespace quv::tlog {

const evp_md_st* sha256Algorithm() {
    static const quv::ossl::Md md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    if (!md) throw std::runtime_error("SHA-256 is not available");
    // The static keeps ownership, so callers must not free it.
    return md.get();
}

Hash sha256(const void* data, std::size_t length) {
    Hash out{};
    unsigned int digestLength = 0;
    if (EVP_Digest(data, length, out.data(), &digestLength, sha256Algorithm(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return out;
}

}  // namespace quv::tlog
