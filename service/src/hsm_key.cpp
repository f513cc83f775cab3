/*
 * Turns hsmlib2's result codes, PEM text and base64 text into HsmResult and plain bytes. Results
 * are built in locals and moved to the caller at the end, so a failed call leaves the caller's
 * output as it was. checkHsmKey exercises the whole path once: it reads the public key, has the
 * token sign a fixed probe, and verifies that signature with OpenSSL outside the token.
 */
#include "hsm_key.h"

#include "quv/base64.h"
#include "quv/ossl.h"

#include <hsmlib2.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <limits>

namespace quv_service {

namespace {

HsmResult fromLayer(std::int32_t result) {
    HsmResult out;
    switch (result) {
        case HSM_OK:
            out.outcome = HsmOutcome::kOk;
            break;
        case HSM_ERR_TOKEN_NOT_FOUND:
        case HSM_ERR_KEY_NOT_FOUND:
        // A token that has gone away counts as an absent key, not as a general failure, so callers
        // can tell the two apart.
        case HSM_ERR_TOKEN_GONE:
            out.outcome = HsmOutcome::kKeyAbsent;
            break;
        default:
            out.outcome = HsmOutcome::kFailed;
            break;
    }
    const char* name = hsmlib2ResultName(result);
    // A code the layer has no name for is still reported, by its number.
    out.detail = name != nullptr ? name : "hsmlib2 result " + std::to_string(result);
    return out;
}

// For faults found here after the layer itself reported success, such as output that does not
// parse.
HsmResult malformed(const char* what) {
    HsmResult out;
    out.outcome = HsmOutcome::kFailed;
    out.detail = what;
    return out;
}

// Reads a SubjectPublicKeyInfo PEM and writes only the RSA key inside it. The length is passed on,
// so the text needs no terminating NUL; the caller has already bounded it by its buffer.
bool pemToPkcs1(const char* pem, std::size_t length, std::vector<std::uint8_t>& der) {
    const quv::ossl::Bio bio(BIO_new_mem_buf(pem, static_cast<int>(length)));
    if (!bio) return false;
    const quv::ossl::PKey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return false;
    unsigned char* bytes = nullptr;
    const int n = i2d_PublicKey(key.get(), &bytes);
    if (n <= 0) return false;
    const quv::ossl::Bytes owner(bytes);
    der.assign(bytes, bytes + n);
    return true;
}

bool verifies(const std::vector<std::uint8_t>& pkcs1, const std::uint8_t* data, std::size_t length,
              const std::vector<std::uint8_t>& signature) {
    // d2i_PublicKey advances the pointer it is given, hence a separate variable.
    const unsigned char* p = pkcs1.data();
    const quv::ossl::PKey key(
        d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(pkcs1.size())));
    const quv::ossl::MdCtx ctx(EVP_MD_CTX_new());
    // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for other errors,
    // so only 1 counts. The padding is OpenSSL's RSA default, PKCS#1 v1.5, which matches the
    // mechanism used in hsmSign.
    return key && ctx &&
           EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data, length) == 1;
}

}  // namespace

HsmResult hsmPublicKeyDer(const HsmKeyRef& ref, std::vector<std::uint8_t>& der) {
    std::array<char, HSMLIB2_PEM_BUFFER_SIZE> pem{};
    std::uint32_t pemLength = 0;
    const std::int32_t result =
        HSM_publicToPEM(ref.token.c_str(), ref.key.c_str(), pem.data(), &pemLength);
    if (result != HSM_OK) return fromLayer(result);
    // The length comes from the layer and decides how much of `pem` is read, so it is checked
    // against the buffer first.
    if (pemLength == 0 || pemLength > pem.size()) return malformed("public key length out of range");
    std::vector<std::uint8_t> bytes;
    const bool ok = pemToPkcs1(pem.data(), pemLength, bytes);
    quv::ossl::clearErrors();
    if (!ok) return malformed("the public key is not an RSA PEM public key");
    der = std::move(bytes);
    return fromLayer(HSM_OK);
}

HsmResult hsmSign(const HsmKeyRef& ref, const std::uint8_t* data, std::size_t length,
                  std::vector<std::uint8_t>& signature) {
    // The layer takes a 32-bit length: 4294967296 bytes would be cut to 0 and the wrong data
    // signed.
    if (length > std::numeric_limits<std::uint32_t>::max()) return malformed("data too large");
    const std::int32_t mechanism = HSMLIB2_MECHANISM_SHA256_RSA_PKCS;
    const std::uint32_t dataLength = static_cast<std::uint32_t>(length);
    std::array<char, HSMLIB2_MAX_SIGNATURE_TEXT> text{};
    std::uint32_t reserved = 0;
    std::uint32_t textLength = 0;
    const std::int32_t result = HSM_RSA_Sign_b64(&mechanism, data, &dataLength, ref.token.c_str(),
                                                 ref.key.c_str(), text.data(), &reserved,
                                                 &textLength);
    if (result != HSM_OK) return fromLayer(result);
    if (textLength > text.size()) return malformed("signature text length out of range");
    std::string base64;
    base64.reserve(textLength);
    for (std::uint32_t i = 0; i < textLength; ++i) {
        // Line breaks are dropped before decoding: "QUJD\r\nREVG" becomes "QUJDREVG".
        if (text[i] != '\r' && text[i] != '\n') base64 += text[i];
    }
    std::vector<std::uint8_t> bytes;
    // An empty text is refused too, so success never comes with an empty signature text.
    if (base64.empty() || !quv::base64::decode(base64, bytes)) {
        return malformed("the signature text is not base64");
    }
    signature = std::move(bytes);
    return fromLayer(HSM_OK);
}

bool checkHsmKey(const HsmKeyRef& ref, std::vector<std::uint8_t>& der, std::string& error) {
    const std::string name = "HSM key \"" + ref.key + "\" on token \"" + ref.token + "\"";
    std::vector<std::uint8_t> publicDer;
    HsmResult r = hsmPublicKeyDer(ref, publicDer);
    if (r.outcome != HsmOutcome::kOk) {
        error = name + ": cannot read its public key: " + r.detail +
                " (the module and the PIN come from HSMLIB2_MODULE and HSMLIB2_PIN_SOURCE)";
        return false;
    }
    // One signature, so that a private key that is missing, unusable or not the
    // public key's partner stops the service now rather than failing requests.
    static const std::uint8_t probe[] = "quv-signing-service start-up check";
    std::vector<std::uint8_t> signature;
    // `sizeof probe` includes the terminating NUL; the verification below must use the same length
    // or it would fail.
    r = hsmSign(ref, probe, sizeof probe, signature);
    if (r.outcome != HsmOutcome::kOk) {
        error = name + ": cannot sign with it: " + r.detail;
        return false;
    }
    const bool ok = verifies(publicDer, probe, sizeof probe, signature);
    quv::ossl::clearErrors();
    if (!ok) {
        error = name + ": its signature does not verify with its public key";
        return false;
    }
    // Set only after the signature has verified, so `der` never holds a key that failed the check.
    der = std::move(publicDer);
    return true;
}

}  // namespace quv_service
