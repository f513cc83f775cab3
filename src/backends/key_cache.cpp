#include "backends/key_cache.h"

#include "backends/bounded_cache.h"

#include "quv/passphrase.h"
#include "util/diagnostics.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace quv {

namespace {

using Digest = std::array<std::uint8_t, 32>;

// Keys by the digest of the pass phrase and the file's content.
class KeyCache : public BoundedCache<Digest, LocalKey, kKeyCacheEntries> {
public:
    KeyCache() {
        // OpenSSL's own clean-up at exit must come after this cache has freed
        // its keys: initialised first, it is registered first and runs last.
        OPENSSL_init_crypto(0, nullptr);
    }
};

KeyCache& cache() {
    static KeyCache instance;
    return instance;
}

// The key file's bytes, up to kKeyCacheMaxFile + 1 of them. False when the
// file cannot be opened or read. The buffer is sized once, from the file's
// length where it can seek (one byte more shows a file that grew meanwhile),
// so that no copy of the key's text is left behind by a growing buffer and no
// more is cleared than was read.
bool readKeyFile(const std::string& path, const char* mode, std::vector<std::uint8_t>& bytes) {
    errno = 0;
    const ossl::File file(std::fopen(path.c_str(), mode));
    if (!file) {
        diagnostics::noteCause("cannot open " + path + ": " + std::strerror(errno));
        return false;
    }
    std::size_t capacity = kKeyCacheMaxFile + 1;
    if (std::fseek(file.get(), 0, SEEK_END) == 0) {
        const long length = std::ftell(file.get());
        if (length >= 0 && static_cast<unsigned long>(length) < kKeyCacheMaxFile) {
            capacity = static_cast<std::size_t>(length) + 1;
        }
    }
    std::rewind(file.get());  // and a failed seek forgotten: read from the start
    bytes.resize(capacity);
    std::size_t read = std::fread(bytes.data(), 1, bytes.size(), file.get());
    if (read == bytes.size() && capacity <= kKeyCacheMaxFile) {
        // Longer than it was a moment ago: read again in full, as large as
        // any file is read.
        OPENSSL_cleanse(bytes.data(), bytes.size());
        std::rewind(file.get());
        bytes.resize(kKeyCacheMaxFile + 1);
        read = std::fread(bytes.data(), 1, bytes.size(), file.get());
    }
    if (std::ferror(file.get()) != 0) {
        diagnostics::noteCause("cannot read " + path + ": " + std::strerror(errno));
        OPENSSL_cleanse(bytes.data(), bytes.size());
        return false;
    }
    if (read < bytes.size()) OPENSSL_cleanse(bytes.data() + read, bytes.size() - read);
    bytes.resize(read);
    return true;
}

// SHA-256 of whether a pass phrase is given, the pass phrase with its length,
// and the file's bytes.
bool contentDigest(const std::string& passphrase, const std::vector<std::uint8_t>& bytes,
                   Digest& digest) {
    const bool given = passphraseArgument(passphrase) != nullptr;
    // The length as 8 bytes whatever the width of size_t (a 32-bit size_t
    // shifted by 32 or more would be undefined).
    const std::uint64_t size = passphrase.size();
    const std::uint8_t head[9] = {
        static_cast<std::uint8_t>(given),
        static_cast<std::uint8_t>(size >> 56), static_cast<std::uint8_t>(size >> 48),
        static_cast<std::uint8_t>(size >> 40), static_cast<std::uint8_t>(size >> 32),
        static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
        static_cast<std::uint8_t>(size >> 8),  static_cast<std::uint8_t>(size),
    };
    const ossl::MdCtx ctx(EVP_MD_CTX_new());
    unsigned int length = 0;
    return ctx && EVP_DigestInit_ex(ctx.get(), sha256Digest(), nullptr) == 1 &&
           EVP_DigestUpdate(ctx.get(), head, sizeof head) == 1 &&
           (!given || EVP_DigestUpdate(ctx.get(), passphrase.data(), passphrase.size()) == 1) &&
           EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) == 1 &&
           EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) == 1 && length == digest.size();
}

// Why a key file gave no private key, from the PEM labels among its first
// bytes (OpenSSL's reasons alone do not tell a wrong pass phrase from a
// missing one, nor a public key from any other text).
std::string whyNoPrivateKey(const std::vector<std::uint8_t>& bytes, const std::string& path,
                            bool passphraseGiven) {
    const std::string reason = " (OpenSSL: " + diagnostics::opensslReason("no reason given") + ")";
    const auto has = [&bytes](const char* label) {
        const std::size_t n = std::strlen(label);
        return std::search(bytes.begin(), bytes.end(), label, label + n) != bytes.end();
    };
    const bool encrypted = has("-----BEGIN ENCRYPTED PRIVATE KEY-----") || has("Proc-Type: 4,ENCRYPTED");
    if (encrypted && !passphraseGiven) return path + " is encrypted and no pass phrase was given";
    if (encrypted) return "the pass phrase does not decrypt " + path + reason;
    if (!has("PRIVATE KEY-----") && has("PUBLIC KEY-----")) {
        return path + " holds a public key, not a private key";
    }
    return path + " holds no PEM private key" + reason;
}

using ossl::Asn1Integer;
using ossl::Asn1Type;
using Sequence = ossl::Asn1Sequence;

// The PKCS#1 RSAPublicKey of an RSA key, SEQUENCE { modulus INTEGER,
// publicExponent INTEGER }, in DER by OpenSSL's ASN.1 encoder: the bytes
// i2d_PublicKey gives, without setting up OpenSSL 3's encoder framework for
// it (about a millisecond at a process's first use, a tenth of one after).
// Empty when the key does not give its numbers.
std::vector<std::uint8_t> rsaPublicDer(EVP_PKEY* key) {
    std::vector<std::uint8_t> out;
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    const bool read = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
    const ossl::BigNum modulus(n), exponent(e);
    const Sequence sequence(read ? sk_ASN1_TYPE_new_null() : nullptr);
    if (!sequence) return out;
    for (const BIGNUM* value : {modulus.get(), exponent.get()}) {
        Asn1Integer integer(BN_to_ASN1_INTEGER(value, nullptr));
        Asn1Type element(ASN1_TYPE_new());
        if (!integer || !element) return out;
        ASN1_TYPE_set(element.get(), V_ASN1_INTEGER, integer.release());  // the element owns it
        if (sk_ASN1_TYPE_push(sequence.get(), element.get()) <= 0) return out;
        element.release();  // the sequence owns it
    }
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_SEQUENCE_ANY(sequence.get(), &der);
    const ossl::Bytes owned(der);
    if (length > 0 && der != nullptr) out.assign(der, der + length);
    return out;
}

std::shared_ptr<const LocalKey> parsed(ossl::PKey key) {
    if (!key) return nullptr;
    return std::make_shared<const LocalKey>(std::move(key));
}

// The file parsed straight from the open file, as when nothing is kept.
std::shared_ptr<const LocalKey> parseFile(const std::string& path, const char* mode,
                                          const std::string& passphrase) {
    errno = 0;
    const ossl::File file(std::fopen(path.c_str(), mode));
    if (!file) {
        diagnostics::noteCause("cannot open " + path + ": " + std::strerror(errno));
        return nullptr;
    }
    return parsed(ossl::PKey(PEM_read_PrivateKey(file.get(), nullptr, neverPromptingPassphrase,
                                                 passphraseArgument(passphrase))));
}

}  // namespace

const std::vector<std::uint8_t>& LocalKey::publicDer() const {
    std::call_once(encoded_, [this] {
        if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA) publicDer_ = rsaPublicDer(key.get());
        if (publicDer_.empty()) {
            unsigned char* der = nullptr;
            const int length = i2d_PublicKey(key.get(), &der);
            const ossl::Bytes owned(der);
            if (length > 0 && der != nullptr) publicDer_.assign(der, der + length);
        }
        ossl::clearErrors();
    });
    return publicDer_;
}

LocalKey::Use LocalKey::use() const {
    {
        std::lock_guard<std::mutex> lock(lending_);
        if (!keyLent_) {
            keyLent_ = true;
            return Use(*this, key.get(), nullptr, true);
        }
        if (!spares_.empty()) {
            ossl::PKey copy = std::move(spares_.back());
            spares_.pop_back();
            EVP_PKEY* const raw = copy.get();
            return Use(*this, raw, std::move(copy), false);
        }
        if (copies_ >= kCopiesPerKey) return Use(*this, key.get(), nullptr, false);
        // Room for every copy to come back without an allocation.
        spares_.reserve(copies_ + 1);
        ++copies_;
    }
    ossl::PKey copy(EVP_PKEY_dup(key.get()));
    if (!copy) {
        ossl::clearErrors();
        std::lock_guard<std::mutex> lock(lending_);
        --copies_;
        return Use(*this, key.get(), nullptr, false);
    }
    EVP_PKEY* const raw = copy.get();
    return Use(*this, raw, std::move(copy), false);
}

LocalKey::Use::~Use() {
    if (!original_ && !copy_) return;  // a shared use of the key
    std::lock_guard<std::mutex> lock(owner_.lending_);
    if (original_) {
        owner_.keyLent_ = false;
    } else {
        owner_.spares_.push_back(std::move(copy_));  // within the reserved room
    }
}

const EVP_MD* sha256Digest() {
    cache();  // OpenSSL initialised first, so that its clean-up comes after this
    static const ossl::Md md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    return md.get();
}

std::shared_ptr<const LocalKey> loadLocalKey(const std::string& path, const char* mode,
                                             const std::string& passphrase) {
    KeyCache& keys = cache();
    std::vector<std::uint8_t> bytes;
    if (!readKeyFile(path, mode, bytes)) return nullptr;
    struct Wipe {
        std::vector<std::uint8_t>& bytes;
        ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    } wipe{bytes};
    const bool passphraseGiven = passphraseArgument(passphrase) != nullptr;
    if (bytes.size() > kKeyCacheMaxFile) {
        auto key = parseFile(path, mode, passphrase);
        if (!key) diagnostics::noteCause(whyNoPrivateKey(bytes, path, passphraseGiven));
        return key;
    }

    Digest digest{};
    if (!contentDigest(passphrase, bytes, digest)) return nullptr;
    if (auto known = keys.find(digest)) return known;

    const ossl::Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) return nullptr;
    auto key = parsed(ossl::PKey(PEM_read_bio_PrivateKey(bio.get(), nullptr,
                                                         neverPromptingPassphrase,
                                                         passphraseArgument(passphrase))));
    if (key) {
        keys.keep(digest, key);
    } else {
        diagnostics::noteCause(whyNoPrivateKey(bytes, path, passphraseGiven));
    }
    return key;
}

}  // namespace quv
