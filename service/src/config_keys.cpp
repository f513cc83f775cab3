/*
 * Fills the configuration's keys and clients from the parsed JSON, stopping at the first fault.
 * parseKeys has to run before parseClients, because a client's key names are looked up in
 * config.keys. Each key entry yields its public key while loading, from a PEM file or from a token
 * that has just signed a probe, so an unusable key is found before any request needs it. Entries
 * accepted before a fault stay in `config`.
 */
#include "config_keys.h"

#include "config_json.h"
#include "quv/hex.h"
#include "quv/passphrase.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>

namespace quv_service {

namespace {

using namespace config_json;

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
    // A failed PEM read leaves entries in OpenSSL's per-thread error queue; dropping them keeps a
    // later call from being blamed for them.
    quv::ossl::clearErrors();
    // The base id also tells plain RSA from RSA-PSS keys, which are refused here.
    if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA) {
        error = "not an unencrypted RSA private key: " + path;
        return false;
    }
    unsigned char* der = nullptr;
    // With `der` null, OpenSSL allocates the buffer itself. For RSA the result is a PKCS#1
    // RSAPublicKey, the same form checkHsmKey gives, so publicDer does not depend on where the key
    // is kept.
    const int length = i2d_PublicKey(pkey.get(), &der);
    if (length <= 0) {
        error = "cannot encode the public key of " + path;
        return false;
    }
    // Takes over the buffer before the copy below, so it is released even if assign throws.
    const quv::ossl::Bytes owner(der);
    key.publicDer.assign(der, der + length);
    key.key = std::move(pkey);
    return true;
}

// A key on a PKCS#11 token: {"token": label, "key": label}. The module and the
// PIN are the hsmlib2 layer's own settings, never part of this file.
bool parseHsmKey(const json& entry, const std::string& path, HsmKeyRef& ref, std::string& error) {
    if (!entry.is_object()) return fail(error, path, "must be {\"token\": label, \"key\": label}");
    // Runs before onlyKnown, which would refuse these entries too, but only as "unknown entry" and
    // without saying where the settings belong.
    for (const auto& item : entry.items()) {
        if (item.key() == "pin" || item.key() == "pinSource" || item.key() == "module") {
            return fail(error, at(path, item.key()),
                        "not taken here: the PKCS#11 module and the PIN are set with "
                        "HSMLIB2_MODULE and HSMLIB2_PIN_SOURCE in the service's environment");
        }
    }
    if (!onlyKnown(entry, path, {"token", "key"}, error) ||
        !readString(entry, "token", path, ref.token, error) ||
        !readString(entry, "key", path, ref.key, error)) {
        return false;
    }
    // PKCS#11 gives a token label a fixed field of 32 bytes, so a longer one could match no token.
    // Bytes count, not characters: 17 letters of two UTF-8 bytes each make 34 and are refused.
    if (ref.token.size() > 32) return fail(error, at(path, "token"), "longer than 32 bytes");
    return true;
}

// An empty list is accepted and leaves `out` empty. Whether the named keys exist is checked by
// parseClients, not here.
bool parseKeyList(const json& entry, const std::string& path, std::set<KeyName>& out,
                  std::string& error) {
    const auto list = entry.find("keys");
    if (list == entry.end() || !list->is_array()) {
        return fail(error, at(path, "keys"), "must be a list of {\"spid\", \"keyId\"}");
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
        const json& item = (*list)[i];
        // For the third element of the first client this gives `clients[0].keys[2]`.
        const std::string itemPath = at(at(path, "keys"), i);
        KeyName name;
        if (!item.is_object()) return fail(error, itemPath, "must be {\"spid\", \"keyId\"}");
        if (!onlyKnown(item, itemPath, {"spid", "keyId"}, error) ||
            !readInt32(item, "spid", itemPath, name.first, error) ||
            !readInt32(item, "keyId", itemPath, name.second, error)) {
            return false;
        }
        // A set, so a key named twice in one client's list counts once and is no error, unlike a
        // key defined twice in parseKeys.
        out.insert(name);
    }
    return true;
}

// Hex digits of a SHA-256 fingerprint, colons allowed anywhere; lower case.
bool normaliseFingerprint(std::string text, std::string& out) {
    text.erase(std::remove(text.begin(), text.end(), ':'), text.end());
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (text.size() != 64 || !quv::hex::isLowerHex(text)) {
        return false;
    }
    out = text;
    return true;
}

bool parseKey(const json& entry, const std::string& path, const std::filesystem::path& base,
              SigningKey& key, std::string& error) {
    if (!entry.is_object()) return fail(error, path, "must be an object");
    if (!onlyKnown(entry, path, {"spid", "keyId", "pemFile", "hsm", "publish"}, error) ||
        !readInt32(entry, "spid", path, key.name.first, error) ||
        !readInt32(entry, "keyId", path, key.name.second, error)) {
        return false;
    }
    std::string pemFile;
    if (!readString(entry, "pemFile", path, pemFile, error, false)) return false;
    const bool hasHsm = entry.contains("hsm");
    // True when both are given or neither is. With only pemFile it compares false with true and
    // goes on. An empty pemFile means the entry is absent, since readString refuses an empty text.
    if (pemFile.empty() == !hasHsm) {
        return fail(error, path, "needs exactly one of \"pemFile\" and \"hsm\"");
    }
    // Without the entry, `published` keeps the default of SigningKey.
    if (const auto p = entry.find("publish"); p != entry.end()) {
        if (!p->is_boolean()) return fail(error, at(path, "publish"), "must be true or false");
        key.published = p->get<bool>();
    }
    const std::string keyName = "SPID " + std::to_string(key.name.first) + " KeyID " +
                                std::to_string(key.name.second);
    if (!hasHsm) {
        if (loadPemKey(resolve(base, pemFile), key, error)) return true;
        // The new text is built from the old `error` before fail() overwrites it, so the loader's
        // reason is kept after the key's name.
        return fail(error, at(path, "pemFile"), keyName + ": " + error);
    }
    HsmKeyRef ref;
    // On a const json, operator[] with a missing member is undefined behaviour; hasHsm guarantees
    // that it is there.
    if (!parseHsmKey(entry["hsm"], at(path, "hsm"), ref, error)) return false;
    // Talks to the token and makes one signature, so loading a configuration needs the token to be
    // present and usable.
    if (!checkHsmKey(ref, key.publicDer, error)) return fail(error, path, keyName + ": " + error);
    key.hsm = std::move(ref);
    return true;
}

}  // namespace

bool parseKeys(const json& doc, const std::filesystem::path& base, ServiceConfig& config,
               std::string& error) {
    const auto keys = doc.find("keys");
    if (keys == doc.end() || !keys->is_array()) return fail(error, "keys", "must be a list");
    for (std::size_t i = 0; i < keys->size(); ++i) {
        SigningKey key;
        if (!parseKey((*keys)[i], at("keys", i), base, key, error)) return false;
        // Copied because `key` is moved from in the emplace below, while the name is still needed
        // as the map's key.
        const KeyName name = key.name;
        // Without this check emplace would silently keep the first key and drop the second.
        if (config.keys.count(name) != 0) {
            return fail(error, at("keys", i),
                        "key listed twice: SPID " + std::to_string(name.first) + " KeyID " +
                            std::to_string(name.second));
        }
        config.keys.emplace(name, std::move(key));
    }
    return true;
}

bool parseClients(const json& doc, ServiceConfig& config, std::string& error) {
    const auto clients = doc.find("clients");
    if (clients == doc.end() || !clients->is_array()) return fail(error, "clients", "must be a list");
    for (std::size_t i = 0; i < clients->size(); ++i) {
        const json& entry = (*clients)[i];
        const std::string path = at("clients", i);
        ClientRule rule;
        std::string fingerprint;
        if (!entry.is_object()) return fail(error, path, "must be an object");
        if (!onlyKnown(entry, path, {"cn", "sha256", "keys"}, error) ||
            !readString(entry, "cn", path, rule.commonName, error, false) ||
            !readString(entry, "sha256", path, fingerprint, error, false)) {
            return false;
        }
        // Either one is enough, and both may be given; the rule then holds both. Empty again means
        // absent.
        if (rule.commonName.empty() && fingerprint.empty()) {
            return fail(error, path, "needs \"cn\" or \"sha256\"");
        }
        if (!fingerprint.empty() && !normaliseFingerprint(fingerprint, rule.fingerprint)) {
            return fail(error, at(path, "sha256"),
                        "must be the 64 hex digits of a SHA-256 fingerprint (colons allowed)");
        }
        if (!parseKeyList(entry, path, rule.keys, error)) return false;
        // The fault names the whole list rather than one element, because the set no longer knows
        // the positions.
        for (const KeyName& name : rule.keys) {
            if (config.keys.count(name) == 0) {
                return fail(error, at(path, "keys"),
                            "names an unknown key: SPID " + std::to_string(name.first) +
                                " KeyID " + std::to_string(name.second));
            }
        }
        // Rules keep the order of the file, and entries with the same cn or fingerprint are not
        // merged.
        config.clients.push_back(std::move(rule));
    }
    return true;
}

}  // namespace quv_service
