// Where quv-sign's signing key lives: the options of the three key sources
// and the library configuration made from them.
#ifndef QUV_SIGN_KEY_SOURCE_H
#define QUV_SIGN_KEY_SOURCE_H

#include "errors.h"

#include <quv_mobile_signing.h>
#include <quv_signing_ptr.h>

#include <CLI/CLI.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace quv_sign {

/// Owner of a library configuration; release() is its only way out.
using Config = quv::ConfigPtr;

/// The outcome of building a configuration.
struct ConfigResult {
    Config config;                     ///< set on success
    ErrorKind kind = ErrorKind::None;  ///< why not, otherwise
    ResultCode code = SIGN_OK;         ///< the setter's code when the library refused
    std::string message;               ///< one line when not successful
    std::string hint;                  ///< what to do about it, when quv-sign knows
};

/// What a command does with its key, which decides the options it offers.
enum class KeyUse {
    Sign,         ///< header, sign: every key source, the service key by SPID and KeyID
    PublicKey,    ///< pubkey: every key source; the service hands out the SPID's key
    Permissions,  ///< permissions: the signing service's client options only
};

/// The key source options of one subcommand.
class KeySource {
public:
    /// Adds the options that apply to `use` to `cmd`.
    void addOptions(CLI::App& cmd, KeyUse use);

    /// Builds a configuration in the one mode the options name. Secrets are
    /// read from their sources here and never printed. The HSM options are
    /// handed to the HSM layer as its process settings (HSMLIB2_MODULE,
    /// HSMLIB2_PIN_SOURCE), which it reads at each call.
    ConfigResult makeConfig() const;

private:
    ConfigResult makeLocal(Config config) const;
    ConfigResult makeHsm(Config config) const;
    ConfigResult makeService(Config config) const;

    KeyUse use_ = KeyUse::Sign;
    // Mode 1: a PEM private key file.
    std::string keyFile_;
    std::string passphrase_;      ///< a secret source
    std::string passphraseFile_;  ///< the older form of file:PATH
    // Mode 2: a key on a token.
    std::string hsmUri_;
    std::string hsmToken_;
    std::string hsmKey_;
    std::string hsmModule_;
    std::string hsmPin_;  ///< a secret source
    // Mode 3: the signing service.
    std::string hexId_;
    std::int32_t spid_ = 0;
    std::int32_t keyId_ = 0;
    std::string clientConfig_;
    std::string clientCert_;
    std::string clientPassphrase_;      ///< a secret source
    std::string clientPassphraseFile_;  ///< the older form of file:PATH
    CLI::Option* spidOption_ = nullptr;
    CLI::Option* keyIdOption_ = nullptr;
};

}  // namespace quv_sign

#endif  // QUV_SIGN_KEY_SOURCE_H
