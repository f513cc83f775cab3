// The OpenSSL work of quv-sign that does not go through the signing library:
// digests, public key decoding and encoding, and signature checks.
#ifndef QUV_SIGN_CRYPTO_H
#define QUV_SIGN_CRYPTO_H

#include "quv/ossl.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quv_sign {

using quv::ossl::PKey;

using Sha256 = std::array<std::uint8_t, 32>;

/// SHA-256 of the concatenation of the given pieces.
Sha256 sha256(const std::vector<std::pair<const std::uint8_t*, std::size_t>>& pieces);

/// Lower-case hexadecimal text of `size` bytes.
std::string toHex(const std::uint8_t* bytes, std::size_t size);

/// An RSA public key from a PKCS#1 RSAPublicKey DER structure (the form the
/// library hands out); null if the bytes are not exactly one such structure.
PKey rsaFromPkcs1Der(const std::vector<std::uint8_t>& der);

/// An RSA public key from its big-endian modulus and exponent; null when they
/// do not make a key. The caller tests size and parity: OpenSSL's own public
/// key test is not applied, since it refuses small exponents such as 3, which
/// the library signs with.
PKey rsaFromParts(const std::uint8_t* modulus, std::size_t modulusSize,
                  const std::uint8_t* exponent, std::size_t exponentSize);

/// A public key from a file's bytes: PEM or DER, SubjectPublicKeyInfo or
/// PKCS#1 RSAPublicKey. Null when nothing in it decodes.
PKey decodePublicKey(const std::vector<std::uint8_t>& bytes);

/// The key as PEM SubjectPublicKeyInfo ("-----BEGIN PUBLIC KEY-----"), the form
/// `openssl dgst -verify` and most tools take. Empty on failure.
std::string toSubjectPublicKeyInfoPem(EVP_PKEY* key);

/// True when `signature` is an RSA PKCS#1 v1.5 SHA-256 signature under `key`
/// of the concatenation of the given pieces.
bool verifySha256(EVP_PKEY* key, const std::vector<std::pair<const std::uint8_t*, std::size_t>>& pieces,
                  const std::uint8_t* signature, std::size_t signatureSize);

/// The big-endian modulus and public exponent of an RSA key, each in its
/// shortest form. False when `key` is not an RSA key.
bool rsaParts(EVP_PKEY* key, std::vector<std::uint8_t>& modulus, std::vector<std::uint8_t>& exponent);

/// "SHA256:" and the hex SHA-256 of the key's SubjectPublicKeyInfo DER (what
/// `openssl pkey -pubin -outform DER | sha256sum` shows); empty on failure.
std::string keyFingerprint(EVP_PKEY* key);

/// A new RSA-2048 key with exponent 65537; null on failure.
PKey generateRsa2048();

/// The private key as PEM PKCS#8; encrypted with AES-256-CBC under
/// `passphrase` when one is given (the pass phrase is not kept). Empty on failure.
std::string toPkcs8Pem(EVP_PKEY* key, const std::string* passphrase);

}  // namespace quv_sign

#endif  // QUV_SIGN_CRYPTO_H
