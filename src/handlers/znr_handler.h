// ZNRHandler: builds and signs the ZNR header held in a field store (blob type 0).
#ifndef QUV_HANDLERS_ZNR_HANDLER_H
#define QUV_HANDLERS_ZNR_HANDLER_H

#include "handlers/signing_handler.h"
#include "quv_image_layout.h"

namespace quv {

/// The ZNR header of include/quv_image_layout.h: 15 caller fields (ids 0-5,
/// 7-15) make bytes 0..127 together with the size field 6; the library adds
/// modulus (16), exponent (17) and signature (18); the payload (19) follows
/// the header. Signed are bytes 0..127 followed by the payload.
///
/// The store is the caller's: nothing is added to it until the signature is
/// made and checked, so a call that fails before (a configuration without a
/// mode, a key that cannot be read or is not RSA-2048, a refusal of the
/// service or HSM) leaves it as it was, and the same call can be made again.
class ZNRHandler final : public SigningHandler {
public:
    /// Throws std::bad_alloc.
    static HandlerPtr<ZNRHandler> create(ISigningBlob* blob, ISigningConfig* config);

    /// Checks the 16 caller fields against the layout and computes field 6.
    ResultCode validateInput() noexcept override;
    /// Concatenates the stored fields and field 6 in id order into dataToSign.
    ResultCode prepareDataToSign() noexcept override;
    /// Checks the signature, adds fields 6, 16, 17 and 18 and checks that the
    /// store holds ids 0..19.
    ResultCode assembleOutput() noexcept override;
    void release() noexcept override { delete this; }

private:
    ZNRHandler(ISigningBlob* store, ISigningConfig* configuration)
        : SigningHandler(store, configuration) {
        wantsSignatureKey = true;  // compared with the key placed in fields 16 and 17
    }
    // The steps' work; they may throw std::bad_alloc, which the steps turn
    // into SIGN_ERR_NO_MEMORY.
    ResultCode checkCallerFields();
    ResultCode computeSizeField();
    ResultCode concatenateFields();
    ResultCode addKeyAndSignature();

    /// Field 6's bytes, computed in validation, added with the key and the
    /// signature.
    std::uint8_t sizeField[layout::field(layout::kSizeFieldId).size] = {};

    const std::int32_t expectedFieldCount = static_cast<std::int32_t>(layout::kFieldCount);
};

}  // namespace quv

#endif  // QUV_HANDLERS_ZNR_HANDLER_H
