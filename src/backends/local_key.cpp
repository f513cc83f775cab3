// Mode 1: an RSA private key in a PEM file, used through OpenSSL.
//
// The key file is read at every call; its parsed key is kept while the
// content and the pass phrase stay the same (backends/key_cache.h). Nothing
// else process-wide is touched (OpenSSL 3 initialises itself and needs no
// registration or cleanup), so mode-1 calls from several threads may overlap.

#include "backends/backend.h"
#include "backends/key_cache.h"
#include "config/quv_signing_config.h"
#include "quv/ossl.h"
#include "util/diagnostics.h"

#include <openssl/rsa.h>

#include <string>

namespace quv {

namespace {

// The largest signature the callers' buffers hold: RSA-2048.
constexpr std::size_t kMaxSignatureSize = 256;

// The largest public key the library hands out: hosts size their buffer for
// fetchPublicKey by it, in every mode.
constexpr std::size_t kMaxPublicKeySize = 2048;

// Starts an RSA PKCS#1 v1.5 operation on a SHA-256 digest in `ctx` with
// `init` (EVP_PKEY_sign_init or EVP_PKEY_verify_init); the same context
// serves the signature and then its check.
bool startDigestOperation(EVP_PKEY_CTX* ctx, int (*init)(EVP_PKEY_CTX*)) {
    return ctx != nullptr && init(ctx) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx, sha256Digest()) == 1;
}

// The private key of the configured key file (kept parsed while its content
// and the pass phrase stay the same), with the cause noted when it is none or
// not an RSA key.
std::shared_ptr<const LocalKey> readPrivateKey(const LocalKeyParams& params, const char* mode) {
    std::shared_ptr<const LocalKey> local = loadLocalKey(*params.keyFile, mode, *params.passphrase);
    if (local && EVP_PKEY_get_base_id(local->key.get()) != EVP_PKEY_RSA) {
        diagnostics::noteCause(*params.keyFile + " holds an " +
                               std::string(EVP_PKEY_get0_type_name(local->key.get())) +
                               " key, not an RSA key");
    }
    return local;
}

ResultCode signTellingKey(ISigningConfig& config, const std::uint8_t* data,
                          const std::uint32_t& length, std::vector<std::uint8_t>& signature,
                          std::vector<std::uint8_t>* verifiedWith) {
    LocalKeyParams params{};
    config.getLocalKeyParams(&params);

    ResultCode rc = SIGN_ERR_SIGNING;
    do {
        const std::shared_ptr<const LocalKey> local = readPrivateKey(params, "r");
        if (!local || EVP_PKEY_get_base_id(local->key.get()) != EVP_PKEY_RSA) break;
        const LocalKey::Use use = local->use();  // this call's own key object
        EVP_PKEY* const key = use.get();
        // A key whose signature would not fit the callers' 256-byte buffers.
        if (EVP_PKEY_get_size(key) > static_cast<int>(kMaxSignatureSize)) {
            diagnostics::noteCause(*params.keyFile + " holds a " +
                                   std::to_string(EVP_PKEY_get_bits(key)) +
                                   "-bit key; signatures are at most 2048 bits");
            break;
        }

        // One SHA-256 pass over the caller's data; the signature and its check
        // are made on that digest (the same bytes EVP_DigestSign gives).
        std::uint8_t digest[32];
        unsigned int digestLength = 0;
        const EVP_MD* const sha256 = sha256Digest();
        if (sha256 == nullptr ||
            EVP_Digest(data, length, digest, &digestLength, sha256, nullptr) != 1 ||
            digestLength != sizeof digest) {
            diagnostics::noteCause("OpenSSL cannot hash the data: " +
                                   diagnostics::opensslReason("no reason given"));
            break;
        }
        std::vector<std::uint8_t> sig(kMaxSignatureSize);
        std::size_t sigLength = sig.size();
        const ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
        if (!startDigestOperation(ctx.get(), EVP_PKEY_sign_init) ||
            EVP_PKEY_sign(ctx.get(), sig.data(), &sigLength, digest, sizeof digest) != 1) {
            diagnostics::noteCause("OpenSSL cannot sign with " + *params.keyFile + ": " +
                                   diagnostics::opensslReason("no reason given"));
            break;
        }

        // Self-check against the key's public half: only a signature that
        // verifies is accepted.
        if (!startDigestOperation(ctx.get(), EVP_PKEY_verify_init) ||
            EVP_PKEY_verify(ctx.get(), sig.data(), sigLength, digest, sizeof digest) != 1) {
            diagnostics::noteCause("the signature made with " + *params.keyFile +
                                   " does not verify with its public key");
            break;
        }
        sig.resize(sigLength);
        if (verifiedWith != nullptr) *verifiedWith = local->publicDer();
        signature = std::move(sig);
        rc = SIGN_OK;
    } while (false);
    ossl::clearErrors();
    return rc;
}

ResultCode signWithLocalKey(ISigningConfig& config, const std::uint8_t* data,
                            const std::uint32_t& length, std::vector<std::uint8_t>& signature) {
    return signTellingKey(config, data, length, signature, nullptr);
}

ResultCode signWithLocalKeyTellingKey(ISigningConfig& config, const std::uint8_t* data,
                                      const std::uint32_t& length,
                                      std::vector<std::uint8_t>& signature,
                                      std::vector<std::uint8_t>& verifiedWith) {
    return signTellingKey(config, data, length, signature, &verifiedWith);
}

ResultCode fetchLocalPublicKey(ISigningConfig& config, std::vector<std::uint8_t>& key) {
    LocalKeyParams params{};
    config.getLocalKeyParams(&params);

    ResultCode rc = SIGN_ERR_PUBLIC_KEY;
    do {
        const std::shared_ptr<const LocalKey> local = readPrivateKey(params, "rb");
        // PKCS#1 RSAPublicKey for an RSA key; a key of another type gives its
        // own encoding, which the header pipeline later rejects.
        if (!local || local->publicDer().empty()) break;
        // Beyond the buffer every host is told to give fetchPublicKey.
        if (local->publicDer().size() > kMaxPublicKeySize) {
            diagnostics::noteCause("the public key of " + *params.keyFile + " is " +
                                   std::to_string(local->publicDer().size()) +
                                   " bytes as PKCS#1 DER, more than " +
                                   std::to_string(kMaxPublicKeySize));
            break;
        }
        key = local->publicDer();
        rc = SIGN_OK;
    } while (false);
    ossl::clearErrors();
    return rc;
}

}  // namespace

const Backend kLocalKeyBackend{signWithLocalKey, fetchLocalPublicKey, nullptr,
                               signWithLocalKeyTellingKey};

}  // namespace quv
