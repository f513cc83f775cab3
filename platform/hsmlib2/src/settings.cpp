#include "settings.h"

#include "quv/ossl.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace hsmlib2 {

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// The first line of the file, without its line break. A file longer than
// kMaxPinLength plus a line break is refused.
int32_t readPinFile(const std::string& path, Secret& pin) {
    quv::ossl::File file(std::fopen(path.c_str(), "rb"));
    if (!file) return HSM_ERR_PIN_SOURCE;
    std::vector<char> buffer(kMaxPinLength + 3, '\0');
    const std::size_t read = std::fread(buffer.data(), 1, buffer.size(), file.get());
    std::size_t length = 0;
    while (length < read && buffer[length] != '\n' && buffer[length] != '\r') ++length;
    int32_t rc = HSM_OK;
    if (length > kMaxPinLength || length == 0) {
        rc = HSM_ERR_PIN_SOURCE;
    } else {
        pin.assign(buffer.data(), length);
    }
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return rc;
}

}  // namespace

std::string modulePath() {
    std::string path = environment(kModuleVariable);
    return path.empty() ? std::string(kDefaultModule) : path;
}

std::string pinSourceSetting() { return environment(kPinSourceVariable); }

int32_t readUserPin(Secret& pin) {
    const char* source = std::getenv(kPinSourceVariable);
    if (source == nullptr) return HSM_ERR_PIN_SOURCE;
    static constexpr char kFile[] = "file:";
    static constexpr char kEnv[] = "env:";
    if (std::strncmp(source, kFile, sizeof kFile - 1) == 0) {
        const char* path = source + sizeof kFile - 1;
        if (*path == '\0') return HSM_ERR_PIN_SOURCE;
        return readPinFile(path, pin);
    }
    if (std::strncmp(source, kEnv, sizeof kEnv - 1) == 0) {
        const char* name = source + sizeof kEnv - 1;
        if (*name == '\0') return HSM_ERR_PIN_SOURCE;
        const char* value = std::getenv(name);
        if (value == nullptr) return HSM_ERR_PIN_SOURCE;
        const std::size_t length = std::strlen(value);
        if (length == 0 || length > kMaxPinLength) return HSM_ERR_PIN_SOURCE;
        pin.assign(value, length);
        return HSM_OK;
    }
    return HSM_ERR_PIN_SOURCE;
}

}  // namespace hsmlib2
