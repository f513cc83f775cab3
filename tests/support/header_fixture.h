// Building ZNR headers the way a host does: the 16 caller fields into a store,
// and the finished 20 fields laid out as an image.
#ifndef QUV_TEST_SUPPORT_HEADER_FIXTURE_H
#define QUV_TEST_SUPPORT_HEADER_FIXTURE_H

#include "quv_mobile_signing.h"
#include "quv_signing_ptr.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quv_test {

struct LayoutField {
    std::uint32_t id;
    std::uint32_t offset;
    std::uint32_t size;
};

/// The 15 fields of the first 128 header bytes that the host supplies.
extern const LayoutField kCallerFields[15];
constexpr std::uint32_t kPayloadId = 19;
constexpr std::uint32_t kPayloadOffset = 644;
constexpr std::uint32_t kHeaderSize = 644;

/// A recognisable 128-byte header prefix (bytes 24..27 left zero: the library
/// computes field 6).
std::vector<std::uint8_t> samplePrefix();
/// `size` bytes of recognisable payload.
std::vector<std::uint8_t> samplePayload(std::size_t size);

/// Sets type 0 and adds the 15 caller fields cut from `prefix` and the payload.
void fillStore(ISigningBlob& blob, const std::vector<std::uint8_t>& prefix,
               const std::vector<std::uint8_t>& payload);

/// The bytes of stored field `id` (empty when the store has none).
std::vector<std::uint8_t> fieldBytes(ISigningBlob& blob, std::uint32_t id);

/// Lays the store's fields 0..19 out at their offsets: 644 header bytes, then
/// the payload.
std::vector<std::uint8_t> layOutImage(ISigningBlob& blob);

/// What the signature covers: image bytes 0..127 followed by the payload.
std::vector<std::uint8_t> signedPart(const std::vector<std::uint8_t>& image);

/// The host owners of include/quv_signing_ptr.h under the names the
/// diagnostics and HSM decoding tests use.
using StorePtr = quv::BlobPtr;
using ConfigPtr = quv::ConfigPtr;
using BlobRelease = quv::Release;
using ConfigRelease = quv::Release;

/// A new configuration in mode 1 with the PEM key file `keyFile` (a test
/// failure when the setter refuses it).
quv::ConfigPtr localKeyConfig(const std::string& keyFile, const std::string& passphrase = "NOTSET");

/// A new store filled by fillStore with samplePrefix() and `payload`.
quv::BlobPtr sampleStore(const std::vector<std::uint8_t>& payload);

/// What a finished store's signature covers: fields 0..15 as laid out, then
/// the payload (signedPart of layOutImage).
std::vector<std::uint8_t> signedBytes(ISigningBlob& blob);

}  // namespace quv_test

#endif  // QUV_TEST_SUPPORT_HEADER_FIXTURE_H
