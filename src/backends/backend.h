// The back-ends, one per signing mode, as one table: how each mode signs, how
// it obtains the signing public key and, where the mode has it, how it asks
// the signing service for the client's permissions. A new mode is one file
// with its entry and one case in backendFor.
#ifndef QUV_BACKENDS_BACKEND_H
#define QUV_BACKENDS_BACKEND_H

#include "quv_mobile_signing.h"

#include <cstdint>
#include <vector>

namespace quv {

struct Backend {
    /// Signs `length` bytes at `data` with the configured key. SIGN_OK with
    /// `signature` replaced by exactly the signature's bytes, or a failure
    /// code with `signature` as it was. `length` is handed to the layers by
    /// address, so it is the caller's own length word.
    ResultCode (*sign)(ISigningConfig& config, const std::uint8_t* data,
                       const std::uint32_t& length, std::vector<std::uint8_t>& signature);
    /// SIGN_OK with `key` replaced by the public key (PKCS#1 RSAPublicKey DER
    /// for an RSA key), or a failure code with `key` as it was.
    ResultCode (*publicKey)(ISigningConfig& config, std::vector<std::uint8_t>& key);
    /// Null where the mode has no permissions. SIGN_OK with `text` replaced by
    /// the permissions text, or a failure code with `text` as it was.
    ResultCode (*permissions)(ISigningConfig& config, String& text);
    /// Null where the mode cannot tell it. As `sign`, and on SIGN_OK also
    /// `verifiedWith` replaced by the public key (PKCS#1 RSAPublicKey DER, as
    /// `publicKey` gives it) that the signature was verified with before the
    /// back-end accepted it. A handler that fetched that very key need not
    /// verify the signature with it again.
    ResultCode (*signTellingKey)(ISigningConfig& config, const std::uint8_t* data,
                                 const std::uint32_t& length, std::vector<std::uint8_t>& signature,
                                 std::vector<std::uint8_t>& verifiedWith) = nullptr;
};

extern const Backend kLocalKeyBackend;  ///< mode 1, backends/local_key.cpp
extern const Backend kHsmBackend;       ///< mode 2, backends/hsm_backend.cpp
extern const Backend kServiceBackend;   ///< mode 3, backends/service_backend.cpp

/// The back-end of `mode`, or null when no mode (or an unknown one) is set.
const Backend* backendFor(SigningMode mode) noexcept;

}  // namespace quv

#endif  // QUV_BACKENDS_BACKEND_H
