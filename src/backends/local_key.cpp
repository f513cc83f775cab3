// Mode 1: an RSA private key in a PEM file, used through OpenSSL.
//
// Nothing process-wide is touched (OpenSSL 3 initialises itself and needs no
// registration or cleanup), so mode-1 calls from several threads may overlap.

#include "backends/backend.h"
#include "config/quv_signing_config.h"
#include "quv/ossl.h"
#include "quv/passphrase.h"
#include "util/diagnostics.h"

#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quv {

namespace {

// The largest signature the callers' buffers hold: RSA-2048.
constexpr std::size_t kMaxSignatureSize = 256;

// The largest public key the library hands out: hosts size their buffer for
// fetchPublicKey by it, in every mode.
constexpr std::size_t kMaxPublicKeySize = 2048;

// Why a key file that opened gave no private key, from its PEM labels
// (OpenSSL's reasons alone do not tell a wrong pass phrase from a missing one,
// nor a public key from any other text).
std::string whyNoPrivateKey(std::FILE* file, const std::string& path, bool passphraseGiven) {
    std::rewind(file);
    std::string text(16384, '\0');
    text.resize(std::fread(&text[0], 1, text.size(), file));
    const std::string reason = " (OpenSSL: " + diagnostics::opensslReason("no reason given") + ")";
    const bool encrypted = text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
                           text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
    if (encrypted && !passphraseGiven) return path + " is encrypted and no pass phrase was given";
    if (encrypted) return "the pass phrase does not decrypt " + path + reason;
    if (text.find("PRIVATE KEY-----") == std::string::npos &&
        text.find("PUBLIC KEY-----") != std::string::npos) {
        return path + " holds a public key, not a private key";
    }
    return path + " holds no PEM private key" + reason;
}

// Reads the private key of any type from the key file opened with `mode`.
ossl::PKey readPrivateKey(const LocalKeyParams& params, const char* mode) {
    errno = 0;
    ossl::File file(std::fopen(params.keyFile->c_str(), mode));
    if (!file) {
        diagnostics::noteCause("cannot open " + *params.keyFile + ": " + std::strerror(errno));
        return nullptr;
    }
    // With the pass phrase "NOTSET" no pass phrase is given: an encrypted key
    // then fails to load at once instead of OpenSSL prompting on the terminal.
    void* passphrase = passphraseArgument(*params.passphrase);
    ossl::PKey key(PEM_read_PrivateKey(file.get(), nullptr, neverPromptingPassphrase, passphrase));
    if (!key) {
        diagnostics::noteCause(whyNoPrivateKey(file.get(), *params.keyFile, passphrase != nullptr));
    } else if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        diagnostics::noteCause(*params.keyFile + " holds an " +
                               std::string(EVP_PKEY_get0_type_name(key.get())) + " key, not an RSA key");
    }
    return key;
}

ResultCode signWithLocalKey(ISigningConfig& config, const std::uint8_t* data,
                            const std::uint32_t& length, std::vector<std::uint8_t>& signature) {
    LocalKeyParams params{};
    config.getLocalKeyParams(&params);

    ResultCode rc = SIGN_ERR_SIGNING;
    do {
        const ossl::PKey key = readPrivateKey(params, "r");
        if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) break;
        // A key whose signature would not fit the callers' 256-byte buffers.
        if (EVP_PKEY_get_size(key.get()) > static_cast<int>(kMaxSignatureSize)) {
            diagnostics::noteCause(*params.keyFile + " holds a " +
                                   std::to_string(EVP_PKEY_get_bits(key.get())) +
                                   "-bit key; signatures are at most 2048 bits");
            break;
        }

        std::vector<std::uint8_t> sig(kMaxSignatureSize);
        std::size_t sigLength = sig.size();
        const ossl::MdCtx signCtx(EVP_MD_CTX_new());
        if (!signCtx ||
            EVP_DigestSignInit(signCtx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
            EVP_DigestSign(signCtx.get(), sig.data(), &sigLength, data, length) != 1) {
            diagnostics::noteCause("OpenSSL cannot sign with " + *params.keyFile + ": " +
                                   diagnostics::opensslReason("no reason given"));
            break;
        }

        // Self-check against the key's public half: only a signature that
        // verifies is accepted.
        const ossl::MdCtx verifyCtx(EVP_MD_CTX_new());
        if (!verifyCtx ||
            EVP_DigestVerifyInit(verifyCtx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
            EVP_DigestVerify(verifyCtx.get(), sig.data(), sigLength, data, length) != 1) {
            diagnostics::noteCause("the signature made with " + *params.keyFile +
                                   " does not verify with its public key");
            break;
        }
        sig.resize(sigLength);
        signature = std::move(sig);
        rc = SIGN_OK;
    } while (false);
    ossl::clearErrors();
    return rc;
}

ResultCode fetchLocalPublicKey(ISigningConfig& config, std::vector<std::uint8_t>& key) {
    LocalKeyParams params{};
    config.getLocalKeyParams(&params);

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
        // Beyond the buffer every host is told to give fetchPublicKey.
        if (static_cast<std::size_t>(length) > kMaxPublicKeySize) {
            diagnostics::noteCause("the public key of " + *params.keyFile + " is " +
                                   std::to_string(length) + " bytes as PKCS#1 DER, more than " +
                                   std::to_string(kMaxPublicKeySize));
            break;
        }
        key.assign(der, der + length);
        rc = SIGN_OK;
    } while (false);
    ossl::clearErrors();
    return rc;
}

}  // namespace

const Backend kLocalKeyBackend{signWithLocalKey, fetchLocalPublicKey, nullptr};

}  // namespace quv
