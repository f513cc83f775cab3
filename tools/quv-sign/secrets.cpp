#include "secrets.h"

#include "files.h"

#include <cstdlib>
#include <cstring>

namespace quv_sign {
namespace {

bool startsWith(const std::string& text, const char* prefix, std::string& rest) {
    const std::string p(prefix);
    if (text.compare(0, p.size(), p) != 0) return false;
    rest = text.substr(p.size());
    return true;
}

// A descriptor number: decimal digits only, no sign, at most 9 of them.
bool parseFd(const std::string& digits, int& fd) {
    if (digits.empty() || digits.size() > 9) return false;
    fd = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        fd = fd * 10 + (c - '0');
    }
    return true;
}

}  // namespace

bool isSecretSource(const std::string& source) {
    std::string rest;
    int fd = 0;
    if (source == "-") return true;
    if (startsWith(source, "file:", rest) || startsWith(source, "env:", rest)) return !rest.empty();
    if (startsWith(source, "fd:", rest)) return parseFd(rest, fd);
    return false;
}

SecretStatus readSecret(const std::string& source, SecretString& out, std::string& error) {
    std::string rest;
    int fd = 0;
    if (!isSecretSource(source)) {
        error = "a secret source is one of " + std::string(kSecretSourceForms) +
                "; a pass phrase or PIN is never taken from the command line";
        return SecretStatus::BadSource;
    }
    if (source == "-") {
        return readSecretFd(0, out.value(), error) ? SecretStatus::Ok : SecretStatus::Unreadable;
    }
    if (startsWith(source, "fd:", rest) && parseFd(rest, fd)) {
        return readSecretFd(fd, out.value(), error) ? SecretStatus::Ok : SecretStatus::Unreadable;
    }
    if (startsWith(source, "file:", rest)) {
        return readSecretFile(rest, out.value(), error) ? SecretStatus::Ok : SecretStatus::Unreadable;
    }
    startsWith(source, "env:", rest);
    const char* value = std::getenv(rest.c_str());
    if (!value) {
        error = "the environment variable " + rest + " is not set";
        return SecretStatus::Unreadable;
    }
    out.assign(value, std::strlen(value));
    return SecretStatus::Ok;
}

}  // namespace quv_sign
