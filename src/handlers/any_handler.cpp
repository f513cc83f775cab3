#include "handlers/any_handler.h"

namespace quv {

HandlerPtr<AnyHandler> AnyHandler::create(ISigningConfig* config, const std::uint8_t* data,
                                          std::uint32_t size) {
    return HandlerPtr<AnyHandler>(new AnyHandler(config, data, size));
}

AnyHandler::AnyHandler(ISigningConfig* configuration, const std::uint8_t* data, std::uint32_t size)
    : SigningHandler(nullptr, configuration) {
    callerData = data;
    dataToSignLength = size;
}

ResultCode AnyHandler::prepareDataToSign() noexcept {
    return callerData == nullptr || dataToSignLength == 0 ? SIGN_ERR_INVALID_INPUT : SIGN_OK;
}

}  // namespace quv
