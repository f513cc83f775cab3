// AnyHandler: signs arbitrary caller data (getSignatureDataToSign).
#ifndef QUV_HANDLERS_ANY_HANDLER_H
#define QUV_HANDLERS_ANY_HANDLER_H

#include "handlers/signing_handler.h"

namespace quv {

class AnyHandler final : public SigningHandler {
public:
    /// Signs the caller's `size` bytes at `data`, read in place: they must stay
    /// unchanged and alive until the handler is released. Throws std::bad_alloc.
    static HandlerPtr<AnyHandler> create(ISigningConfig* config, const std::uint8_t* data,
                                         std::uint32_t size);

    ResultCode validateInput() noexcept override { return SIGN_OK; }
    /// SIGN_ERR_INVALID_INPUT when there is no data; the data is already in place.
    ResultCode prepareDataToSign() noexcept override;
    ResultCode assembleOutput() noexcept override { return SIGN_OK; }
    void release() noexcept override { delete this; }

    const std::uint8_t* getSignature() const { return signature.empty() ? nullptr : signature.data(); }
    std::uint32_t getSignatureLength() const { return static_cast<std::uint32_t>(signature.size()); }

private:
    AnyHandler(ISigningConfig* configuration, const std::uint8_t* data, std::uint32_t size);
};

}  // namespace quv

#endif  // QUV_HANDLERS_ANY_HANDLER_H
