#include "handlers/znr_handler.h"

#include "util/encoding.h"

#include <cstring>
#include <string>

namespace quv {

namespace {

struct LayoutRow {
    std::uint32_t id;
    std::uint32_t offset;
    std::uint32_t size;
};

// The rows validateInput walks, in order: the 15 caller fields, then the
// payload, whose offset and size are never compared.
constexpr LayoutRow kLayout[] = {
    {0, 0, 4},    {1, 4, 4},    {2, 8, 4},     {3, 12, 4},   {4, 16, 4},  {5, 20, 4},
    {7, 28, 4},   {8, 32, 4},   {9, 36, 4},    {10, 40, 4},  {11, 44, 4}, {12, 48, 8},
    {13, 56, 64}, {14, 120, 4}, {15, 124, 4},  {ZNRHandler::kPayloadId, ZNRHandler::kPayloadOffset, 0},
};
constexpr std::uint32_t kCallerFieldCount = 16;
constexpr std::uint32_t kFixedFieldsSize = 124;

constexpr std::uint32_t kSizeFieldId = 6;
constexpr std::uint32_t kSizeFieldOffset = 24;
constexpr std::uint32_t kSizeFieldSize = 4;
// Sizes of fields 16, 17 and 18, which are not signed but count in field 6.
constexpr std::uint32_t kKeyAndSignatureSize = 516;
constexpr std::uint32_t kLargestSizeFieldValue = 9999;  // four decimal digits

constexpr std::uint32_t kModulusId = 16, kModulusOffset = 128, kModulusSize = 256;
constexpr std::uint32_t kExponentId = 17, kExponentOffset = 384, kExponentSize = 4;
constexpr std::uint32_t kSignatureId = 18, kSignatureOffset = 388, kSignatureSize = 256;

}  // namespace

HandlerPtr<ZNRHandler> ZNRHandler::create(ISigningBlob* blob, ISigningConfig* config) {
    return HandlerPtr<ZNRHandler>(new ZNRHandler(blob, config));
}

ResultCode ZNRHandler::validateInput() {
    if (blob == nullptr) return SIGN_ERR_NO_BLOB;
    if (blob->getFieldCount() != kCallerFieldCount) return SIGN_ERR_FIELD_COUNT;

    std::uint32_t fixedSum = 0;
    for (const LayoutRow& row : kLayout) {
        HeaderField field{};
        if (blob->getField(row.id, &field) != SIGN_OK) return SIGN_ERR_INVALID_INPUT;
        if (field.data == nullptr) return SIGN_ERR_FIELD_EMPTY;
        if (field.id == kPayloadId) {
            payloadSize = field.size;
            continue;
        }
        if (field.offset != row.offset || field.size != row.size) return SIGN_ERR_FIELD_LAYOUT;
        fixedSum += field.size;
    }
    dataToSignLength = fixedSum + kSizeFieldSize + payloadSize;
    if (fixedSum != kFixedFieldsSize) return SIGN_ERR_INVALID_INPUT;
    return addSizeField();
}

ResultCode ZNRHandler::addSizeField() {
    // Unsigned 32-bit arithmetic, the remainder dropped. A payload near 4 GiB
    // wraps dataToSignLength; compute in 64 bits so that it cannot slip under
    // the range check.
    const std::uint64_t units =
        (std::uint64_t{kFixedFieldsSize} + kSizeFieldSize + payloadSize + kKeyAndSignatureSize) / 4;
    if (units > kLargestSizeFieldValue) return SIGN_ERR_SIZE_RANGE;
    sizeFieldValue = static_cast<std::uint32_t>(units);

    std::uint8_t bytes[kSizeFieldSize];
    decimalToBytes(std::to_string(sizeFieldValue), kSizeFieldSize, bytes);
    const HeaderField field{kSizeFieldId, kSizeFieldOffset, kSizeFieldSize, bytes};
    if (blob->addField(&field) != SIGN_OK) return SIGN_ERR_ADD_SIZE;
    return SIGN_OK;
}

ResultCode ZNRHandler::prepareDataToSign() {
    dataToSign.assign(dataToSignLength, 0);

    // Concatenate in id order. The store validated above holds ids 0..15 and
    // 19, so the walk never needs to look beyond the payload's id; a store that
    // reports more fields than it returns, or sizes other than those validated,
    // is refused instead of being walked without end or written past the buffer.
    const std::uint32_t expected = blob->getFieldCount();
    std::uint32_t appended = 0;
    std::uint32_t position = 0;
    for (std::uint32_t id = 0; appended != blob->getFieldCount(); ++id) {
        if (id > kPayloadId || blob->getFieldCount() != expected) return SIGN_ERR_INVALID_INPUT;
        HeaderField field{};
        if (blob->getField(id, &field) != SIGN_OK) continue;
        if (field.size > dataToSignLength - position ||
            (field.size != 0 && field.data == nullptr)) {
            return SIGN_ERR_INVALID_INPUT;
        }
        if (field.size != 0) std::memcpy(dataToSign.data() + position, field.data, field.size);
        position += field.size;
        ++appended;
    }
    if (position != dataToSignLength) return SIGN_ERR_INVALID_INPUT;
    return SIGN_OK;
}

ResultCode ZNRHandler::assembleOutput() {
    // The store takes exactly 256, 4 and 256 bytes; buffers of any other size
    // are refused rather than read past or padded.
    if (modulus.size() != kModulusSize) return SIGN_ERR_ADD_MODULUS;
    const HeaderField modulusField{kModulusId, kModulusOffset, kModulusSize, modulus.data()};
    if (blob->addField(&modulusField) != SIGN_OK) return SIGN_ERR_ADD_MODULUS;

    if (exponent.size() != kExponentSize) return SIGN_ERR_ADD_EXPONENT;
    const HeaderField exponentField{kExponentId, kExponentOffset, kExponentSize, exponent.data()};
    if (blob->addField(&exponentField) != SIGN_OK) return SIGN_ERR_ADD_EXPONENT;

    if (signature.size() != kSignatureSize) return SIGN_ERR_ADD_SIGNATURE;
    const HeaderField signatureField{kSignatureId, kSignatureOffset, kSignatureSize,
                                     signature.data()};
    if (blob->addField(&signatureField) != SIGN_OK) return SIGN_ERR_ADD_SIGNATURE;

    if (blob->getFieldCount() != static_cast<std::uint32_t>(expectedFieldCount)) {
        return SIGN_ERR_OUTPUT_INCOMPLETE;
    }
    for (std::uint32_t id = 0; id < static_cast<std::uint32_t>(expectedFieldCount); ++id) {
        HeaderField field{};
        if (blob->getField(id, &field) != SIGN_OK || field.id != id || field.data == nullptr) {
            return SIGN_ERR_OUTPUT_INCOMPLETE;
        }
    }
    return SIGN_OK;
}

}  // namespace quv
