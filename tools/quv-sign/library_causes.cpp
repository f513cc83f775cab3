#include "library_causes.h"

#include "util/diagnostics.h"

namespace quv_sign {

std::string lastLibraryCause() { return quv::diagnostics::lastErrorCause(); }

namespace {

// A phrase of a cause and what to do when a cause holds it; the first match
// counts, so the more particular phrases come first.
struct Advice {
    const char* phrase;
    const char* advice;
};

constexpr Advice kAdvice[] = {
    // The Client layer (mode 3): the files of --client-config and --client-cert.
    {"is encrypted and no pass phrase was given",
     nullptr},  // decided below: a client key or a --key file
    {"the pass phrase does not decrypt the client key",
     "check the pass phrase that --client-passphrase gives"},
    {"connection refused by ",
     "check that the signing service runs and listens there, and that \"service\" in the "
     "--client-config file names it"},
    {"does not resolve (",
     "correct the host name in \"service\" of the --client-config file (or this machine's name "
     "resolution)"},
    {"cannot be reached (",
     "check the network route to the service and \"service\" in the --client-config file"},
    {"TLS: the service's certificate does not name ",
     "name the service in \"service\" of the --client-config file as its certificate does, or give "
     "the service a certificate for the name used"},
    {"TLS: the service's certificate is not trusted",
     "let \"caFile\" of the --client-config file hold the CA that issued the service's "
     "certificate"},
    {"time-out after ",
     "check that the service runs and is not overloaded; \"connectTimeoutMs\" and \"timeoutMs\" of "
     "the --client-config file set how long to wait"},
    // The HSM layer (mode 2): its module and PIN settings.
    {"no user PIN: ",
     "give the token's user PIN with --hsm-pin SOURCE (or pin-source= in --hsm), or set "
     "HSMLIB2_PIN_SOURCE to file:PATH or env:NAME"},
    {"the PKCS#11 module ",
     "give the token's PKCS#11 module with --hsm-module PATH (or module-path= in --hsm), or set "
     "HSMLIB2_MODULE"},
    {"no slot holds a token labelled ",
     "give the label of a token the module holds (--hsm-token, or token= in --hsm)"},
    {"C_Login with the PIN from ", "check the PIN that --hsm-pin (or HSMLIB2_PIN_SOURCE) gives"},
};

}  // namespace

std::string adviceFor(const std::string& cause) {
    for (const Advice& a : kAdvice) {
        if (cause.find(a.phrase) == std::string::npos) continue;
        if (a.advice != nullptr) return a.advice;
        return cause.find("the client key in ") != std::string::npos
                   ? "give the client key's pass phrase with --client-passphrase SOURCE"
                   : "give the key's pass phrase with --passphrase SOURCE";
    }
    return {};
}

}  // namespace quv_sign
