/*
 * Turns raw signature bytes and RSA key numbers into text. base64Lines encodes everything in one
 * pass and then cuts the result into lines. rsaPublicKeyPem leaves the work to pemOf, which builds
 * an OpenSSL key from the two numbers, reports each failed step as an empty string, and lets the
 * wrapper clear the error queue.
 */
#include "encode.h"

#include "quv/ossl.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <memory>

namespace hsmlib2 {

namespace {

using quv::ossl::BigNum;
using quv::ossl::Bio;
using quv::ossl::Params;
using quv::ossl::ParamBld;
using quv::ossl::PKey;
using quv::ossl::PKeyCtx;

BigNum toBigNum(const std::vector<std::uint8_t>& bytes) {
    return BigNum(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

std::string pemOf(const std::vector<std::uint8_t>& modulus,
                  const std::vector<std::uint8_t>& exponent) {
    // Both numbers must live until OSSL_PARAM_BLD_to_param has run, because the builder only
    // refers to them until then.
    const BigNum n = toBigNum(modulus);
    const BigNum e = toBigNum(exponent);
    const ParamBld bld(OSSL_PARAM_BLD_new());
    if (!n || !e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        return {};
    }
    const Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    const PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return {};
    }
    const PKey key(raw);
    const Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return {};
    char* text = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied before bio is destroyed.
    const long length = BIO_get_mem_data(bio.get(), &text);
    if (length <= 0 || text == nullptr) return {};
    return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace

std::string base64Lines(const std::uint8_t* data, std::size_t length, std::size_t lineLength) {
    // Four characters for every started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends: 256 bytes need 344 + 1. The resize below drops the NUL.
    std::string plain(4 * ((length + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&plain[0]), data,
                                        static_cast<int>(length));
    plain.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    std::string lines;
    lines.reserve(plain.size() + 2 * (plain.size() / lineLength + 1));
    // lineLength must not be 0. The last append stops at the end of the text, so 344 characters at
    // 64 per line give five full lines and one of 24.
    for (std::size_t at = 0; at < plain.size(); at += lineLength) {
        lines.append(plain, at, lineLength);
        lines.append("\r\n");
    }
    return lines;
}

std::string rsaPublicKeyPem(const std::vector<std::uint8_t>& modulus,
                            const std::vector<std::uint8_t>& exponent) {
    std::string pem = pemOf(modulus, exponent);
    ERR_clear_error();  // nothing of a refused key stays in this thread's queue
    return pem;
}

}  // namespace hsmlib2
