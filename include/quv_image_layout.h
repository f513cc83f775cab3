// quv_image_layout: the layout of the signed ZNR image that createSigningHeader
// builds (blob type 0), as one table for the library and for hosts.
//
// Header-only and free of the library: a host that lays out or checks images
// includes it on its own. Every number a host needs (the header size, where the
// size field, the key and the signature lie, how large the payload may be) is
// derived from the table below and pinned at compile time.
//
//   bytes   0..127  fields 0..15: 15 caller fields and the size field (6)
//   bytes 128..383  field 16, the RSA modulus, big-endian
//   bytes 384..387  field 17, the public exponent's big-endian bytes, then 0s
//   bytes 388..643  field 18, the signature over bytes 0..127 and the payload
//   bytes 644..     field 19, the payload
#ifndef QUV_IMAGE_LAYOUT_H
#define QUV_IMAGE_LAYOUT_H

#include <cstddef>
#include <cstdint>

namespace quv::layout {

/// Who puts a field into the store.
enum class Supplier : std::uint8_t {
    kCaller,           ///< the host, before createSigningHeader
    kLibraryValidate,  ///< the library, at the end of the input checks (field 6)
    kLibraryAssemble,  ///< the library, after signing (fields 16, 17, 18)
};

/// One field of the image. The payload's size is its length, written 0 here.
struct Field {
    std::uint32_t id;
    std::uint32_t offset;
    std::uint32_t size;
    Supplier supplier;
};

inline constexpr std::uint32_t kSizeFieldId = 6;
inline constexpr std::uint32_t kModulusId = 16;
inline constexpr std::uint32_t kExponentId = 17;
inline constexpr std::uint32_t kSignatureId = 18;
inline constexpr std::uint32_t kPayloadId = 19;

/// The 20 fields in id order; the header fields lie back to back in that order.
inline constexpr Field kFields[] = {
    {0, 0, 4, Supplier::kCaller},
    {1, 4, 4, Supplier::kCaller},
    {2, 8, 4, Supplier::kCaller},
    {3, 12, 4, Supplier::kCaller},
    {4, 16, 4, Supplier::kCaller},
    {5, 20, 4, Supplier::kCaller},
    {kSizeFieldId, 24, 4, Supplier::kLibraryValidate},
    {7, 28, 4, Supplier::kCaller},
    {8, 32, 4, Supplier::kCaller},
    {9, 36, 4, Supplier::kCaller},
    {10, 40, 4, Supplier::kCaller},
    {11, 44, 4, Supplier::kCaller},
    {12, 48, 8, Supplier::kCaller},
    {13, 56, 64, Supplier::kCaller},
    {14, 120, 4, Supplier::kCaller},
    {15, 124, 4, Supplier::kCaller},
    {kModulusId, 128, 256, Supplier::kLibraryAssemble},
    {kExponentId, 384, 4, Supplier::kLibraryAssemble},
    {kSignatureId, 388, 256, Supplier::kLibraryAssemble},
    {kPayloadId, 644, 0, Supplier::kCaller},
};

inline constexpr std::uint32_t kFieldCount = sizeof kFields / sizeof kFields[0];

/// The row of field `id` (ids are 0..kFieldCount-1 and index the table).
constexpr const Field& field(std::uint32_t id) { return kFields[id]; }

/// The total size of the header fields (all but the payload) that `supplier` adds.
constexpr std::uint32_t headerBytesBy(Supplier supplier) {
    std::uint32_t total = 0;
    for (const Field& f : kFields) {
        if (f.id != kPayloadId && f.supplier == supplier) total += f.size;
    }
    return total;
}

/// The number of fields that the host supplies, the payload included.
constexpr std::uint32_t callerFieldCount() {
    std::uint32_t count = 0;
    for (const Field& f : kFields) {
        if (f.supplier == Supplier::kCaller) ++count;
    }
    return count;
}

/// True when every header field starts where the one before it ends.
constexpr bool headerIsContiguous() {
    for (std::uint32_t id = 1; id < kFieldCount; ++id) {
        if (kFields[id].id != id) return false;
        if (kFields[id].offset != kFields[id - 1].offset + kFields[id - 1].size) return false;
    }
    return kFields[0].id == 0 && kFields[0].offset == 0;
}

/// The header: every byte before the payload.
inline constexpr std::uint32_t kHeaderSize = field(kPayloadId).offset;
/// What the host supplies of the header's fixed fields (ids 0..5, 7..15).
inline constexpr std::uint32_t kCallerFixedSize = headerBytesBy(Supplier::kCaller);
/// Fields 16, 17 and 18: not signed, but counted by the size field.
inline constexpr std::uint32_t kKeyAndSignatureSize = headerBytesBy(Supplier::kLibraryAssemble);
/// The signed prefix: header bytes 0..127 (fields 0..15), which the payload
/// follows in what is signed.
inline constexpr std::uint32_t kSignedPrefixSize = field(kModulusId).offset;
/// The store holds this many caller fields before signing.
inline constexpr std::uint32_t kCallerFieldCount = callerFieldCount();
/// The size field holds the image size in 4-byte units, at most four decimal
/// digits.
inline constexpr std::uint32_t kSizeUnit = 4;
inline constexpr std::uint32_t kLargestSizeFieldValue = 9999;
/// The longest payload the size field can describe.
inline constexpr std::uint32_t kLargestPayloadSize =
    kLargestSizeFieldValue * kSizeUnit + (kSizeUnit - 1) - kHeaderSize;

static_assert(kFieldCount == 20, "the image has 20 fields");
static_assert(headerIsContiguous(), "header fields lie back to back in id order");
static_assert(kCallerFixedSize == 124, "the 15 fixed caller fields total 124 bytes");
static_assert(kCallerFixedSize + field(kSizeFieldId).size == kSignedPrefixSize,
              "the caller fields and the size field make the signed prefix");
static_assert(kSignedPrefixSize == 128, "fields 0..15 are bytes 0..127");
static_assert(kKeyAndSignatureSize == 516, "fields 16..18 total 516 bytes");
static_assert(kHeaderSize == 644 && kHeaderSize == kSignedPrefixSize + kKeyAndSignatureSize,
              "the payload follows the 644-byte header");
static_assert(field(kSizeFieldId).offset == 24 && field(kSizeFieldId).size == 4,
              "the size field is bytes 24..27");
static_assert(field(kModulusId).offset == 128 && field(kModulusId).size == 256,
              "the modulus is bytes 128..383");
static_assert(field(kExponentId).offset == 384 && field(kExponentId).size == 4,
              "the exponent is bytes 384..387");
static_assert(field(kSignatureId).offset == 388 && field(kSignatureId).size == 256,
              "the signature is bytes 388..643");
static_assert(kCallerFieldCount == 16, "the host supplies 15 header fields and the payload");
static_assert(kLargestPayloadSize == 39355, "a 39355-byte payload is the largest");

}  // namespace quv::layout

#endif  // QUV_IMAGE_LAYOUT_H
