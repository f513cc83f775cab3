#include "handlers/signing_handler.h"

#include "backends/backend.h"
#include "handlers/public_key_fetcher.h"
#include "util/diagnostics.h"
#include "util/guarded.h"

namespace quv {

ResultCode runPipeline(SigningHandler& handler) noexcept {
    if (const ResultCode rc = handler.validateInput(); rc != SIGN_OK) return rc;
    if (const ResultCode rc = handler.prepareDataToSign(); rc != SIGN_OK) return rc;
    if (const ResultCode rc = handler.fetchPublicKeyParts(); rc != SIGN_OK) return rc;
    if (const ResultCode rc = handler.signData(); rc != SIGN_OK) return rc;
    return handler.assembleOutput();
}

ResultCode SigningHandler::signData() noexcept {
    return guarded(SIGN_ERR_SIGNING, [this]() -> ResultCode {
        const Backend* backend = backendFor(config->getMode());
        if (backend == nullptr) return SIGN_ERR_SIGNING;
        signatureKey.clear();
        const ResultCode rc =
            wantsSignatureKey && backend->signTellingKey != nullptr
                ? backend->signTellingKey(*config, bytesToSign(), dataToSignLength, signature,
                                          signatureKey)
                : backend->sign(*config, bytesToSign(), dataToSignLength, signature);
        if (rc != SIGN_OK) signatureKey.clear();
        return rc == SIGN_OK ? SIGN_OK : SIGN_ERR_SIGNING;
    });
}

ResultCode SigningHandler::fetchPublicKeyParts() noexcept {
    return guarded(SIGN_ERR_PUBLIC_KEY, [this]() -> ResultCode {
        PublicKeyFetcher fetcher(config);
        if (fetcher.fetch() != SIGN_OK) return SIGN_ERR_PUBLIC_KEY;
        fetcher.extractExponent(exponent, exponentLength);
        if (exponent.empty() || exponentLength == 0) {
            diagnostics::noteCause(
                "the public key is not an RSA public key with an exponent of 1 to 3 bytes");
            return SIGN_ERR_EXPONENT;
        }
        fetcher.extractModulus(modulus, modulusLength);
        if (modulus.empty() || modulusLength == 0) {
            diagnostics::noteCause("the public key's modulus is not 256 bytes: not an RSA-2048 key");
            return SIGN_ERR_MODULUS;
        }
        publicKey.assign(fetcher.getKey(), fetcher.getKey() + fetcher.getKeyLength());
        return SIGN_OK;
    });
}

}  // namespace quv
