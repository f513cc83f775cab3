// Where quv-sign takes pass phrases and PINs from, in the forms OpenSSL's
// -passin knows: never from the command line itself, where every user of the
// machine can read it.
#ifndef QUV_SIGN_SECRETS_H
#define QUV_SIGN_SECRETS_H

#include "quv/secret_source.h"
#include "quv/secret_string.h"

#include <string>

namespace quv_sign {

using quv::SecretString;

/// The forms a secret source takes, for help texts.
inline constexpr const char* kSecretSourceForms = quv::secret_source::kForms;

enum class SecretStatus {
    Ok,
    BadSource,   ///< not one of the forms (also "pass:", which would put it on the command line)
    Unreadable,  ///< the file, variable or descriptor did not give a secret
};

/// True when `source` has one of the forms: file:PATH, env:NAME, fd:N or "-".
bool isSecretSource(const std::string& source);

/// Reads the secret that `source` names (quv/secret_source.h): the first line
/// of the file, the variable's value, the first line read from the descriptor
/// or from standard input, at most 64 KiB. `error` names the source, never
/// the secret.
SecretStatus readSecret(const std::string& source, SecretString& out, std::string& error);

}  // namespace quv_sign

#endif  // QUV_SIGN_SECRETS_H
