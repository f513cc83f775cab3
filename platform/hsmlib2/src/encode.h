// The text forms the layer hands back: a signature as base64 lines, an RSA
// public key as a PEM SubjectPublicKeyInfo.
#ifndef HSMLIB2_ENCODE_H
#define HSMLIB2_ENCODE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hsmlib2 {

/// Base64 (RFC 4648, padded) of the bytes in lines of `lineLength`
/// characters, every line, the last included, ending with CR LF.
std::string base64Lines(const std::uint8_t* data, std::size_t length, std::size_t lineLength);

/// The PEM public key ("-----BEGIN PUBLIC KEY-----", 64-character base64
/// lines, LF line ends) of the RSA key with the given big-endian modulus and
/// public exponent; empty when OpenSSL refuses them.
std::string rsaPublicKeyPem(const std::vector<std::uint8_t>& modulus,
                            const std::vector<std::uint8_t>& exponent);

}  // namespace hsmlib2

#endif  // HSMLIB2_ENCODE_H
