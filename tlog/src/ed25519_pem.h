// Reading an Ed25519 private key from PEM for a key of a given name: what the
// log's note signer and a witness's cosigner share. Private to the library.
#ifndef QUV_TLOG_ED25519_PEM_H
#define QUV_TLOG_ED25519_PEM_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "quv/ossl.h"

namespace quv::tlog::detail {

/// An unencrypted PEM private key (PKCS#8) that must be Ed25519, for a key
/// named `name` (a valid key name): the key and its raw public key. False with
/// a reason (`what` names the key in it, e.g. "log key").
bool readEd25519Pem(std::string_view pem, const std::string& name, quv::ossl::PKey& key,
                    std::array<std::uint8_t, 32>& publicKey, std::string& error);

/// The whole of a key file; false when it cannot be read.
bool readKeyFile(const std::string& path, std::string& text);

}  // namespace quv::tlog::detail

#endif  // QUV_TLOG_ED25519_PEM_H
