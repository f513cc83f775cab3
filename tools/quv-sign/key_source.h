// Where quv-sign's signing key lives: the options of the three key sources
// and the library configuration made from them.
#ifndef QUV_SIGN_KEY_SOURCE_H
#define QUV_SIGN_KEY_SOURCE_H

#include <quv_mobile_signing.h>

#include <CLI/CLI.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace quv_sign {

/// Owner of a library configuration; release() is its only way out.
struct ConfigRelease {
    void operator()(ISigningConfig* c) const {
        if (c) c->release();
    }
};
using Config = std::unique_ptr<ISigningConfig, ConfigRelease>;

/// The outcome of building a configuration.
struct ConfigResult {
    Config config;         ///< set on success
    bool usageError = false;  ///< the options do not name exactly one key source
    bool ioError = false;     ///< a secret file could not be read
    ResultCode code = SIGN_OK;  ///< the setter's code when the library refused
    std::string message;   ///< one line when not successful
};

/// The key source options of one subcommand.
class KeySource {
public:
    /// Adds the options of all three key sources to `cmd`.
    void addOptions(CLI::App& cmd);

    /// Builds a configuration in the one mode the options name. Secrets are
    /// read from their files here and never printed.
    ConfigResult makeConfig() const;

private:
    // Mode 1: a PEM private key file.
    std::string keyFile_;
    std::string passphraseFile_;
    // Mode 2: token and key labels of the HSM.
    std::string hsmToken_;
    std::string hsmKey_;
    // Mode 3: the signing service.
    std::string hexId_;
    std::int32_t spid_ = 0;
    std::int32_t keyId_ = 0;
    std::string clientConfig_;
    std::string clientCert_;
    std::string clientPassphraseFile_;
    CLI::Option* spidOption_ = nullptr;
    CLI::Option* keyIdOption_ = nullptr;
};

}  // namespace quv_sign

#endif  // QUV_SIGN_KEY_SOURCE_H
