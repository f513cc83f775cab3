#include "handlers/any_handler.h"

namespace quv {

HandlerPtr<AnyHandler> AnyHandler::create(ISigningConfig* config, std::vector<std::uint8_t> data) {
    return HandlerPtr<AnyHandler>(new AnyHandler(config, std::move(data)));
}

AnyHandler::AnyHandler(ISigningConfig* configuration, std::vector<std::uint8_t> data)
    : SigningHandler(nullptr, configuration) {
    dataToSignLength = static_cast<std::uint32_t>(data.size());
    dataToSign = std::move(data);
}

ResultCode AnyHandler::prepareDataToSign() noexcept {
    return dataToSign.empty() ? SIGN_ERR_INVALID_INPUT : SIGN_OK;
}

}  // namespace quv
