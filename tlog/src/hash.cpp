#include "quv/tlog/hash.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace quv::tlog {

Hash sha256(const void* data, std::size_t length) {
    Hash out{};
    unsigned int digestLength = 0;
    if (EVP_Digest(data, length, out.data(), &digestLength, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return out;
}

}  // namespace quv::tlog
