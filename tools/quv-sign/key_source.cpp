/*
 * Turns the key options of a command line into a signing configuration for one of three sources: a
 * PEM file, a hardware token or the signing service. addOptions has to run first, then the command
 * line is parsed into the members, then makeConfig decides which source was meant and hands a
 * fresh configuration to makeLocal, makeHsm or makeService. Those collect secrets, call one setter
 * of the library and pass its result code through accepted, so that usage, input and library
 * errors come back in the same ConfigResult form.
 */
#include "key_source.h"

#include "pkcs11_uri.h"
#include "prompt.h"
#include "secrets.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace quv_sign {
namespace {

// "NOTSET" tells the library that no pass phrase is given.
const char* const kNotSet = "NOTSET";

// The variable through which a PIN read by quv-sign itself (from a
// descriptor or standard input) reaches the HSM layer, which takes PINs
// only from files and variables.
const char* const kPinVariable = "QUV_SIGN_HSM_PIN";

// The default code SIGN_OK marks failures that were found here and not by the library; `kind` is
// what tells that the call failed.
ConfigResult failed(ErrorKind kind, std::string message, ResultCode code = SIGN_OK) {
    ConfigResult r;
    r.kind = kind;
    r.code = code;
    r.message = std::move(message);
    return r;
}

// The configuration once its setter accepted the parameters; `hint` says
// what to do when the setter refused a pass phrase with a blank.
ConfigResult accepted(Config config, ResultCode code, const char* setter, const std::string& hint = {}) {
    // For a library refusal the message is only the setter's name; the cause is in the code. The
    // hint is attached just for the blank-in-parameter code, so callers may pass one every time.
    if (code != SIGN_OK) {
        ConfigResult r = failed(ErrorKind::Library, setter, code);
        if (code == SIGN_ERR_BLANK_IN_PARAM) r.hint = hint;
        return r;
    }
    ConfigResult ok;
    ok.config = std::move(config);
    return ok;
}

// What to do with a key whose pass phrase the library cannot take: the
// openssl line that encrypts it again under another one.
std::string reencryptHint(const std::string& reason, const std::string& keyFile, bool withCertificate) {
    // With a certificate the file holds two things, and the pkcs8 command alone would write only
    // the key, so both parts are written one after the other. Either way the result goes to a new
    // file: k.pem gives k.pem.new and the original stays.
    const std::string line =
        withCertificate
            ? "(openssl x509 -in '" + keyFile + "'; openssl pkey -in '" + keyFile +
                  "' -aes-256-cbc) > '" + keyFile + ".new'"
            : "openssl pkcs8 -topk8 -v2 aes-256-cbc -in '" + keyFile + "' -out '" + keyFile + ".new'";
    return reason + "; encrypt the key again under a pass phrase without blanks (and not NOTSET): " + line;
}

// Replaces a value that is already set, for the whole process and for children started later. An
// empty value removes the variable on Windows but leaves it set and empty elsewhere.
void setProcessSetting(const char* name, const std::string& value) {
#if defined(_WIN32)
    ::_putenv_s(name, value.c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

// A secret from `source`, or from `file` (the older option); without
// either, asked at the terminal when `keyFile` is an encrypted key and
// standard input is a terminal, "NOTSET" otherwise.
bool readPassphrase(const std::string& source, const std::string& file, const char* option,
                    const std::string& keyFile, SecretString& out, ConfigResult& failure) {
    // On every path that returns false `failure` has been filled in; on true it is left alone and
    // `out` holds either a secret or NOTSET.
    if (!source.empty() && !file.empty()) {
        failure = failed(ErrorKind::Usage, std::string("give either ") + option + " or " + option +
                                               "-file, not both");
        return false;
    }
    // The older option becomes a source of the newer form, so --passphrase-file pw.txt is handled
    // exactly like --passphrase file:pw.txt.
    std::string from = source.empty() && !file.empty() ? "file:" + file : source;
    if (from.empty()) {
        // The key file is examined only if a question could be asked at all. A script without a
        // terminal therefore never waits here, even for an encrypted key; it goes on with NOTSET.
        if (!canPrompt() || !pemKeyIsEncrypted(keyFile)) {
            out.assign(kNotSet, std::strlen(kNotSet));
            return true;
        }
        from = "prompt";
    }
    std::string error;
    // A source that is written wrongly is a usage error, one that is well formed but cannot be
    // read is an input error; the two kinds must stay apart for the caller.
    switch (obtainSecret(from, Question{"pass phrase for " + keyFile, false}, out, error)) {
    case SecretStatus::Ok: break;
    case SecretStatus::BadSource: failure = failed(ErrorKind::Usage, std::string(option) + ": " + error); return false;
    case SecretStatus::Unreadable: failure = failed(ErrorKind::Io, std::string(option) + ": " + error); return false;
    }
    // A real pass phrase spelled NOTSET would be taken by the library as "none given", so it is
    // refused here. The NOTSET chosen above has already returned and does not reach this test.
    if (out.value() == kNotSet) {
        failure = failed(ErrorKind::Usage, std::string(option) + ": " +
                                               reencryptHint(unusablePassphrase(out.value()), keyFile,
                                                             std::string(option) == "--client-passphrase"));
        return false;
    }
    return true;
}

}  // namespace

void KeySource::addOptions(CLI::App& cmd, KeyUse use) {
    // Kept because makeConfig and makeService later decide by it what is required. The options are
    // bound to members of this object, so it must stay at the same address until parsing is done.
    use_ = use;
    const std::string sources = kSourceForms;
    // The permissions query can only go to the service, so the options of the first two sources
    // are not registered for it and the parser rejects them.
    if (use != KeyUse::Permissions) {
        const char* group1 = "Key source 1: PEM private key file";
        cmd.add_option("--key", keyFile_, "PEM RSA-2048 private key file")->type_name("FILE")->group(group1);
        cmd.add_option("--passphrase", passphrase_, "where the key's pass phrase is: " + sources)
            ->type_name("SOURCE")->group(group1);
        cmd.add_option("--passphrase-file", passphraseFile_,
                       "file whose first line is the key's pass phrase (as --passphrase file:FILE)")
            ->type_name("FILE")->group(group1);

        const char* group2 = "Key source 2: hardware security module";
        cmd.add_option("--hsm", hsmUri_,
                       "the key as a PKCS#11 URI: 'pkcs11:token=LABEL;object=LABEL' "
                       "[?module-path=PATH&pin-source=file:PATH]")
            ->type_name("URI")->group(group2);
        cmd.add_option("--hsm-token", hsmToken_, "label of the HSM token")->type_name("LABEL")->group(group2);
        cmd.add_option("--hsm-key", hsmKey_, "label of the key on the token")->type_name("LABEL")->group(group2);
        cmd.add_option("--hsm-module", hsmModule_,
                       "PKCS#11 module (default: the HSM layer's HSMLIB2_MODULE setting)")
            ->type_name("PATH")->group(group2);
        cmd.add_option("--hsm-pin", hsmPin_,
                       "where the token's user PIN is: " + sources +
                           " (default: the HSM layer's HSMLIB2_PIN_SOURCE setting)")
            ->type_name("SOURCE")->group(group2);
    }
    const char* group3 = "Key source 3: signing service";
    cmd.add_option("--service-hexid", hexId_, "client identifier, 24 or 44 hex digits")
        ->type_name("HEX")->group(group3);
    // The permissions query names no key; older scripts that still give
    // --spid and --keyid to it are accepted, the values unused.
    const char* keyGroup = use == KeyUse::Permissions ? "" : group3;
    // The option pointers are kept because a number has no empty state: count() tells --spid 0
    // from no --spid at all. CLI11 leaves options with an empty group name out of the help text.
    spidOption_ = cmd.add_option("--spid", spid_, "SPID of the signing key")->type_name("N")->group(keyGroup);
    keyIdOption_ = cmd.add_option("--keyid", keyId_,
                                  use == KeyUse::Sign
                                      ? "KeyID of the signing key"
                                      : "KeyID (not used: the service hands out the SPID's published key)")
                       ->type_name("N")
                       ->group(use == KeyUse::Sign ? group3 : "");
    cmd.add_option("--client-config", clientConfig_, "client configuration file")->type_name("FILE")->group(group3);
    cmd.add_option("--client-cert", clientCert_, "client certificate and key (PEM)")
        ->type_name("FILE")->group(group3);
    cmd.add_option("--client-passphrase", clientPassphrase_,
                   "where the client key's pass phrase is: " + sources)
        ->type_name("SOURCE")->group(group3);
    cmd.add_option("--client-passphrase-file", clientPassphraseFile_,
                   "file whose first line is the client key's pass phrase (as "
                   "--client-passphrase file:FILE)")
        ->type_name("FILE")->group(group3);
}

ConfigResult KeySource::makeConfig() const {
    // Any option of a source selects that source, even one that is useless alone. A lone
    // --passphrase thus leads to the precise message in makeLocal and not to "no key source".
    const bool local = !keyFile_.empty() || !passphrase_.empty() || !passphraseFile_.empty();
    const bool hsm = !hsmUri_.empty() || !hsmToken_.empty() || !hsmKey_.empty() ||
                     !hsmModule_.empty() || !hsmPin_.empty();
    // Strings count as given when they are not empty, the two numbers when the option appeared on
    // the command line.
    const bool service = !hexId_.empty() || spidOption_->count() > 0 ||
                         keyIdOption_->count() > 0 || !clientConfig_.empty() ||
                         !clientCert_.empty() || !clientPassphrase_.empty() ||
                         !clientPassphraseFile_.empty();
    // Adding the flags separates none, one and several: --key together with --hsm-pin gives 2 and
    // is refused, so no option is silently ignored in favour of another source.
    const int sources = int(local) + int(hsm) + int(service);
    if (sources == 0) {
        return failed(ErrorKind::Usage,
                      use_ == KeyUse::Permissions
                          ? "the permissions query needs --service-hexid, --client-config and --client-cert"
                          : "no key source: give --key, --hsm (or --hsm-token/--hsm-key), or the "
                            "--service-* options");
    }
    if (sources > 1) {
        return failed(ErrorKind::Usage,
                      "more than one key source given; choose one of --key, --hsm*, --service-*");
    }
    // Created only after the choice is known to be unambiguous; ownership then moves into the one
    // method that fills it.
    Config config(createQUVSigningConfig());
    if (!config) {
        return failed(ErrorKind::Library, "cannot create a signing configuration", SIGN_ERR_NO_MEMORY);
    }
    if (local) return makeLocal(std::move(config));
    if (hsm) return makeHsm(std::move(config));
    return makeService(std::move(config));
}

ConfigResult KeySource::makeLocal(Config config) const {
    // Reached when only a pass phrase option was given, since either of those also selects this
    // source.
    if (keyFile_.empty()) return failed(ErrorKind::Usage, "--passphrase needs --key");
    ConfigResult failure;
    SecretString passphrase;
    if (!readPassphrase(passphrase_, passphraseFile_, "--passphrase", keyFile_, passphrase, failure)) {
        return failure;
    }
    String keyFile = keyFile_;
    // The parameters are addresses of locals, so the key name and the pass phrase must live until
    // the setter has returned.
    LocalKeyParams params{&keyFile, &passphrase.value()};
    // The code is stored first because accepted takes the configuration by value: calling the
    // setter inside that argument list could use a configuration already moved from.
    const ResultCode code = config->setLocalKeyParams(&params);
    return accepted(std::move(config), code, "setLocalKeyParams (--key)",
                    reencryptHint(unusablePassphrase(passphrase.value()), keyFile_, false));
}

ConfigResult KeySource::makeHsm(Config config) const {
    // Works on copies, since values from the URI are merged in below and the method is const.
    std::string token = hsmToken_;
    std::string key = hsmKey_;
    std::string module = hsmModule_;
    std::string pinSource = hsmPin_;
    if (!hsmUri_.empty()) {
        // Token and key come as a pair from one place only. Module and PIN source may come from
        // the URI or from their own options, but not from both, as the two checks after parsing
        // make sure.
        if (!token.empty() || !key.empty()) {
            return failed(ErrorKind::Usage, "give the key either as --hsm URI or as --hsm-token "
                                            "and --hsm-key, not both");
        }
        Pkcs11Uri uri;
        std::string error;
        if (!parsePkcs11Uri(hsmUri_, uri, error)) return failed(ErrorKind::Usage, "--hsm: " + error);
        if (!uri.modulePath.empty() && !module.empty()) {
            return failed(ErrorKind::Usage, "the module is given twice (--hsm-module and module-path)");
        }
        if (!uri.pinSource.empty() && !pinSource.empty()) {
            return failed(ErrorKind::Usage, "the PIN source is given twice (--hsm-pin and pin-source)");
        }
        // Either label may still be empty after this, when the URI does not name it; the check
        // after this block catches that for both ways of giving the key.
        token = uri.token;
        key = uri.object;
        if (module.empty()) module = uri.modulePath;
        if (pinSource.empty()) pinSource = uri.pinSource;
    }
    if (token.empty() || key.empty()) {
        return failed(ErrorKind::Usage, "the HSM key source needs --hsm URI, or both --hsm-token "
                                        "and --hsm-key");
    }
    // The layer's own forms go to it unchanged; a descriptor or standard
    // input is read here and handed on through a variable of this process.
    if (!pinSource.empty()) {
        // Checked before the forms are told apart, so that a mistyped source is reported here and
        // does not end up in the HSM layer's settings.
        if (!isSourceName(pinSource)) {
            return failed(ErrorKind::Usage, "--hsm-pin: a PIN source is one of " +
                                                std::string(kSourceForms));
        }
        // These are the forms that quv-sign has to read itself. With fd:3 the PIN is read now and
        // the source becomes env:QUV_SIGN_HSM_PIN; something like file:PATH skips this block.
        if (pinSource == "-" || pinSource == "stdin" || pinSource == "prompt" ||
            pinSource.compare(0, 3, "fd:") == 0) {
            SecretString pin;
            std::string error;
            switch (obtainSecret(pinSource, Question{"user PIN of token " + token, false}, pin, error)) {
            case SecretStatus::Ok: break;
            case SecretStatus::BadSource: return failed(ErrorKind::Usage, "--hsm-pin: " + error);
            case SecretStatus::Unreadable: return failed(ErrorKind::Io, error);
            }
            setProcessSetting(kPinVariable, pin.value());
            pinSource = std::string("env:") + kPinVariable;
        }
        // Without a PIN source the variable is not touched, so a value inherited from the
        // environment stays in force. The same holds for the module below. Both are set before
        // setHsmParams is called.
        setProcessSetting("HSMLIB2_PIN_SOURCE", pinSource);
    }
    if (!module.empty()) setProcessSetting("HSMLIB2_MODULE", module);

    String tokenLabel = token;
    String keyLabel = key;
    HsmParams params{&tokenLabel, &keyLabel};
    const ResultCode code = config->setHsmParams(&params);
    // No hint is passed, because no pass phrase is among the parameters here.
    return accepted(std::move(config), code, "setHsmParams (token and key labels)");
}

ConfigResult KeySource::makeService(Config config) const {
    // Signing needs both SPID and KeyID, the permissions query neither, and the remaining use the
    // SPID alone.
    const bool needsKey = use_ == KeyUse::Sign;
    const bool needsSpid = use_ != KeyUse::Permissions;
    // Everything missing is reported in one message that names the whole set for the current use,
    // so it also lists options that were given.
    if (hexId_.empty() || clientConfig_.empty() || clientCert_.empty() ||
        (needsSpid && spidOption_->count() == 0) || (needsKey && keyIdOption_->count() == 0)) {
        return failed(ErrorKind::Usage,
                      std::string("the signing service needs --service-hexid, ") +
                          (needsKey ? "--spid, --keyid, " : needsSpid ? "--spid, " : "") +
                          "--client-config and --client-cert");
    }
    ConfigResult failure;
    SecretString clientPassphrase;
    // The certificate file is passed as the key file because it holds the client key too; it is
    // what gets tested for encryption and named in the question.
    if (!readPassphrase(clientPassphrase_, clientPassphraseFile_, "--client-passphrase",
                        clientCert_, clientPassphrase, failure)) {
        return failure;
    }
    String hexId = hexId_;
    // Numbers that the current use does not need are replaced by 0, so a --spid or --keyid given
    // anyway has no effect on the request.
    std::int32_t spid = needsSpid ? spid_ : 0;
    std::int32_t keyId = needsKey ? keyId_ : 0;
    String clientConfig = clientConfig_;
    String clientCert = clientCert_;
    ServiceParams params{&hexId, &spid, &keyId, &clientConfig, &clientCert, &clientPassphrase.value()};
    const ResultCode code = config->setServiceParams(&params);
    // The last argument selects the hint that keeps the certificate, since the client file holds
    // both certificate and key.
    return accepted(std::move(config), code, "setServiceParams (--service-*, --client-*)",
                    reencryptHint(unusablePassphrase(clientPassphrase.value()), clientCert_, true));
}

}  // namespace quv_sign
