/*
 * Sets up a throwaway SoftHSM environment for tests: a temporary folder holding the configuration,
 * token store, PIN file and key files, with environment variables pointing at it. The constructor
 * does this once, and the other methods then run softhsm2-util or pkcs11-tool as child processes
 * to change the tokens in that store. Those tools and the tests must see the same SOFTHSM2_CONF,
 * so the fixture has to exist before SoftHSM is used. A setup step or tool run that fails throws
 * through check(), while the destructor removes the folder and ignores errors.
 */
#include "softhsm_fixture.h"

#include "key_pool.h"
#include "process.h"
#include "quv/hex.h"
#include "quv/ossl.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>

namespace hsmlib2_test {

namespace {

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("SoftHSM fixture: " + what);
}

// Replaces whatever the file held. A failed open also leaves the stream in a bad state, so the one
// check after the write covers both.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    check(out.good(), "write " + path);
}

// Each byte becomes two hex digits, so 8 bytes give a 16-character PIN.
std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    check(RAND_bytes(raw.data(), static_cast<int>(raw.size())) == 1, "random PIN");
    return quv::hex::encode(raw.data(), raw.size());
}

// Runs a program without a shell, its output discarded. True when it exits
// with 0.
bool run(const std::vector<std::string>& args) { return quv_test::runToEnd(args) == 0; }

using quv::ossl::Bio;
using quv::ossl::PKey;

// Copies the bytes out, because the pointer from BIO_get_mem_data belongs to the BIO and dies with
// it.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

// Saves the old value before changing it, since setenv may invalidate what getenv returned. A null
// value unsets the variable for the scope. The name is kept for the destructor as a pointer, so it
// must outlive this object; a string literal does.
ScopedEnv::ScopedEnv(const char* variable, const char* value) : variable_(variable) {
    if (const char* old = std::getenv(variable)) old_ = old;
    if (value == nullptr) {
        ::unsetenv(variable);
    } else {
        ::setenv(variable, value, 1);
    }
}

// An old value that was empty is restored as empty; only a variable that was absent before is
// unset.
ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(variable_, old_->c_str(), 1);
    } else {
        ::unsetenv(variable_);
    }
}

// Built on the first call and destroyed at normal process exit, so tests in one process share its
// tokens and need distinct labels.
SoftHsm& SoftHsm::instance() {
    static SoftHsm fixture;
    return fixture;
}

SoftHsm::SoftHsm() {
    // mkdtemp overwrites the X characters in place, so the path is final only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "hsmlib2-test-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    folder_ = pattern;
    const std::string tokens = folder_ + "/tokens";
    std::filesystem::create_directory(tokens);
    writeText(folder_ + "/softhsm2.conf", "directories.tokendir = " + tokens +
                                              "\nobjectstore.backend = file\nlog.level = ERROR\n"
                                              "slots.removable = false\n");
    userPin_ = randomHex(8);
    soPin_ = randomHex(8);
    writeText(folder_ + "/user.pin", userPin_ + "\n");
    pinSource_ = "file:" + folder_ + "/user.pin";
    ::setenv("SOFTHSM2_CONF", (folder_ + "/softhsm2.conf").c_str(), 1);
    ::setenv("HSMLIB2_PIN_SOURCE", pinSource_.c_str(), 1);
    ::unsetenv("HSMLIB2_MODULE");

    // The RSA-2048 key from the build tree's pool.
    const PKey key = quv_test::readPoolKey("softhsm");
    check(key != nullptr, "read the pool's key");
    Bio priv(BIO_new(BIO_s_mem()));
    // A null cipher writes the key unencrypted, so the import needs no passphrase.
    check(PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
              1,
          "write private key");
    privateKeyPath_ = folder_ + "/key.p8.pem";
    writeText(privateKeyPath_, bioText(priv.get()));
    Bio pub(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PUBKEY(pub.get(), key.get()) == 1, "write public key");
    publicKeyPem_ = bioText(pub.get());
    publicKeyPath_ = folder_ + "/key.pub.pem";
    writeText(publicKeyPath_, publicKeyPem_);
    unsigned char* der = nullptr;
    const int length = i2d_PublicKey(key.get(), &der);
    // Takes ownership before the length check, so the buffer is freed even if that check throws.
    const quv::ossl::Bytes ownedDer(der);
    check(length > 0, "encode public key");
    // For an RSA key these bytes are the bare PKCS#1 RSAPublicKey, unlike the PEM text above,
    // which wraps it in a SubjectPublicKeyInfo.
    publicKeyDer_.assign(der, der + length);

    PKey ec(EVP_EC_gen("P-256"));
    check(ec != nullptr, "EC key generation");
    Bio ecText(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(ecText.get(), ec.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
              1,
          "write EC key");
    ecPrivateKeyPath_ = folder_ + "/ec.p8.pem";
    writeText(ecPrivateKeyPath_, bioText(ecText.get()));
}

SoftHsm::~SoftHsm() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

// Initializes a free slot; an empty keyLabel leaves the token without keys. Otherwise the RSA pair
// is imported under id 01. The other methods that log in use userPin_, so they work only on tokens
// created with that PIN.
void SoftHsm::createToken(const std::string& label, const std::string& keyLabel,
                          const std::string& userPin) {
    check(run({"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", soPin_,
               "--pin", userPin}),
          "init token " + label);
    if (keyLabel.empty()) return;
    check(run({"softhsm2-util", "--import", privateKeyPath_, "--token", label, "--label", keyLabel,
               "--id", "01", "--pin", userPin}),
          "import key into " + label);
}

void SoftHsm::importKey(const std::string& token, const std::string& keyLabel,
                        const std::string& hexId, const std::string& keyPath) {
    check(run({"softhsm2-util", "--import", keyPath, "--token", token, "--label", keyLabel, "--id",
               hexId, "--pin", userPin_}),
          "import key into " + token);
}

// Deletes the public key object and writes the fixture's RSA public key back under newLabel. The
// private key keeps its old label, and id 01 still ties the two together as createToken() left
// them.
void SoftHsm::relabelPublicKey(const std::string& token, const std::string& keyLabel,
                               const std::string& newLabel) {
    const std::string der = folder_ + "/key.pub.der";
    Bio in(BIO_new_mem_buf(publicKeyPem_.data(),
                                                     static_cast<int>(publicKeyPem_.size())));
    PKey key(PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr));
    unsigned char* bytes = nullptr;
    const int length = i2d_PUBKEY(key.get(), &bytes);
    const quv::ossl::Bytes owned(bytes);
    check(length > 0, "encode public key");
    // Encoded and written before the deletion, so a failure up to here leaves the token unchanged.
    writeText(der, std::string(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length)));
    const std::vector<std::string> login = {"pkcs11-tool", "--module", kSoftHsmModule,
                                            "--token-label", token, "--login", "--pin", userPin_};
    std::vector<std::string> remove = login;
    remove.insert(remove.end(), {"--delete-object", "--type", "pubkey", "--label", keyLabel});
    check(run(remove), "delete public key in " + token);
    std::vector<std::string> write = login;
    write.insert(write.end(),
                 {"--write-object", der, "--type", "pubkey", "--label", newLabel, "--id", "01"});
    check(run(write), "write public key into " + token);
}

// Removes both halves by label before importing, so keyLabel ends up naming only the new pair.
// Both must exist, or the delete fails and throws; if the import then fails, the old pair is
// already gone.
void SoftHsm::replaceKeyPair(const std::string& token, const std::string& keyLabel,
                             const std::string& hexId, const std::string& keyPath) {
    for (const char* type : {"privkey", "pubkey"}) {
        check(run({"pkcs11-tool", "--module", kSoftHsmModule, "--token-label", token, "--login",
                   "--pin", userPin_, "--delete-object", "--type", type, "--label", keyLabel}),
              std::string("delete ") + type + " " + keyLabel + " in " + token);
    }
    importKey(token, keyLabel, hexId, keyPath);
}

void SoftHsm::deleteToken(const std::string& label) {
    check(run({"softhsm2-util", "--delete-token", "--token", label}), "delete token " + label);
}

}  // namespace hsmlib2_test
