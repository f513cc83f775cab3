/*
 * Wraps OpenSSL calls so that callers get plain bytes, strings or owned keys, and learn of a
 * failure only from a null, empty, false or zero-filled result. Raw pointers that OpenSSL hands
 * out go into the owning types of quv::ossl, so early returns free them. Failed OpenSSL calls end
 * by clearing the thread's error queue, so that their entries are not mistaken for those of a
 * later call. Keys come in from DER, PEM, bare numbers or generation, and go out as PEM, as
 * modulus and exponent, or as a fingerprint built on sha256 and toHex.
 */
#include "crypto.h"

#include "quv/hex.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace quv_sign {
namespace {

namespace ossl = quv::ossl;

}  // namespace

// The pieces are fed to one running digest, so they need not be joined in memory first. Once a
// step fails, the short-circuit on ok skips the remaining OpenSSL calls.
Sha256 sha256(const std::vector<std::pair<const std::uint8_t*, std::size_t>>& pieces) {
    Sha256 out{};
    ossl::MdCtx ctx(EVP_MD_CTX_new());
    unsigned int len = 0;
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    for (const auto& [data, size] : pieces) {
        ok = ok && EVP_DigestUpdate(ctx.get(), data, size) == 1;
    }
    ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1;
    if (!ok) out.fill(0);
    ERR_clear_error();
    return out;
}

std::string toHex(const std::uint8_t* bytes, std::size_t size) {
    return quv::hex::encode(bytes, size);
}

// The limit of 1 MiB (1 << 20) also keeps the size well within the long that d2i_PublicKey takes.
// That call moves p past what it parsed, so p equals the end of the buffer only when the structure
// fills it.
PKey rsaFromPkcs1Der(const std::vector<std::uint8_t>& der) {
    if (der.empty() || der.size() > 1u << 20) return nullptr;
    const unsigned char* p = der.data();
    PKey key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    if (key && p != der.data() + der.size()) return nullptr;  // trailing bytes
    return key;
}

// The builder keeps pointers to n and e rather than copies until OSSL_PARAM_BLD_to_param runs, so
// both numbers must outlive that call.
PKey rsaFromParts(const std::uint8_t* modulus, std::size_t modulusSize,
                  const std::uint8_t* exponent, std::size_t exponentSize) {
    ossl::BigNum n(BN_bin2bn(modulus, static_cast<int>(modulusSize), nullptr));
    ossl::BigNum e(BN_bin2bn(exponent, static_cast<int>(exponentSize), nullptr));
    ossl::ParamBld bld(OSSL_PARAM_BLD_new());
    if (!n || !e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    PKey key(raw);
    return key;
}

PKey decodePublicKey(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return nullptr;
    // PKCS#1 DER first: the decoders below do not take it without a hint.
    if (PKey key = rsaFromPkcs1Der(bytes)) return key;
    // The null format, structure and key type leave OpenSSL to detect PEM or DER by itself; the
    // selection asks for a public key. The decoder writes its result through &raw, so raw must
    // stay in place until decoding is done.
    EVP_PKEY* raw = nullptr;
    ossl::DecoderCtx ctx(OSSL_DECODER_CTX_new_for_pkey(
        &raw, nullptr, nullptr, nullptr, EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
    if (!ctx) {
        ERR_clear_error();
        return nullptr;
    }
    const unsigned char* data = bytes.data();
    std::size_t left = bytes.size();
    if (OSSL_DECODER_from_data(ctx.get(), &data, &left) != 1) raw = nullptr;
    ERR_clear_error();
    return PKey(raw);
}

std::string toSubjectPublicKeyInfoPem(EVP_PKEY* key) {
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) {
        ERR_clear_error();
        return {};
    }
    // data points into the BIO's own buffer, so the text is copied out before bio is destroyed on
    // return.
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    if (len <= 0 || !data) return {};
    return std::string(data, static_cast<std::size_t>(len));
}

// No padding is set, so an RSA key is checked with OpenSSL's default, PKCS#1 v1.5.
// EVP_DigestVerifyFinal returns 1 only for a match; a mismatch and an internal error both become
// false.
bool verifySha256(EVP_PKEY* key, const std::vector<std::pair<const std::uint8_t*, std::size_t>>& pieces,
                  const std::uint8_t* signature, std::size_t signatureSize) {
    ossl::MdCtx ctx(EVP_MD_CTX_new());
    bool ok = ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key,
                                             nullptr) == 1;
    for (const auto& [data, size] : pieces) {
        ok = ok && EVP_DigestVerifyUpdate(ctx.get(), data, size) == 1;
    }
    ok = ok && EVP_DigestVerifyFinal(ctx.get(), signature, signatureSize) == 1;
    ERR_clear_error();
    return ok;
}

bool rsaParts(EVP_PKEY* key, std::vector<std::uint8_t>& modulus, std::vector<std::uint8_t>& exponent) {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    const bool ok = key && EVP_PKEY_is_a(key, "RSA") == 1 &&
                    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
    // EVP_PKEY_get_bn_param allocates a number when given a null pointer, and the caller must free
    // it. Taking ownership before testing ok also frees n when reading e fails.
    ossl::BigNum nOwner(n);
    ossl::BigNum eOwner(e);
    ERR_clear_error();
    if (!ok) return false;
    // BN_num_bytes leaves out leading zero bytes: exponent 65537 (0x010001) takes 3 bytes. The
    // vectors must have their size before BN_bn2bin writes into them.
    modulus.assign(static_cast<std::size_t>(BN_num_bytes(n)), 0);
    exponent.assign(static_cast<std::size_t>(BN_num_bytes(e)), 0);
    BN_bn2bin(n, modulus.data());
    BN_bn2bin(e, exponent.data());
    return true;
}

std::string keyFingerprint(EVP_PKEY* key) {
    // With der null, i2d_PUBKEY allocates the buffer itself, and owned frees it after hashing. A
    // null key takes the same path as a failed encoding.
    unsigned char* der = nullptr;
    const int len = key ? i2d_PUBKEY(key, &der) : -1;
    if (len <= 0) {
        ERR_clear_error();
        return {};
    }
    const ossl::Bytes owned(der);
    Sha256 digest = sha256({{der, static_cast<std::size_t>(len)}});
    return "SHA256:" + toHex(digest.data(), digest.size());
}

// The exponent is not set here; 65537 is OpenSSL's default.
PKey generateRsa2048() {
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) != 1 ||
        EVP_PKEY_generate(ctx.get(), &raw) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return PKey(raw);
}

std::string toPkcs8Pem(EVP_PKEY* key, const std::string* passphrase) {
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    // A null cipher makes OpenSSL write unencrypted PKCS#8, so the passphrase pointer alone
    // decides between the two forms.
    const EVP_CIPHER* cipher = passphrase ? EVP_aes_256_cbc() : nullptr;
    const char* pass = passphrase ? passphrase->data() : nullptr;
    const int passLen = passphrase ? static_cast<int>(passphrase->size()) : 0;
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, cipher, pass, passLen, nullptr,
                                              nullptr) != 1) {
        ERR_clear_error();
        return {};
    }
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    if (len <= 0 || !data) return {};
    std::string pem(data, static_cast<std::size_t>(len));
    // Wipes the BIO's copy of the private key, which has to happen after pem is built from it. The
    // returned string still holds the key, and wiping that is up to the caller.
    OPENSSL_cleanse(data, static_cast<std::size_t>(len));
    return pem;
}

}  // namespace quv_sign
