// ZNRHandler: builds and signs the ZNR header held in a field store (blob type 0).
#ifndef QUV_HANDLERS_ZNR_HANDLER_H
#define QUV_HANDLERS_ZNR_HANDLER_H

#include "handlers/signing_handler.h"

namespace quv {

/// The ZNR header: 15 caller fields (ids 0-5, 7-15) make bytes 0..127 together
/// with the size field 6; the library adds modulus (16), exponent (17) and
/// signature (18); the payload (19) follows at offset 644. Signed are bytes
/// 0..127 followed by the payload.
class ZNRHandler final : public SigningHandler {
public:
    static constexpr std::uint32_t kPayloadId = 19;
    static constexpr std::uint32_t kPayloadOffset = 644;

    /// Throws std::bad_alloc.
    static HandlerPtr<ZNRHandler> create(ISigningBlob* blob, ISigningConfig* config);

    /// Checks the 16 caller fields against the layout and adds field 6.
    ResultCode validateInput() override;
    /// Concatenates the stored fields in id order into dataToSign.
    ResultCode prepareDataToSign() override;
    /// Adds fields 16, 17 and 18 and checks that the store holds ids 0..19.
    ResultCode assembleOutput() override;
    void release() override { delete this; }

private:
    ZNRHandler(ISigningBlob* store, ISigningConfig* configuration)
        : SigningHandler(store, configuration) {}
    ResultCode addSizeField();

    const std::int32_t expectedFieldCount = 20;
};

}  // namespace quv

#endif  // QUV_HANDLERS_ZNR_HANDLER_H
