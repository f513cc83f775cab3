#include "secrets.h"

#include "quv/secret_source.h"

#include <cstring>
#include <string>

namespace quv_sign {
namespace {

namespace source = quv::secret_source;

// The longest pass phrase or PIN taken from any source.
constexpr std::size_t kMaxSecret = 64 * 1024;

std::string where(const source::Source& from) {
    return from.kind == source::Kind::Descriptor ? "descriptor " + std::to_string(from.fd)
                                                 : from.name;
}

// One line naming the source and what went wrong, never the secret.
std::string describe(const source::Source& from, const source::Outcome& outcome) {
    const std::string reason = outcome.error != 0 ? std::strerror(outcome.error) : "failed";
    switch (outcome.status) {
        case source::Status::NotFound:
            return from.kind == source::Kind::Variable
                       ? "the environment variable " + from.name + " is not set"
                       : "cannot open " + from.name + ": " + reason;
        case source::Status::CannotRead:
            return (from.kind == source::Kind::Descriptor ? "cannot read a secret from "
                                                          : "cannot read ") +
                   where(from) + ": " + reason;
        case source::Status::TooLong:
            return (from.kind == source::Kind::Variable ? "the environment variable "
                                                        : from.kind == source::Kind::Descriptor
                                                              ? "the secret on "
                                                              : "the first line of ") +
                   where(from) + " is longer than 64 KiB";
        case source::Status::Ok:
            break;
    }
    return {};
}

}  // namespace

bool isSecretSource(const std::string& text) { return source::parse(text).has_value(); }

SecretStatus readSecret(const std::string& text, SecretString& out, std::string& error) {
    const std::optional<source::Source> from = source::parse(text);
    if (!from) {
        error = "a secret source is one of " + std::string(kSecretSourceForms) +
                "; a pass phrase or PIN is never taken from the command line";
        return SecretStatus::BadSource;
    }
    const source::Outcome outcome = source::read(*from, kMaxSecret, out);
    if (outcome.status == source::Status::Ok) return SecretStatus::Ok;
    error = describe(*from, outcome);
    return SecretStatus::Unreadable;
}

}  // namespace quv_sign
