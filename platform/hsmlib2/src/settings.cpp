#include "settings.h"

#include "quv/secret_source.h"

#include <cstdlib>

namespace hsmlib2 {

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::string modulePath() {
    std::string path = environment(kModuleVariable);
    return path.empty() ? std::string(kDefaultModule) : path;
}

std::string pinSourceSetting() { return environment(kPinSourceVariable); }

int32_t readUserPin(Secret& pin) {
    namespace source = quv::secret_source;
    const char* setting = std::getenv(kPinSourceVariable);
    if (setting == nullptr) return HSM_ERR_PIN_SOURCE;
    // A library has no terminal and shares its descriptors with its host:
    // only files and variables name a PIN here.
    const std::optional<source::Source> where = source::parse(setting);
    if (!where || where->kind == source::Kind::Descriptor) return HSM_ERR_PIN_SOURCE;
    if (source::read(*where, kMaxPinLength, pin).status != source::Status::Ok || pin.empty()) {
        return HSM_ERR_PIN_SOURCE;
    }
    return HSM_OK;
}

}  // namespace hsmlib2
