// Secret sources as quv-sign's commands take them: the forms secrets.h reads
// (file:PATH, env:NAME, fd:N, -) and two more that OpenSSL users know:
// "stdin" (the same as "-") and "prompt", a question at the terminal with the
// echo off. "-" and "stdin" ask at the terminal too when standard input is
// one, instead of echoing what is typed.
#ifndef QUV_SIGN_PROMPT_H
#define QUV_SIGN_PROMPT_H

#include "secrets.h"

#include <string>

namespace quv_sign {

/// The forms of a secret source, for help texts.
inline constexpr const char* kSourceForms =
    "file:PATH, env:NAME, fd:N, stdin or - (standard input), or prompt (asked at the terminal)";

/// True when `source` is one of kSourceForms.
bool isSourceName(const std::string& source);

/// True when a question can be asked: standard input is a terminal.
bool canPrompt();

/// How a secret is asked for at the terminal.
struct Question {
    std::string what;      ///< e.g. "pass phrase for key.pem"
    bool confirm = false;  ///< asked twice, both entries must match (a new secret)
};

/// Reads the secret `source` names, asking `question` for "prompt" (and for
/// "-" or "stdin" when standard input is a terminal). BadSource when the
/// form is unknown or the two entries of a confirmed question differ;
/// Unreadable when the source (or the terminal) gives nothing. `error` never
/// holds the secret.
SecretStatus obtainSecret(const std::string& source, const Question& question, SecretString& out,
                          std::string& error);

/// True when the PEM file at `path` holds an encrypted private key (PKCS#8
/// or the older Proc-Type form); false when it cannot be read.
bool pemKeyIsEncrypted(const std::string& path);

/// Why the signing library cannot take `secret` as a pass phrase (it refuses
/// blanks and reads "NOTSET" as no pass phrase at all), or empty.
std::string unusablePassphrase(const std::string& secret);

}  // namespace quv_sign

#endif  // QUV_SIGN_PROMPT_H
