// A SoftHSM2 installation private to the test process: its own configuration
// file and token folder under a temporary folder, an RSA-2048 key (from the
// build tree's test key pool, key_pool.h), and tokens created and deleted on
// request with softhsm2-util.
// The layer's settings point at it: SOFTHSM2_CONF, HSMLIB2_PIN_SOURCE (a PIN
// file) and HSMLIB2_MODULE unset (the default module path).
#ifndef HSMLIB2_TESTS_SOFTHSM_FIXTURE_H
#define HSMLIB2_TESTS_SOFTHSM_FIXTURE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hsmlib2_test {

class SoftHsm {
public:
    /// The process's instance, set up on first use; the folder is removed at
    /// exit. Throws std::runtime_error when SoftHSM2 cannot be set up.
    static SoftHsm& instance();

    SoftHsm(const SoftHsm&) = delete;
    SoftHsm& operator=(const SoftHsm&) = delete;
    ~SoftHsm();

    /// Initialises a token `label` with `userPin` (by default the PIN that the
    /// PIN file holds) and imports the fixture's RSA key as `keyLabel`
    /// (CKA_ID 01); an empty keyLabel imports nothing. SoftHSM2 sees only the
    /// tokens that exist when a process first initialises it: create every
    /// token before the first call into the layer.
    void createToken(const std::string& label, const std::string& keyLabel,
                     const std::string& userPin);
    void createToken(const std::string& label, const std::string& keyLabel = kKeyLabel) {
        createToken(label, keyLabel, userPin_);
    }
    /// Imports the PKCS#8 PEM private key at `keyPath` (with its public key)
    /// into the token as `keyLabel` with CKA_ID `hexId`.
    void importKey(const std::string& token, const std::string& keyLabel, const std::string& hexId,
                   const std::string& keyPath);
    /// Replaces the public key object of `keyLabel` (CKA_ID 01) by one labelled
    /// `newLabel` with the same CKA_ID (with pkcs11-tool from opensc).
    void relabelPublicKey(const std::string& token, const std::string& keyLabel,
                          const std::string& newLabel);
    /// Puts another key pair in place of the one labelled `keyLabel` (a key
    /// rotated on the token): deletes its private and public key objects
    /// (with pkcs11-tool from opensc) and imports the PKCS#8 PEM private key
    /// at `keyPath` (with its public key) under the same label with CKA_ID
    /// `hexId`.
    void replaceKeyPair(const std::string& token, const std::string& keyLabel,
                        const std::string& hexId, const std::string& keyPath);
    /// Deletes the token and its files.
    void deleteToken(const std::string& label);

    const std::string& folder() const { return folder_; }
    const std::string& userPin() const { return userPin_; }
    /// HSMLIB2_PIN_SOURCE's value: file:<the PIN file>.
    const std::string& pinSource() const { return pinSource_; }
    const std::string& privateKeyPath() const { return privateKeyPath_; }  ///< PKCS#8 PEM
    const std::string& publicKeyPath() const { return publicKeyPath_; }
    const std::string& publicKeyPem() const { return publicKeyPem_; }  ///< SubjectPublicKeyInfo
    const std::vector<std::uint8_t>& publicKeyDer() const { return publicKeyDer_; }  ///< PKCS#1
    /// A P-256 private key (PKCS#8 PEM), for keys of the wrong type.
    const std::string& ecPrivateKeyPath() const { return ecPrivateKeyPath_; }

    /// The label createToken gives the fixture's RSA key by default.
    static constexpr const char* kKeyLabel = "signing-key";

private:
    SoftHsm();
    std::string folder_;
    std::string userPin_;
    std::string soPin_;
    std::string pinSource_;
    std::string privateKeyPath_;
    std::string publicKeyPath_;
    std::string publicKeyPem_;
    std::vector<std::uint8_t> publicKeyDer_;
    std::string ecPrivateKeyPath_;
};

/// Sets (or, with a null value, removes) an environment variable for one
/// scope, such as one of the layer's settings.
class ScopedEnv {
public:
    ScopedEnv(const char* variable, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* variable_;
    std::optional<std::string> old_;
};

/// The default module's path, where Debian's softhsm2 installs it.
inline constexpr const char* kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";

}  // namespace hsmlib2_test

#endif  // HSMLIB2_TESTS_SOFTHSM_FIXTURE_H
