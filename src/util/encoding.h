// Encoding helpers shared by the configuration, the header handler and the HSM
// back-end. None reports a result code and none prints.
#ifndef QUV_UTIL_ENCODING_H
#define QUV_UTIL_ENCODING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quv {

/// RFC 4648 alphabet; a character's value is its position.
extern const std::string base64Alphabet;
/// The characters a hexadecimal identifier may consist of.
extern const std::string hexDigits;

/// Decodes base64 text. Decoding stops at the end, at the first '=' or at the
/// first character outside the alphabet; what came before is kept. A partial
/// group of 2 or 3 characters yields 1 or 2 bytes; a lone character nothing.
std::string base64Decode(const std::string& text);

/// Unwraps a PEM public key (SubjectPublicKeyInfo, LF line ends) into its
/// PKCS#1 RSAPublicKey DER: the characters from position 27 to L-25, line breaks
/// dropped, base64-decoded, cut at the first 0x30 after the first 0x03 (or kept
/// whole when there is none). Replaces `out`. Always returns 0: a text that does
/// not unwrap yields a short or empty structure that the key's users reject.
int pemPublicKeyToPkcs1(const char* pem, std::uint32_t length, std::vector<std::uint8_t>& out);

/// Removes every ':' in place, then a leading "0x"; true when at least two
/// characters stood after the colons were removed and what remains is hexadecimal.
bool normalizeHexId(std::string& id);

/// Reads a decimal integer the way atoi does and writes its 32-bit two's
/// complement value little-endian into out[0..count), zero-filling the rest;
/// never writes more than `count` bytes. Returns out.
std::uint8_t* decimalToBytes(const std::string& text, std::uint32_t count, std::uint8_t* out);

}  // namespace quv

#endif  // QUV_UTIL_ENCODING_H
