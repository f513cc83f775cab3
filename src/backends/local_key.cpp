// Mode 1: an RSA private key in a PEM file, used through OpenSSL.
//
// Nothing process-wide is touched (OpenSSL 3 initialises itself and needs no
// registration or cleanup), so mode-1 calls from several threads may overlap.

#include "config/quv_signing_config.h"
#include "handlers/public_key_fetcher.h"
#include "handlers/signing_handler.h"
#include "quv/ossl.h"
#include "quv/passphrase.h"

#include <openssl/pem.h>

#include <cstring>
#include <string>

namespace quv {

namespace {

// The largest signature the callers' buffers hold: RSA-2048.
constexpr std::size_t kMaxSignatureSize = 256;

// Reads the private key of any type from the key file opened with `mode`.
ossl::PKey readPrivateKey(const LocalKeyParams& params, const char* mode) {
    ossl::File file(std::fopen(params.keyFile->c_str(), mode));
    if (!file) return nullptr;
    // With the pass phrase "NOTSET" no pass phrase is given: an encrypted key
    // then fails to load at once instead of OpenSSL prompting on the terminal.
    ossl::PKey key(PEM_read_PrivateKey(file.get(), nullptr, neverPromptingPassphrase,
                                       passphraseArgument(*params.passphrase)));
    return key;
}

}  // namespace

ResultCode SigningHandler::signWithLocalKey() {
    LocalKeyParams params{};
    config->getLocalKeyParams(&params);

    ResultCode rc = SIGN_ERR_SIGNING;
    do {
        const ossl::PKey key = readPrivateKey(params, "r");
        if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) break;
        // A key whose signature would not fit the callers' 256-byte buffers.
        if (EVP_PKEY_get_size(key.get()) > static_cast<int>(kMaxSignatureSize)) break;

        std::vector<std::uint8_t> sig(kMaxSignatureSize);
        std::size_t sigLength = sig.size();
        const ossl::MdCtx signCtx(EVP_MD_CTX_new());
        if (!signCtx ||
            EVP_DigestSignInit(signCtx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
            EVP_DigestSign(signCtx.get(), sig.data(), &sigLength, dataToSign.data(),
                           dataToSignLength) != 1) {
            break;
        }

        // Self-check against the key's public half: only a signature that
        // verifies is accepted.
        const ossl::MdCtx verifyCtx(EVP_MD_CTX_new());
        if (!verifyCtx ||
            EVP_DigestVerifyInit(verifyCtx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
            EVP_DigestVerify(verifyCtx.get(), sig.data(), sigLength, dataToSign.data(),
                             dataToSignLength) != 1) {
            break;
        }
        sig.resize(sigLength);
        setSignature(std::move(sig));
        rc = SIGN_OK;
    } while (false);
    ossl::clearErrors();
    return rc;
}

ResultCode PublicKeyFetcher::fetchLocalPublicKey() {
    LocalKeyParams params{};
    config->getLocalKeyParams(&params);

    ResultCode rc = SIGN_ERR_PUBLIC_KEY;
    do {
        const ossl::PKey pkey = readPrivateKey(params, "rb");
        if (!pkey) break;
        // PKCS#1 RSAPublicKey for an RSA key; a key of another type gives its
        // own encoding, which the header pipeline later rejects.
        unsigned char* der = nullptr;
        const int length = i2d_PublicKey(pkey.get(), &der);
        const ossl::Bytes owned(der);
        if (length <= 0 || der == nullptr) break;
        key.assign(der, der + length);
        rc = SIGN_OK;
    } while (false);
    ossl::clearErrors();
    return rc;
}

}  // namespace quv
