#include "handlers/public_key_fetcher.h"

#include "backends/backend.h"
#include "quv/ossl.h"

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

namespace quv {

// The integers of a PKCS#1 RSAPublicKey, each big-endian in its shortest
// form, where the key decodes and has it.
struct PublicKeyParts {
    bool hasModulus = false;
    bool hasExponent = false;
    std::vector<std::uint8_t> modulus;
    std::vector<std::uint8_t> exponent;
};

namespace {

bool readComponent(EVP_PKEY* pkey, const char* name, std::vector<std::uint8_t>& out) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) return false;
    const ossl::BigNum value(raw);
    out.resize(static_cast<std::size_t>(BN_num_bytes(value.get())));
    BN_bn2bin(value.get(), out.data());
    return true;
}

// Modulus and exponent in one query, into buffers larger than any key the
// library takes has them; false (nothing set) when that does not give both,
// and each is then read on its own.
bool readBoth(EVP_PKEY* pkey, PublicKeyParts& parts) {
    unsigned char n[1024];
    unsigned char e[64];
    OSSL_PARAM params[] = {OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_N, n, sizeof n),
                           OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_E, e, sizeof e),
                           OSSL_PARAM_construct_end()};
    BIGNUM* rawN = nullptr;
    BIGNUM* rawE = nullptr;
    const bool read = EVP_PKEY_get_params(pkey, params) == 1 && OSSL_PARAM_modified(&params[0]) &&
                      OSSL_PARAM_modified(&params[1]) && OSSL_PARAM_get_BN(&params[0], &rawN) == 1 &&
                      OSSL_PARAM_get_BN(&params[1], &rawE) == 1;
    const ossl::BigNum modulus(rawN), exponent(rawE);
    ossl::clearErrors();
    if (!read) return false;
    std::vector<std::uint8_t> nBytes(static_cast<std::size_t>(BN_num_bytes(modulus.get())));
    std::vector<std::uint8_t> eBytes(static_cast<std::size_t>(BN_num_bytes(exponent.get())));
    BN_bn2bin(modulus.get(), nBytes.data());
    BN_bn2bin(exponent.get(), eBytes.data());
    parts.modulus.swap(nBytes);
    parts.exponent.swap(eBytes);
    parts.hasModulus = parts.hasExponent = true;
    return true;
}

std::shared_ptr<const PublicKeyParts> decodeParts(const std::vector<std::uint8_t>& key) {
    auto parts = std::make_shared<PublicKeyParts>();
    const unsigned char* cursor = key.data();  // d2i advances its own cursor
    const ossl::PKey pkey(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(key.size())));
    if (pkey && !readBoth(pkey.get(), *parts)) {
        parts->hasModulus = readComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_N, parts->modulus);
        parts->hasExponent = readComponent(pkey.get(), OSSL_PKEY_PARAM_RSA_E, parts->exponent);
    }
    ossl::clearErrors();
    return parts;
}

}  // namespace

const PublicKeyParts& PublicKeyFetcher::parts() const {
    if (!parts_) parts_ = decodeParts(key);
    return *parts_;
}

ResultCode PublicKeyFetcher::fetch() {
    const Backend* backend = backendFor(config->getMode());
    if (backend == nullptr) return SIGN_ERR_PUBLIC_KEY;
    if (backend->publicKey(*config, key) != SIGN_OK) return SIGN_ERR_PUBLIC_KEY;
    parts_.reset();
    return SIGN_OK;
}

void PublicKeyFetcher::extractExponent(std::vector<std::uint8_t>& out,
                                       std::uint32_t& length) const {
    const PublicKeyParts& decoded = parts();
    if (!decoded.hasExponent) return;
    std::vector<std::uint8_t> buffer(4, 0);
    const std::size_t n = decoded.exponent.size();
    std::uint32_t significant = 0;
    if (n >= 1 && n <= 3) {
        std::copy(decoded.exponent.begin(), decoded.exponent.end(), buffer.begin());
        significant = static_cast<std::uint32_t>(n);
    }
    out.swap(buffer);
    length = significant;
}

void PublicKeyFetcher::extractModulus(std::vector<std::uint8_t>& out,
                                      std::uint32_t& length) const {
    const PublicKeyParts& decoded = parts();
    if (!decoded.hasModulus) return;
    std::vector<std::uint8_t> buffer(256, 0);
    std::uint32_t significant = 0;
    if (decoded.modulus.size() == 256) {
        buffer = decoded.modulus;
        significant = 256;
    }
    out.swap(buffer);
    length = significant;
}

}  // namespace quv
