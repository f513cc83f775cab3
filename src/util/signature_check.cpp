#include "util/signature_check.h"

#include "quv/ossl.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

namespace quv {
namespace {

bool verifies(EVP_PKEY* key, const std::uint8_t* data, std::size_t dataLength,
              const std::vector<std::uint8_t>& signature) {
    const ossl::MdCtx ctx(EVP_MD_CTX_new());
    const bool ok = key != nullptr && !signature.empty() && ctx &&
                    EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data,
                                     dataLength) == 1;
    ossl::clearErrors();
    return ok;
}

}  // namespace

bool signatureMatchesKeyParts(const std::vector<std::uint8_t>& modulus,
                              const std::uint8_t* exponent, std::size_t exponentLength,
                              const std::uint8_t* data, std::size_t dataLength,
                              const std::vector<std::uint8_t>& signature) {
    const ossl::BigNum n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    const ossl::BigNum e(BN_bin2bn(exponent, static_cast<int>(exponentLength), nullptr));
    const ossl::ParamBld bld(OSSL_PARAM_BLD_new());
    if (!n || !e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        ossl::clearErrors();
        return false;
    }
    const ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    const ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        ossl::clearErrors();
        return false;
    }
    const ossl::PKey key(raw);
    return verifies(key.get(), data, dataLength, signature);
}

bool signatureMatchesKey(const std::uint8_t* der, std::size_t derLength, const std::uint8_t* data,
                         std::size_t dataLength, const std::vector<std::uint8_t>& signature) {
    const unsigned char* cursor = der;
    const ossl::PKey key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(derLength)));
    if (!key) {
        ossl::clearErrors();
        return false;
    }
    return verifies(key.get(), data, dataLength, signature);
}

}  // namespace quv
