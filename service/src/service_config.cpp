#include "service_config.h"

#include "quv/passphrase.h"

#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <limits>

namespace quv_service {

namespace {

using nlohmann::json;

std::string resolve(const std::filesystem::path& base, const std::string& name) {
    const std::filesystem::path p(name);
    return (p.is_relative() ? base / p : p).string();
}

bool readInt32(const json& obj, const char* name, std::int32_t& out) {
    const auto it = obj.find(name);
    if (it == obj.end() || !it->is_number_integer()) return false;
    const auto v = it->get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    out = static_cast<std::int32_t>(v);
    return true;
}

bool readString(const json& obj, const char* name, std::string& out, bool required = true) {
    const auto it = obj.find(name);
    if (it == obj.end()) return !required;
    if (!it->is_string() || it->get<std::string>().empty()) return false;
    out = it->get<std::string>();
    return true;
}

bool loadPemKey(const std::string& path, SigningKey& key, std::string& error) {
    quv::ossl::File file(std::fopen(path.c_str(), "r"));
    if (!file) {
        error = "cannot open key file " + path;
        return false;
    }
    // Signing keys are stored without a pass phrase; an encrypted one is refused
    // (no prompt).
    quv::ossl::PKey pkey(
        PEM_read_PrivateKey(file.get(), nullptr, quv::neverPromptingPassphrase, nullptr));
    quv::ossl::clearErrors();
    if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA) {
        error = "not an unencrypted RSA private key: " + path;
        return false;
    }
    unsigned char* der = nullptr;
    const int length = i2d_PublicKey(pkey.get(), &der);
    if (length <= 0) {
        error = "cannot encode the public key of " + path;
        return false;
    }
    const quv::ossl::Bytes owner(der);
    key.publicDer.assign(der, der + length);
    key.key = std::move(pkey);
    return true;
}

// A key on a PKCS#11 token: {"token": label, "key": label}. The module and the
// PIN are the hsmlib2 layer's own settings, never part of this file.
bool parseHsmKey(const json& entry, HsmKeyRef& ref, std::string& error) {
    if (!entry.is_object()) {
        error = "\"hsm\" must be {\"token\": label, \"key\": label}";
        return false;
    }
    for (const auto& item : entry.items()) {
        if (item.key() == "token" || item.key() == "key") continue;
        if (item.key() == "pin" || item.key() == "pinSource" || item.key() == "module") {
            error = "\"hsm\" takes no \"" + item.key() +
                    "\": the PKCS#11 module and the PIN are set with HSMLIB2_MODULE and "
                    "HSMLIB2_PIN_SOURCE in the service's environment";
        } else {
            error = "\"hsm\" has an unknown entry \"" + item.key() + "\"";
        }
        return false;
    }
    if (!readString(entry, "token", ref.token) || !readString(entry, "key", ref.key) ||
        ref.token.find('\0') != std::string::npos || ref.key.find('\0') != std::string::npos) {
        error = "\"hsm\" needs a \"token\" label and a \"key\" label";
        return false;
    }
    if (ref.token.size() > 32) {
        error = "HSM token label longer than 32 bytes: " + ref.token;
        return false;
    }
    return true;
}

bool parseKeyList(const json& list, std::set<KeyName>& out) {
    if (!list.is_array()) return false;
    for (const json& entry : list) {
        KeyName name;
        if (!entry.is_object() || !readInt32(entry, "spid", name.first) ||
            !readInt32(entry, "keyId", name.second)) {
            return false;
        }
        out.insert(name);
    }
    return true;
}

std::string normaliseFingerprint(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ':'), text.end());
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

const SigningKey* ServiceConfig::publishedKey(std::int32_t spid) const {
    const SigningKey* lowest = nullptr;
    for (auto it = keys.lower_bound({spid, std::numeric_limits<std::int32_t>::min()});
         it != keys.end() && it->first.first == spid; ++it) {
        if (it->second.published) return &it->second;
        if (lowest == nullptr) lowest = &it->second;
    }
    return lowest;
}

bool loadServiceConfig(const std::string& path, ServiceConfig& out, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    const json doc = json::parse(in, nullptr, false);
    if (!doc.is_object()) {
        error = path + " is not a JSON object";
        return false;
    }
    const std::filesystem::path base = std::filesystem::path(path).parent_path();
    ServiceConfig config;

    const auto tls = doc.find("tls");
    if (tls == doc.end() || !tls->is_object() ||
        !readString(*tls, "certificate", config.certificateFile) ||
        !readString(*tls, "key", config.keyFile) ||
        !readString(*tls, "clientCa", config.clientCaFile)) {
        error = "\"tls\" needs \"certificate\", \"key\" and \"clientCa\"";
        return false;
    }
    config.certificateFile = resolve(base, config.certificateFile);
    config.keyFile = resolve(base, config.keyFile);
    config.clientCaFile = resolve(base, config.clientCaFile);

    if (const auto it = doc.find("maxDataSize"); it != doc.end()) {
        if (!it->is_number_unsigned()) {
            error = "\"maxDataSize\" must be a byte count";
            return false;
        }
        config.maxDataSize = it->get<std::uint64_t>();
    }
    if (const auto it = doc.find("threads"); it != doc.end()) {
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() < 1 ||
            it->get<std::uint64_t>() > 256) {
            error = "\"threads\" must be 1..256";
            return false;
        }
        config.threads = it->get<unsigned>();
    }
    if (const auto it = doc.find("keepAliveSeconds"); it != doc.end()) {
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() < 1 ||
            it->get<std::uint64_t>() > 300) {
            error = "\"keepAliveSeconds\" must be 1..300";
            return false;
        }
        config.keepAliveSeconds = it->get<unsigned>();
    }
    if (!readString(doc, "auditLog", config.auditLog, false)) {
        error = "\"auditLog\" must be a file name";
        return false;
    }
    if (!config.auditLog.empty()) config.auditLog = resolve(base, config.auditLog);

    const auto keys = doc.find("keys");
    if (keys == doc.end() || !keys->is_array()) {
        error = "\"keys\" must be a list";
        return false;
    }
    for (const json& entry : *keys) {
        SigningKey key;
        std::string pemFile;
        const bool hasHsm = entry.is_object() && entry.contains("hsm");
        if (!entry.is_object() || !readInt32(entry, "spid", key.name.first) ||
            !readInt32(entry, "keyId", key.name.second) ||
            !readString(entry, "pemFile", pemFile, false) || pemFile.empty() != hasHsm) {
            // exactly one of the two sources
            error = "every key needs \"spid\", \"keyId\" and either \"pemFile\" or \"hsm\"";
            return false;
        }
        if (const auto p = entry.find("publish"); p != entry.end()) {
            if (!p->is_boolean()) {
                error = "\"publish\" must be true or false";
                return false;
            }
            key.published = p->get<bool>();
        }
        const KeyName name = key.name;
        const std::string keyName =
            "SPID " + std::to_string(name.first) + " KeyID " + std::to_string(name.second);
        if (config.keys.count(name) != 0) {
            error = "key listed twice: " + keyName;
            return false;
        }
        if (hasHsm) {
            HsmKeyRef ref;
            if (!parseHsmKey(entry["hsm"], ref, error)) {
                error = keyName + ": " + error;
                return false;
            }
            if (!checkHsmKey(ref, key.publicDer, error)) {
                error = keyName + ": " + error;
                return false;
            }
            key.hsm = std::move(ref);
        } else if (!loadPemKey(resolve(base, pemFile), key, error)) {
            return false;
        }
        config.keys.emplace(name, std::move(key));
    }

    const auto clients = doc.find("clients");
    if (clients == doc.end() || !clients->is_array()) {
        error = "\"clients\" must be a list";
        return false;
    }
    for (const json& entry : *clients) {
        ClientRule rule;
        if (!entry.is_object() || !readString(entry, "cn", rule.commonName, false) ||
            !readString(entry, "sha256", rule.fingerprint, false) ||
            (rule.commonName.empty() && rule.fingerprint.empty())) {
            error = "every client needs \"cn\" or \"sha256\"";
            return false;
        }
        rule.fingerprint = normaliseFingerprint(rule.fingerprint);
        const auto list = entry.find("keys");
        if (list == entry.end() || !parseKeyList(*list, rule.keys)) {
            error = "every client needs a \"keys\" list of {\"spid\", \"keyId\"}";
            return false;
        }
        for (const KeyName& name : rule.keys) {
            if (config.keys.count(name) == 0) {
                error = "client rule names an unknown key: SPID " + std::to_string(name.first) +
                        " KeyID " + std::to_string(name.second);
                return false;
            }
        }
        config.clients.push_back(std::move(rule));
    }
    out = std::move(config);
    return true;
}

}  // namespace quv_service
