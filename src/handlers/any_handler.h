// AnyHandler: signs arbitrary caller data (getSignatureDataToSign).
#ifndef QUV_HANDLERS_ANY_HANDLER_H
#define QUV_HANDLERS_ANY_HANDLER_H

#include "handlers/signing_handler.h"

namespace quv {

class AnyHandler final : public SigningHandler {
public:
    /// Takes ownership of the data to sign. Throws std::bad_alloc.
    static HandlerPtr<AnyHandler> create(ISigningConfig* config, std::vector<std::uint8_t> data);

    ResultCode validateInput() noexcept override { return SIGN_OK; }
    /// SIGN_ERR_INVALID_INPUT when there is no data; the data is already in place.
    ResultCode prepareDataToSign() noexcept override;
    ResultCode assembleOutput() noexcept override { return SIGN_OK; }
    void release() noexcept override { delete this; }

    const std::uint8_t* getSignature() const { return signature.empty() ? nullptr : signature.data(); }
    std::uint32_t getSignatureLength() const { return static_cast<std::uint32_t>(signature.size()); }

private:
    AnyHandler(ISigningConfig* configuration, std::vector<std::uint8_t> data);
};

}  // namespace quv

#endif  // QUV_HANDLERS_ANY_HANDLER_H
