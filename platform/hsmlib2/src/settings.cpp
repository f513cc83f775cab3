/*
 * Turns two environment variables into the module path and the user PIN. Both are looked up on
 * every call and nothing is cached, so a changed variable counts from the next call on.
 * readUserPin narrows the setting down in stages, first presence, then form, then kind, then the
 * read itself, and a failing stage returns HSM_ERR_PIN_SOURCE with its own reason.
 */
#include "settings.h"

#include "failure.h"
#include "quv/secret_source.h"

#include <cstdlib>
#include <system_error>

namespace hsmlib2 {

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    // A null pointer must not reach the std::string constructor, so an unset variable becomes an
    // empty string and looks the same as one set to nothing.
    return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::string modulePath() {
    std::string path = environment(kModuleVariable);
    return path.empty() ? std::string(kDefaultModule) : path;
}

std::string describeModule(const std::string& path) {
    const std::string setting = environment(kModuleVariable);
    // The variable is named only while it still holds this very path; if it has changed since the
    // path was taken, the path is given alone.
    if (!setting.empty() && setting == path) return path + " (" + kModuleVariable + ")";
    if (setting.empty() && path == kDefaultModule) {
        return path + " (the default: " + kModuleVariable + " is not set)";
    }
    return path;
}

std::string pinSourceSetting() { return environment(kPinSourceVariable); }

int32_t readUserPin(Secret& pin) {
    namespace source = quv::secret_source;
    // Every cause here starts so, whatever went wrong with the setting.
    const std::string variable = std::string("no user PIN: ") + kPinSourceVariable;
    // Read directly, not through environment(), because the cause tells an unset variable from an
    // empty one.
    const char* setting = std::getenv(kPinSourceVariable);
    if (setting == nullptr || *setting == '\0') {
        return failed(HSM_ERR_PIN_SOURCE,
                      variable + (setting == nullptr ? " is not set" : " is empty"));
    }
    // A library has no terminal and shares its descriptors with its host:
    // only files and variables name a PIN here.
    const std::optional<source::Source> where = source::parse(setting);
    if (!where) {
        return failed(HSM_ERR_PIN_SOURCE, variable + " is neither file:PATH nor env:NAME");
    }
    if (where->kind == source::Kind::Descriptor) {
        return failed(HSM_ERR_PIN_SOURCE, variable +
                                              " names a descriptor (fd:N or -), which the "
                                              "layer does not read; use file:PATH or env:NAME");
    }
    const bool file = where->kind == source::Kind::File;
    const std::string named = std::string("no user PIN: ") +
                              (file ? "the PIN file " : "the variable ") + where->name + " (" +
                              kPinSourceVariable + ")";
    const source::Outcome read = source::read(*where, kMaxPinLength, pin);
    // An error number of 0 means there is no system reason to add, so the cause then ends without
    // a colon.
    const std::string reason =
        read.error != 0 ? ": " + std::generic_category().message(read.error) : std::string();
    switch (read.status) {
        case source::Status::Ok:
            break;
        case source::Status::NotFound:
            return failed(HSM_ERR_PIN_SOURCE,
                          named + (file ? " cannot be opened" + reason : " is not set"));
        case source::Status::CannotRead:
            return failed(HSM_ERR_PIN_SOURCE, named + " cannot be read" + reason);
        case source::Status::TooLong:
            return failed(HSM_ERR_PIN_SOURCE,
                          named + " holds more than " + std::to_string(kMaxPinLength) + " bytes");
    }
    // A read can succeed and still yield nothing, for instance from an empty variable; stopping
    // here keeps an empty PIN from being presented to the token.
    if (pin.empty()) return failed(HSM_ERR_PIN_SOURCE, named + " holds no PIN");
    return HSM_OK;
}

}  // namespace hsmlib2
