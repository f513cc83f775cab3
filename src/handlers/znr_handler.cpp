#include "handlers/znr_handler.h"

#include "util/diagnostics.h"
#include "util/signature_check.h"

#include "quv_image_layout.h"
#include "util/encoding.h"
#include "util/guarded.h"

#include <cstring>
#include <string>

namespace quv {

namespace {

using layout::Supplier;

// The header field that the library adds as `id`, with `data`.
HeaderField libraryField(std::uint32_t id, std::uint8_t* data) {
    const layout::Field& row = layout::field(id);
    return HeaderField{row.id, row.offset, row.size, data};
}

}  // namespace

HandlerPtr<ZNRHandler> ZNRHandler::create(ISigningBlob* blob, ISigningConfig* config) {
    return HandlerPtr<ZNRHandler>(new ZNRHandler(blob, config));
}

ResultCode ZNRHandler::validateInput() noexcept {
    return guarded(SIGN_ERR_INVALID_INPUT, [this] { return checkCallerFields(); });
}

ResultCode ZNRHandler::prepareDataToSign() noexcept {
    return guarded(SIGN_ERR_INVALID_INPUT, [this] { return concatenateFields(); });
}

ResultCode ZNRHandler::assembleOutput() noexcept {
    return guarded(SIGN_ERR_OUTPUT_INCOMPLETE, [this] { return addKeyAndSignature(); });
}

ResultCode ZNRHandler::checkCallerFields() {
    if (blob == nullptr) return SIGN_ERR_NO_BLOB;
    if (blob->getFieldCount() != layout::kCallerFieldCount) return SIGN_ERR_FIELD_COUNT;

    // The caller's rows in table order: ids 0-5, 7-15, then the payload, whose
    // offset and size are never compared.
    std::uint32_t fixedSum = 0;
    for (const layout::Field& row : layout::kFields) {
        if (row.supplier != Supplier::kCaller) continue;
        HeaderField field{};
        if (blob->getField(row.id, &field) != SIGN_OK) return SIGN_ERR_INVALID_INPUT;
        if (field.data == nullptr) return SIGN_ERR_FIELD_EMPTY;
        if (field.id == layout::kPayloadId) {
            payloadSize = field.size;
            continue;
        }
        if (field.offset != row.offset || field.size != row.size) return SIGN_ERR_FIELD_LAYOUT;
        fixedSum += field.size;
    }
    dataToSignLength = fixedSum + layout::field(layout::kSizeFieldId).size + payloadSize;
    if (fixedSum != layout::kCallerFixedSize) return SIGN_ERR_INVALID_INPUT;
    return computeSizeField();
}

ResultCode ZNRHandler::computeSizeField() {
    // The size in 4-byte units, the remainder dropped. Computed in 64 bits: in
    // 32 bits a payload near 4 GiB would wrap (as it wraps dataToSignLength)
    // and slip under the range check.
    const std::uint64_t units =
        (std::uint64_t{layout::kSignedPrefixSize} + payloadSize + layout::kKeyAndSignatureSize) /
        layout::kSizeUnit;
    if (units > layout::kLargestSizeFieldValue) return SIGN_ERR_SIZE_RANGE;
    sizeFieldValue = static_cast<std::uint32_t>(units);

    decimalToBytes(std::to_string(sizeFieldValue), sizeof sizeField, sizeField);
    return SIGN_OK;
}

ResultCode ZNRHandler::concatenateFields() {
    dataToSign.assign(dataToSignLength, 0);

    // Concatenate in id order, field 6 from validation in its place. The
    // store validated above holds ids 0..5, 7..15 and 19, so the walk never
    // needs to look beyond the payload's id; a store that reports more fields
    // than it returns, a field 6 of its own, or sizes other than those
    // validated, is refused instead of being walked without end or written
    // past the buffer.
    const std::uint32_t expected = blob->getFieldCount();
    std::uint32_t appended = 0;
    std::uint32_t position = 0;
    for (std::uint32_t id = 0; appended != blob->getFieldCount(); ++id) {
        if (id > layout::kPayloadId || blob->getFieldCount() != expected) {
            return SIGN_ERR_INVALID_INPUT;
        }
        HeaderField field{};
        const bool stored = blob->getField(id, &field) == SIGN_OK;
        if (id == layout::kSizeFieldId) {
            if (stored || sizeof sizeField > dataToSignLength - position) {
                return SIGN_ERR_INVALID_INPUT;
            }
            std::memcpy(dataToSign.data() + position, sizeField, sizeof sizeField);
            position += sizeof sizeField;
            continue;
        }
        if (!stored) continue;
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

ResultCode ZNRHandler::addKeyAndSignature() {
    // The store takes exactly 256, 4 and 256 bytes; buffers of any other size
    // are refused rather than read past or padded.
    const struct {
        std::uint32_t id;
        std::uint8_t* data;
        std::size_t size;
        ResultCode refused;
    } added[] = {
        {layout::kSizeFieldId, sizeField, sizeof sizeField, SIGN_ERR_ADD_SIZE},
        {layout::kModulusId, modulus.data(), modulus.size(), SIGN_ERR_ADD_MODULUS},
        {layout::kExponentId, exponent.data(), exponent.size(), SIGN_ERR_ADD_EXPONENT},
        {layout::kSignatureId, signature.data(), signature.size(), SIGN_ERR_ADD_SIGNATURE},
    };
    // A header is only finished when its signature verifies with the key it
    // carries: a back-end may sign with another key than the one fetched (a
    // service key other than the SPID's published one, a token whose public
    // key object is not the private key's half, a key file replaced between
    // the two reads). A back-end that verified the signature over these bytes
    // with the very key fetched has made this check already.
    const bool verifiedWithFetchedKey = !signatureKey.empty() && signatureKey == publicKey;
    if (signature.size() == layout::field(layout::kSignatureId).size &&
        modulus.size() == layout::field(layout::kModulusId).size && !verifiedWithFetchedKey &&
        !signatureMatchesKeyParts(modulus, exponent.data(), exponentLength, dataToSign.data(),
                                  dataToSignLength, signature)) {
        diagnostics::noteCause("the signature does not verify with the public key placed in "
                               "fields 16 and 17: the signing key is another key");
        return SIGN_ERR_SIGNING;
    }
    // The four library fields together, the first change to the store, once
    // each has the size its row wants.
    for (const auto& a : added) {
        if (a.size != layout::field(a.id).size) return a.refused;
    }
    for (const auto& a : added) {
        const HeaderField field = libraryField(a.id, a.data);
        if (blob->addField(&field) != SIGN_OK) return a.refused;
    }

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
