// Mode 2: the hardware security module through the hsmlib2 layer, called
// through the layer seam (backends/layers.h). Nothing here prints.

#include "backends/backend.h"
#include "backends/layers.h"
#include "util/encoding.h"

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

ResultCode signWithHsm(ISigningConfig& config, const std::uint8_t* data,
                       const std::uint32_t& length, std::vector<std::uint8_t>& signature) {
    HsmParams params{};
    config.getHsmParams(&params);
    if (params.hsmParam1 == nullptr || params.hsmParam2 == nullptr) return SIGN_ERR_SIGNING;

    std::uint32_t reserved = 0;    // handed to the layer, not read afterwards
    std::uint32_t textLength = 0;  // characters the layer wrote
    std::vector<char> text(kSignatureTextSize);
    std::string joined;
    if (layers().HSM_RSA_Sign_b64(&kSignMechanism, data, &length, params.hsmParam1->c_str(),
                                  params.hsmParam2->c_str(), text.data(), &reserved,
                                  &textLength) != 0) {
        return SIGN_ERR_SIGNING;
    }
    // A count beyond the buffer cannot describe text the layer wrote into it.
    if (textLength > text.size()) return SIGN_ERR_SIGNING;
    joined.reserve(textLength);
    for (std::uint32_t i = 0; i < textLength; ++i) {
        const char c = text[i];
        if (c != '\r' && c != '\n') joined.push_back(c);
    }
    const std::string decoded = base64Decode(joined);
    signature.assign(decoded.begin(), decoded.end());
    return SIGN_OK;
}

ResultCode fetchHsmPublicKey(ISigningConfig& config, std::vector<std::uint8_t>& key) {
    HsmParams params{};
    config.getHsmParams(&params);
    if (params.hsmParam1 == nullptr || params.hsmParam2 == nullptr) return SIGN_ERR_PUBLIC_KEY;

    std::uint32_t pemLength = 0;
    std::vector<char> pem(kPemBufferSize);
    if (layers().HSM_publicToPEM(params.hsmParam1->c_str(), params.hsmParam2->c_str(), pem.data(),
                                 &pemLength) != 0) {
        return SIGN_ERR_PUBLIC_KEY;
    }
    if (pemLength > pem.size()) return SIGN_ERR_PUBLIC_KEY;
    std::vector<std::uint8_t> der;
    if (pemPublicKeyToPkcs1(pem.data(), pemLength, der) != 0) return SIGN_ERR_PUBLIC_KEY;
    key.swap(der);
    return SIGN_OK;
}

}  // namespace

const Backend kHsmBackend{signWithHsm, fetchHsmPublicKey, nullptr};

}  // namespace quv
