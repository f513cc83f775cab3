#include "key_source.h"

#include "files.h"
#include "quv/secret_string.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

namespace quv_sign {
namespace {

// "NOTSET" tells the library that no pass phrase is given.
const char* const kNotSet = "NOTSET";

using quv::SecretString;

ConfigResult usage(std::string message) {
    ConfigResult r;
    r.usageError = true;
    r.message = std::move(message);
    return r;
}

ConfigResult refused(ResultCode code, std::string message) {
    ConfigResult r;
    r.code = code;
    r.message = std::move(message);
    return r;
}

bool readSecretOrNotSet(const std::string& path, SecretString& out, ConfigResult& failure) {
    if (path.empty()) {
        out.assign(kNotSet, std::strlen(kNotSet));
        return true;
    }
    std::string error;
    if (!readSecretFile(path, out.value(), error)) {
        failure.ioError = true;
        failure.message = error;
        return false;
    }
    return true;
}

}  // namespace

void KeySource::addOptions(CLI::App& cmd) {
    const char* group1 = "Key source 1: PEM private key file";
    cmd.add_option("--key", keyFile_, "PEM RSA-2048 private key file")->type_name("FILE")->group(group1);
    cmd.add_option("--passphrase-file", passphraseFile_,
                   "file whose first line is the key's pass phrase (default: none)")
        ->type_name("FILE")->group(group1);
    const char* group2 = "Key source 2: hardware security module";
    cmd.add_option("--hsm-token", hsmToken_, "label of the HSM token")->type_name("LABEL")->group(group2);
    cmd.add_option("--hsm-key", hsmKey_, "label of the key on the token")->type_name("LABEL")->group(group2);
    const char* group3 = "Key source 3: signing service";
    cmd.add_option("--service-hexid", hexId_, "client identifier, 24 or 44 hex digits")
        ->type_name("HEX")->group(group3);
    spidOption_ = cmd.add_option("--spid", spid_, "SPID of the signing key")->type_name("N")->group(group3);
    keyIdOption_ = cmd.add_option("--keyid", keyId_, "KeyID of the signing key")->type_name("N")->group(group3);
    cmd.add_option("--client-config", clientConfig_, "client configuration file")->type_name("FILE")->group(group3);
    cmd.add_option("--client-cert", clientCert_, "client certificate and key (PEM)")
        ->type_name("FILE")->group(group3);
    cmd.add_option("--client-passphrase-file", clientPassphraseFile_,
                   "file whose first line is the client key's pass phrase (default: none)")
        ->type_name("FILE")->group(group3);
}

ConfigResult KeySource::makeConfig() const {
    const bool local = !keyFile_.empty() || !passphraseFile_.empty();
    const bool hsm = !hsmToken_.empty() || !hsmKey_.empty();
    const bool service = !hexId_.empty() || spidOption_->count() > 0 ||
                         keyIdOption_->count() > 0 || !clientConfig_.empty() ||
                         !clientCert_.empty() || !clientPassphraseFile_.empty();
    const int sources = int(local) + int(hsm) + int(service);
    if (sources == 0) {
        return usage("no key source: give --key, --hsm-token/--hsm-key, or the --service-* options");
    }
    if (sources > 1) {
        return usage("more than one key source given; choose one of --key, --hsm-*, --service-*");
    }
    Config config(createQUVSigningConfig());
    if (!config) return refused(SIGN_ERR_NO_MEMORY, "cannot create a signing configuration");

    ResultCode code = SIGN_OK;
    const char* setter = "";
    ConfigResult failure;
    if (local) {
        if (keyFile_.empty()) return usage("--passphrase-file needs --key");
        String keyFile = keyFile_;
        SecretString passphrase;
        if (!readSecretOrNotSet(passphraseFile_, passphrase, failure)) return failure;
        LocalKeyParams params{&keyFile, &passphrase.value()};
        setter = "setLocalKeyParams (--key)";
        code = config->setLocalKeyParams(&params);
    } else if (hsm) {
        if (hsmToken_.empty() || hsmKey_.empty()) {
            return usage("the HSM key source needs both --hsm-token and --hsm-key");
        }
        String token = hsmToken_;
        String key = hsmKey_;
        HsmParams params{&token, &key};
        setter = "setHsmParams (--hsm-token, --hsm-key)";
        code = config->setHsmParams(&params);
    } else {
        if (hexId_.empty() || spidOption_->count() == 0 || keyIdOption_->count() == 0 ||
            clientConfig_.empty() || clientCert_.empty()) {
            return usage("the signing service needs --service-hexid, --spid, --keyid, "
                         "--client-config and --client-cert");
        }
        String hexId = hexId_;
        std::int32_t spid = spid_;
        std::int32_t keyId = keyId_;
        String clientConfig = clientConfig_;
        String clientCert = clientCert_;
        SecretString clientPassphrase;
        if (!readSecretOrNotSet(clientPassphraseFile_, clientPassphrase, failure)) return failure;
        ServiceParams params{&hexId, &spid, &keyId, &clientConfig, &clientCert,
                             &clientPassphrase.value()};
        setter = "setServiceParams (--service-*, --client-*)";
        code = config->setServiceParams(&params);
    }
    if (code != SIGN_OK) return refused(code, setter);
    ConfigResult ok;
    ok.config = std::move(config);
    return ok;
}

}  // namespace quv_sign
