// QUVSigningConfig: the signing configuration behind ISigningConfig.
#ifndef QUV_CONFIG_QUV_SIGNING_CONFIG_H
#define QUV_CONFIG_QUV_SIGNING_CONFIG_H

#include "quv_mobile_signing.h"

#include <cstdint>
#include <string>

namespace quv {

/// The default of every configuration string; as a mode-1 pass phrase it means
/// that the key has none.
extern const std::string kNotSet;

/// Each setter tests its record in a fixed order and changes the configuration
/// only when every test passes. Never throws out of a slot.
class QUVSigningConfig final : public ISigningConfig {
public:
    QUVSigningConfig();

    ResultCode setLocalKeyParams(const LocalKeyParams* params) noexcept override;
    ResultCode setHsmParams(const HsmParams* params) noexcept override;
    ResultCode setServiceParams(const ServiceParams* params) noexcept override;
    ResultCode setClientFile1(const String* path) noexcept override;
    void getLocalKeyParams(LocalKeyParams* params) noexcept override;
    void getHsmParams(HsmParams* params) noexcept override;
    void getServiceParams(ServiceParams* params) noexcept override;
    SigningMode getMode() noexcept override;
    void release() noexcept override;

private:
    SigningMode mode = SIGNING_MODE_UNSET;
    String keyFile;
    String passphrase;
    String hsmParam1;
    String hsmParam2;
    String hexId;
    std::int32_t spid = 0;
    std::int32_t keyId = 0;
    String clientFile1;
    String clientFile2;
    String clientParam;
};

}  // namespace quv

#endif  // QUV_CONFIG_QUV_SIGNING_CONFIG_H
