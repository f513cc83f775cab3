// The signed image that quv-sign writes and checks: the 644-byte header of 19
// fields followed by the payload (field 19), as include/quv_image_layout.h
// lays it out. Field 6 is the image size in 4-byte units (little-endian);
// field 18 is an RSA-2048 PKCS#1 v1.5 SHA-256 signature over bytes 0..127
// followed by the payload.
//
// Everything here works on untrusted bytes and checks every bound itself.
#ifndef QUV_SIGN_IMAGE_H
#define QUV_SIGN_IMAGE_H

#include "crypto.h"
#include "quv_image_layout.h"

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quv_sign {

struct FieldLayout {
    std::uint32_t id;
    std::uint32_t offset;
    std::uint32_t size;
};

using quv::layout::kExponentId;
using quv::layout::kHeaderSize;
using quv::layout::kModulusId;
using quv::layout::kPayloadId;
using quv::layout::kSignatureId;
using quv::layout::kSignedPrefixSize;
using quv::layout::kSizeFieldId;
inline constexpr std::uint32_t kModulusSize = quv::layout::field(kModulusId).size;
inline constexpr std::uint32_t kSignatureSize = quv::layout::field(kSignatureId).size;
/// The largest payload the size field can count (39355 bytes).
inline constexpr std::uint32_t kMaxPayloadSize = quv::layout::kLargestPayloadSize;

/// The 19 fixed header fields, ids 0..18, in id (and offset) order.
const std::vector<FieldLayout>& headerLayout();

/// The fields the host supplies for a header: ids 0..5 and 7..15.
std::vector<FieldLayout> hostFields();

/// The outcome of checking an image.
struct Verdict {
    bool ok = false;
    std::string reason;  ///< one line: what failed, or what was proved
};

/// Checks an image on its own: its length against the size field, the
/// embedded exponent and modulus (an RSA-2048 public key), and the signature
/// over bytes 0..127 plus the payload. With `expectedKey` it also checks that
/// the embedded key is that key; without one, a valid image only shows that
/// whoever made it held the key embedded in it.
Verdict verifyImage(const std::vector<std::uint8_t>& image, EVP_PKEY* expectedKey);

/// The bytes the signature of an image covers: the 128-byte prefix with the
/// size field (bytes 24..27) set for `payloadSize`, then the payload. False
/// when the payload is larger than kMaxPayloadSize.
bool bytesToSign(const std::uint8_t* prefix, const std::uint8_t* payload, std::size_t payloadSize,
                 std::vector<std::uint8_t>& out);

/// An image from its signed bytes (as bytesToSign makes them), an RSA-2048
/// public key and a 256-byte signature. False, with a one-line reason, when
/// the key cannot be embedded (not RSA-2048, or an exponent of 4 bytes or
/// more); the signature is not checked here.
bool assembleImage(const std::vector<std::uint8_t>& signedBytes, EVP_PKEY* key,
                   const std::uint8_t* signature, std::size_t signatureSize,
                   std::vector<std::uint8_t>& image, std::string& error);

/// The RSA public key embedded in fields 16 and 17, or null when the image is
/// too short or the fields do not make a key.
PKey embeddedKey(const std::vector<std::uint8_t>& image);

/// One field of an image as inspect shows it.
struct ShownField {
    std::uint32_t id;
    std::uint32_t offset;
    std::uint64_t size;
    std::string hex;     ///< the bytes in hex, for fields of up to kShowInFull bytes
    std::string sha256;  ///< the SHA-256 of the bytes in hex, for larger fields
};

/// Fields of up to this many bytes are shown in full, larger ones by digest.
inline constexpr std::uint32_t kShowInFull = 64;

/// What an image holds, as far as it goes: every header field that lies
/// wholly inside it and, when the header is complete, the payload.
struct ImageDescription {
    std::uint64_t length = 0;
    bool complete = false;         ///< at least the 644 header bytes
    bool hasSizeField = false;
    std::uint32_t sizeUnits = 0;   ///< field 6, when present
    std::vector<std::uint8_t> exponent;  ///< from field 17, empty when none
    std::vector<ShownField> fields;
};

ImageDescription describeImage(const std::vector<std::uint8_t>& image);

/// The embedded public exponent's bytes (big-endian, without the trailing
/// zero fill), or empty when field 17 does not hold one.
std::vector<std::uint8_t> exponentBytes(const std::uint8_t* field17);

/// Little-endian 32-bit word at `p`.
std::uint32_t readLe32(const std::uint8_t* p);

}  // namespace quv_sign

#endif  // QUV_SIGN_IMAGE_H
