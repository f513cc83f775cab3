// Checks of a signature against the public key it must belong to, so that a
// signature made with another key is never passed on as a success.
#ifndef QUV_UTIL_SIGNATURE_CHECK_H
#define QUV_UTIL_SIGNATURE_CHECK_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quv {

/// True when `signature` is an RSA PKCS#1 v1.5 SHA-256 signature of `data`
/// under the RSA public key with the big-endian `modulus` and `exponent`.
bool signatureMatchesKeyParts(const std::vector<std::uint8_t>& modulus,
                              const std::uint8_t* exponent, std::size_t exponentLength,
                              const std::uint8_t* data, std::size_t dataLength,
                              const std::vector<std::uint8_t>& signature);

/// The same under a PKCS#1 RSAPublicKey DER key of `derLength` bytes; false
/// when `der` is not one.
bool signatureMatchesKey(const std::uint8_t* der, std::size_t derLength, const std::uint8_t* data,
                         std::size_t dataLength, const std::vector<std::uint8_t>& signature);

}  // namespace quv

#endif  // QUV_UTIL_SIGNATURE_CHECK_H
