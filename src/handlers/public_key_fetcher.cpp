#include "handlers/public_key_fetcher.h"

#include "quv/ossl.h"

#include <openssl/core_names.h>
#include <openssl/x509.h>

namespace quv {

namespace {

// Decodes a PKCS#1 RSAPublicKey and returns one of its integers, or null.
ossl::BigNum decodeRsaComponent(const std::vector<std::uint8_t>& key, const char* name) {
    const unsigned char* cursor = key.data();  // d2i advances its own cursor
    ossl::PKey pkey(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(key.size())));
    BIGNUM* value = nullptr;
    if (!pkey || EVP_PKEY_get_bn_param(pkey.get(), name, &value) != 1) {
        ossl::clearErrors();
        return nullptr;
    }
    return ossl::BigNum(value);
}

}  // namespace

ResultCode PublicKeyFetcher::fetch() {
    ResultCode rc = SIGN_ERR_PUBLIC_KEY;
    switch (config->getMode()) {
        case SIGNING_MODE_LOCAL_KEY:
            rc = fetchLocalPublicKey();
            break;
        case SIGNING_MODE_HSM:
            rc = fetchHsmPublicKey();
            break;
        case SIGNING_MODE_SERVICE:
            rc = fetchServicePublicKey();
            break;
        default:
            break;  // no mode set: no operation runs
    }
    return rc == SIGN_OK ? SIGN_OK : SIGN_ERR_PUBLIC_KEY;
}

void PublicKeyFetcher::extractExponent(std::vector<std::uint8_t>& out,
                                       std::uint32_t& length) const {
    const ossl::BigNum e = decodeRsaComponent(key, OSSL_PKEY_PARAM_RSA_E);
    if (!e) return;
    std::vector<std::uint8_t> buffer(4, 0);
    const int n = BN_num_bytes(e.get());
    std::uint32_t significant = 0;
    if (n >= 1 && n <= 3) {
        BN_bn2bin(e.get(), buffer.data());
        significant = static_cast<std::uint32_t>(n);
    }
    out.swap(buffer);
    length = significant;
}

void PublicKeyFetcher::extractModulus(std::vector<std::uint8_t>& out,
                                      std::uint32_t& length) const {
    const ossl::BigNum n = decodeRsaComponent(key, OSSL_PKEY_PARAM_RSA_N);
    if (!n) return;
    std::vector<std::uint8_t> buffer(256, 0);
    std::uint32_t significant = 0;
    if (BN_num_bytes(n.get()) == 256) {
        BN_bn2bin(n.get(), buffer.data());
        significant = 256;
    }
    out.swap(buffer);
    length = significant;
}

}  // namespace quv
