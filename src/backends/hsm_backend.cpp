// Mode 2: the hardware security module through the hsmlib2 layer, called
// through the layer seam (backends/layers.h). Nothing here prints. Each
// signature is checked with the token key's public half, kept between calls
// (backends/hsm_key_cache.h) and read from the token again when a signature
// does not verify with it.

#include "backends/backend.h"
#include "backends/hsm_key_cache.h"
#include "backends/layers.h"
#include "util/diagnostics.h"
#include "util/encoding.h"
#include "util/signature_check.h"

#include <memory>
#include <string>
#include <vector>

namespace quv {

namespace {

// The layer's mechanism selector: RSA PKCS#1 v1.5 over SHA-256.
constexpr std::int32_t kSignMechanism = 15;
static_assert(kSignMechanism == HSMLIB2_MECHANISM_SHA256_RSA_PKCS);

// The layer is given no size for its output buffers, so each is as large as
// the longest text the layer writes.
constexpr std::size_t kSignatureTextSize = HSMLIB2_MAX_SIGNATURE_TEXT;
static_assert(kSignatureTextSize >= 344 + 12, "holds a 256-byte signature with line breaks");
constexpr std::size_t kPemBufferSize = 2048;
static_assert(kPemBufferSize == HSMLIB2_PEM_BUFFER_SIZE);

// The cause of a failed layer call: the call, the layer's result by name,
// the labels it was given and why the layer says it failed (never the PIN,
// which the layer reads itself).
void noteLayerFailure(const char* call, std::int32_t result, const HsmParams& params) {
    const char* name = hsmlib2ResultName(result);
    const auto causeOf = layers().HSM_lastFailureCause;
    const std::string why = layerCauseText(causeOf != nullptr ? causeOf() : nullptr);
    diagnostics::noteCause(std::string("the HSM layer's ") + call + " failed with " +
                           (name ? name : "result " + std::to_string(result)) + " (token \"" +
                           *params.hsmParam1 + "\", key \"" + *params.hsmParam2 + "\")" +
                           (why.empty() ? "" : ": " + why));
}

// The token key's public half as PKCS#1 DER, read from the token; kept for
// the signature checks that follow.
ResultCode readHsmPublicKey(const HsmParams& params, std::vector<std::uint8_t>& key) {
    std::uint32_t pemLength = 0;
    std::vector<char> pem(kPemBufferSize);
    if (const std::int32_t rc = layers().HSM_publicToPEM(
            params.hsmParam1->c_str(), params.hsmParam2->c_str(), pem.data(), &pemLength);
        rc != 0) {
        noteLayerFailure("HSM_publicToPEM", rc, params);
        return SIGN_ERR_PUBLIC_KEY;
    }
    if (pemLength > pem.size()) {
        diagnostics::noteCause("the HSM layer reported a " + std::to_string(pemLength) +
                               "-character PEM key, more than its 2048-byte buffer");
        return SIGN_ERR_PUBLIC_KEY;
    }
    std::vector<std::uint8_t> der;
    if (pemPublicKeyToPkcs1(pem.data(), pemLength, der) != 0) {
        diagnostics::noteCause("the HSM layer's PEM text holds no RSA public key");
        return SIGN_ERR_PUBLIC_KEY;
    }
    keepHsmPublicKey(hsmKeyName(*params.hsmParam1, *params.hsmParam2),
                     std::make_shared<const std::vector<std::uint8_t>>(der));
    key.swap(der);
    return SIGN_OK;
}

ResultCode fetchHsmPublicKey(ISigningConfig& config, std::vector<std::uint8_t>& key) {
    HsmParams params{};
    config.getHsmParams(&params);
    if (params.hsmParam1 == nullptr || params.hsmParam2 == nullptr) return SIGN_ERR_PUBLIC_KEY;
    return readHsmPublicKey(params, key);
}

enum class KeyCheck { Verifies, DoesNotVerify, KeyUnreadable };

// Whether `signature` verifies with the token key's public half: the kept
// one, else (none kept, or a key rotated on the token since) the one the
// token holds now.
KeyCheck checkWithTokenKey(const HsmParams& params, const std::uint8_t* data, std::uint32_t length,
                           const std::vector<std::uint8_t>& signature) {
    if (const HsmPublicKey kept = keptHsmPublicKey(hsmKeyName(*params.hsmParam1, *params.hsmParam2));
        kept && signatureMatchesKey(kept->data(), kept->size(), data, length, signature)) {
        return KeyCheck::Verifies;
    }
    std::vector<std::uint8_t> current;
    if (readHsmPublicKey(params, current) != SIGN_OK) return KeyCheck::KeyUnreadable;
    return signatureMatchesKey(current.data(), current.size(), data, length, signature)
               ? KeyCheck::Verifies
               : KeyCheck::DoesNotVerify;
}

ResultCode signWithHsm(ISigningConfig& config, const std::uint8_t* data,
                       const std::uint32_t& length, std::vector<std::uint8_t>& signature) {
    HsmParams params{};
    config.getHsmParams(&params);
    if (params.hsmParam1 == nullptr || params.hsmParam2 == nullptr) return SIGN_ERR_SIGNING;

    std::uint32_t reserved = 0;    // handed to the layer, not read afterwards
    std::uint32_t textLength = 0;  // characters the layer wrote
    std::vector<char> text(kSignatureTextSize);
    std::string joined;
    if (const std::int32_t rc = layers().HSM_RSA_Sign_b64(
            &kSignMechanism, data, &length, params.hsmParam1->c_str(), params.hsmParam2->c_str(),
            text.data(), &reserved, &textLength);
        rc != 0) {
        noteLayerFailure("HSM_RSA_Sign_b64", rc, params);
        return SIGN_ERR_SIGNING;
    }
    // A count beyond the buffer cannot describe text the layer wrote into it.
    if (textLength > text.size()) {
        diagnostics::noteCause("the HSM layer reported " + std::to_string(textLength) +
                               " characters of signature, more than its buffer holds");
        return SIGN_ERR_SIGNING;
    }
    joined.reserve(textLength);
    for (std::uint32_t i = 0; i < textLength; ++i) {
        const char c = text[i];
        if (c != '\r' && c != '\n') joined.push_back(c);
    }
    const std::string decoded = base64Decode(joined);
    std::vector<std::uint8_t> sig(decoded.begin(), decoded.end());

    // Only a signature that verifies with the token key's public half is
    // passed on, as mode 1 does with its key.
    const KeyCheck check = checkWithTokenKey(params, data, length, sig);
    if (check == KeyCheck::KeyUnreadable) return SIGN_ERR_SIGNING;  // the cause is noted
    if (check == KeyCheck::DoesNotVerify) {
        diagnostics::noteCause("the signature from token \"" + *params.hsmParam1 + "\", key \"" +
                               *params.hsmParam2 + "\" (" + std::to_string(sig.size()) +
                               " bytes) does not verify with the token's public key of that label");
        return SIGN_ERR_SIGNING;
    }
    signature.swap(sig);
    return SIGN_OK;
}

}  // namespace

const Backend kHsmBackend{signWithHsm, fetchHsmPublicKey, nullptr};

}  // namespace quv
