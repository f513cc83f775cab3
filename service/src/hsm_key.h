// Signing keys that stay on a PKCS#11 token, used through the hsmlib2 layer.
// The layer's own settings (HSMLIB2_MODULE, HSMLIB2_PIN_SOURCE in the
// service's environment) choose the module and the PIN; the service only names
// the token and the key by their labels.
#ifndef QUV_SERVICE_HSM_KEY_H
#define QUV_SERVICE_HSM_KEY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quv_service {

struct HsmKeyRef {
    std::string token;  ///< the token's label
    std::string key;    ///< the key's label (CKA_LABEL)
};

/// What became of an operation on a token key.
enum class HsmOutcome {
    kOk,
    kKeyAbsent,  ///< the token or the key is not (or no longer) there
    kFailed,     ///< any other failure: settings, login, device, malformed output
};

struct HsmResult {
    HsmOutcome outcome = HsmOutcome::kFailed;
    std::string detail;  ///< the layer's result name or what was wrong; no secret
};

/// The key's public key as a PKCS#1 RSAPublicKey DER.
HsmResult hsmPublicKeyDer(const HsmKeyRef& ref, std::vector<std::uint8_t>& der);

/// RSA PKCS#1 v1.5 over SHA-256 of `data`; `signature` is written only on success.
HsmResult hsmSign(const HsmKeyRef& ref, const std::uint8_t* data, std::size_t length,
                  std::vector<std::uint8_t>& signature);

/// The start-up check of a configured token key: the public key can be read,
/// and a signature made with the private key verifies with it. On success
/// `der` holds the public key (PKCS#1 RSAPublicKey DER); on failure `error`
/// says what is wrong.
bool checkHsmKey(const HsmKeyRef& ref, std::vector<std::uint8_t>& der, std::string& error);

}  // namespace quv_service

#endif  // QUV_SERVICE_HSM_KEY_H
