// PublicKeyFetcher: obtains the signing public key for one call and takes it
// apart.
#ifndef QUV_HANDLERS_PUBLIC_KEY_FETCHER_H
#define QUV_HANDLERS_PUBLIC_KEY_FETCHER_H

#include "quv_mobile_signing.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace quv {

struct PublicKeyParts;  ///< a key's modulus and exponent (public_key_fetcher.cpp)

/// Holds the public key as PKCS#1 RSAPublicKey DER once a per-mode operation
/// has succeeded; empty until then. Fetched into at most once.
class PublicKeyFetcher {
public:
    explicit PublicKeyFetcher(ISigningConfig* configuration) : config(configuration) {}

    /// Runs the public key operation of the configuration's back-end (see
    /// backends/backend.h): SIGN_OK with the key filled, or SIGN_ERR_PUBLIC_KEY
    /// (the key left as it was) when no mode is set or the operation failed.
    ResultCode fetch();

    /// Decodes `key` as PKCS#1 and replaces `out` by a 4-byte buffer holding the
    /// public exponent's shortest big-endian bytes followed by zeros; `length`
    /// becomes their count (1..3), or 0 for a zero exponent or one of 4 bytes or
    /// more. When the key does not decode, neither output is touched.
    void extractExponent(std::vector<std::uint8_t>& out, std::uint32_t& length) const;

    /// Decodes `key` and replaces `out` by a 256-byte buffer holding the modulus;
    /// `length` becomes 256, or 0 when the modulus is not exactly 256 bytes long
    /// (the buffer then stays zero). Untouched when the key does not decode.
    void extractModulus(std::vector<std::uint8_t>& out, std::uint32_t& length) const;

    const std::uint8_t* getKey() const { return key.data(); }
    std::uint32_t getKeyLength() const { return static_cast<std::uint32_t>(key.size()); }

private:
    /// The key taken apart, once per fetched key.
    const PublicKeyParts& parts() const;

    ISigningConfig* const config;  ///< not owned
    std::vector<std::uint8_t> key;
    mutable std::shared_ptr<const PublicKeyParts> parts_;
};

}  // namespace quv

#endif  // QUV_HANDLERS_PUBLIC_KEY_FETCHER_H
