#include "service_config.h"

#include "quv/hex.h"
#include "quv/passphrase.h"

#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <grp.h>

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

// Every fault names its place in the file as a JSON path: `keys[2].spid`.
std::string at(const std::string& parent, const std::string& member) {
    return parent.empty() ? member : parent + "." + member;
}
std::string at(const std::string& parent, std::size_t index) {
    return parent + "[" + std::to_string(index) + "]";
}

bool fail(std::string& error, const std::string& path, const std::string& what) {
    error = path + ": " + what;
    return false;
}

// Refuses any entry that is not in `known`: a misspelt entry would otherwise
// be a silently ignored setting.
bool onlyKnown(const json& object, const std::string& path,
               std::initializer_list<const char*> known, std::string& error) {
    for (const auto& item : object.items()) {
        const bool listed = std::any_of(known.begin(), known.end(),
                                        [&](const char* name) { return item.key() == name; });
        if (!listed) return fail(error, at(path, item.key()), "unknown entry");
    }
    return true;
}

bool readObject(const json& parent, const char* name, const std::string& path, const json*& out,
                std::string& error) {
    const auto it = parent.find(name);
    if (it == parent.end() || !it->is_object()) {
        return fail(error, at(path, name), "must be an object");
    }
    out = &*it;
    return true;
}

bool readInt32(const json& obj, const char* name, const std::string& path, std::int32_t& out,
               std::string& error) {
    const auto it = obj.find(name);
    if (it == obj.end() || !it->is_number_integer() ||
        it->get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
        it->get<std::int64_t>() > std::numeric_limits<std::int32_t>::max() ||
        (it->is_number_unsigned() && it->get<std::uint64_t>() >
                                         static_cast<std::uint64_t>(
                                             std::numeric_limits<std::int32_t>::max()))) {
        return fail(error, at(path, name), "must be a 32-bit integer");
    }
    out = static_cast<std::int32_t>(it->get<std::int64_t>());
    return true;
}

// An optional unsigned number in lowest..highest; `out` keeps its default when absent.
template <typename T>
bool readRange(const json& obj, const char* name, std::uint64_t lowest, std::uint64_t highest,
               T& out, std::string& error) {
    const auto it = obj.find(name);
    if (it == obj.end()) return true;
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() < lowest ||
        it->get<std::uint64_t>() > highest) {
        return fail(error, name,
                    "must be a whole number in " + std::to_string(lowest) + ".." +
                        std::to_string(highest));
    }
    out = static_cast<T>(it->get<std::uint64_t>());
    return true;
}

bool readString(const json& obj, const char* name, const std::string& path, std::string& out,
                std::string& error, bool required = true) {
    const auto it = obj.find(name);
    if (it == obj.end()) return required ? fail(error, at(path, name), "missing") : true;
    if (!it->is_string() || it->get<std::string>().empty() ||
        it->get<std::string>().find('\0') != std::string::npos) {
        return fail(error, at(path, name), "must be a non-empty text");
    }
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
bool parseHsmKey(const json& entry, const std::string& path, HsmKeyRef& ref, std::string& error) {
    if (!entry.is_object()) return fail(error, path, "must be {\"token\": label, \"key\": label}");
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
    if (ref.token.size() > 32) return fail(error, at(path, "token"), "longer than 32 bytes");
    return true;
}

bool parseKeyList(const json& entry, const std::string& path, std::set<KeyName>& out,
                  std::string& error) {
    const auto list = entry.find("keys");
    if (list == entry.end() || !list->is_array()) {
        return fail(error, at(path, "keys"), "must be a list of {\"spid\", \"keyId\"}");
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
        const json& item = (*list)[i];
        const std::string itemPath = at(at(path, "keys"), i);
        KeyName name;
        if (!item.is_object()) return fail(error, itemPath, "must be {\"spid\", \"keyId\"}");
        if (!onlyKnown(item, itemPath, {"spid", "keyId"}, error) ||
            !readInt32(item, "spid", itemPath, name.first, error) ||
            !readInt32(item, "keyId", itemPath, name.second, error)) {
            return false;
        }
        out.insert(name);
    }
    return true;
}

// Hex digits of a SHA-256 fingerprint, colons allowed anywhere; lower case.
bool normaliseFingerprint(std::string text, std::string& out) {
    text.erase(std::remove(text.begin(), text.end(), ':'), text.end());
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (text.size() != 64 || !quv::hex::isLowerHex(text)) {
        return false;
    }
    out = text;
    return true;
}

bool parseTls(const json& doc, const std::filesystem::path& base, ServiceConfig& config,
              std::string& error) {
    const json* tls = nullptr;
    if (!readObject(doc, "tls", "", tls, error) ||
        !onlyKnown(*tls, "tls", {"certificate", "key", "clientCa", "crl"}, error) ||
        !readString(*tls, "certificate", "tls", config.certificateFile, error) ||
        !readString(*tls, "key", "tls", config.keyFile, error) ||
        !readString(*tls, "clientCa", "tls", config.clientCaFile, error) ||
        !readString(*tls, "crl", "tls", config.crlFile, error, false)) {
        return false;
    }
    config.certificateFile = resolve(base, config.certificateFile);
    config.keyFile = resolve(base, config.keyFile);
    config.clientCaFile = resolve(base, config.clientCaFile);
    if (!config.crlFile.empty()) config.crlFile = resolve(base, config.crlFile);
    return true;
}

// The client CA and its CRLs as one store. Each CRL must be signed by one of
// the CA certificates and be current: an expired list would refuse every
// client, so it is refused here, where the old configuration can stay.
bool loadRevocationStore(ServiceConfig& config, std::string& error) {
    if (config.crlFile.empty()) return true;
    quv::ossl::X509Store store(X509_STORE_new());
    std::vector<quv::ossl::X509Ptr> cas;
    {
        const quv::ossl::Bio in(BIO_new_file(config.clientCaFile.c_str(), "r"));
        while (in) {
            quv::ossl::X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
            if (!cert) break;
            cas.push_back(std::move(cert));
        }
    }
    quv::ossl::clearErrors();
    if (!store || cas.empty()) return fail(error, "tls.clientCa", "holds no certificate");
    for (const auto& ca : cas) X509_STORE_add_cert(store.get(), ca.get());

    const quv::ossl::Bio in(BIO_new_file(config.crlFile.c_str(), "r"));
    if (!in) {
        quv::ossl::clearErrors();
        return fail(error, "tls.crl", "cannot read " + config.crlFile);
    }
    std::size_t count = 0;
    for (;;) {
        quv::ossl::X509Crl crl(PEM_read_bio_X509_CRL(in.get(), nullptr, nullptr, nullptr));
        if (!crl) break;
        ++count;
        const bool signedByCa = std::any_of(cas.begin(), cas.end(), [&](const auto& ca) {
            return X509_NAME_cmp(X509_get_subject_name(ca.get()),
                                 X509_CRL_get_issuer(crl.get())) == 0 &&
                   X509_CRL_verify(crl.get(), X509_get0_pubkey(ca.get())) == 1;
        });
        if (!signedByCa) {
            quv::ossl::clearErrors();
            return fail(error, "tls.crl", "list " + std::to_string(count) +
                                              " is not signed by a certificate of tls.clientCa");
        }
        const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl.get());
        if (next != nullptr && X509_cmp_current_time(next) <= 0) {
            return fail(error, "tls.crl", "list " + std::to_string(count) + " has expired");
        }
        X509_STORE_add_crl(store.get(), crl.get());
    }
    quv::ossl::clearErrors();
    if (count == 0) return fail(error, "tls.crl", "holds no CRL");
    X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK);
    config.revocationStore = std::move(store);
    return true;
}

bool parseSettings(const json& doc, const std::filesystem::path& base, ServiceConfig& config,
                   std::string& error) {
    if (!readRange(doc, "maxDataSize", 0, std::numeric_limits<std::uint64_t>::max(),
                   config.maxDataSize, error) ||
        !readRange(doc, "threads", 1, 256, config.threads, error) ||
        !readRange(doc, "keepAliveSeconds", 1, 300, config.keepAliveSeconds, error) ||
        !readString(doc, "auditLog", "", config.auditLog, error, false)) {
        return false;
    }
    if (!config.auditLog.empty()) config.auditLog = resolve(base, config.auditLog);
    std::string group;
    if (!readString(doc, "auditGroup", "", group, error, false)) return false;
    if (!group.empty()) {
        if (config.auditLog.empty()) return fail(error, "auditGroup", "needs an \"auditLog\" file");
        const struct group* entry = ::getgrnam(group.c_str());
        if (entry == nullptr) return fail(error, "auditGroup", "no such group: " + group);
        config.auditGroup = entry->gr_gid;
    }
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
    if (pemFile.empty() == !hasHsm) {
        return fail(error, path, "needs exactly one of \"pemFile\" and \"hsm\"");
    }
    if (const auto p = entry.find("publish"); p != entry.end()) {
        if (!p->is_boolean()) return fail(error, at(path, "publish"), "must be true or false");
        key.published = p->get<bool>();
    }
    const std::string keyName = "SPID " + std::to_string(key.name.first) + " KeyID " +
                                std::to_string(key.name.second);
    if (!hasHsm) {
        if (loadPemKey(resolve(base, pemFile), key, error)) return true;
        return fail(error, at(path, "pemFile"), keyName + ": " + error);
    }
    HsmKeyRef ref;
    if (!parseHsmKey(entry["hsm"], at(path, "hsm"), ref, error)) return false;
    if (!checkHsmKey(ref, key.publicDer, error)) return fail(error, path, keyName + ": " + error);
    key.hsm = std::move(ref);
    return true;
}

bool parseKeys(const json& doc, const std::filesystem::path& base, ServiceConfig& config,
               std::string& error) {
    const auto keys = doc.find("keys");
    if (keys == doc.end() || !keys->is_array()) return fail(error, "keys", "must be a list");
    for (std::size_t i = 0; i < keys->size(); ++i) {
        SigningKey key;
        if (!parseKey((*keys)[i], at("keys", i), base, key, error)) return false;
        const KeyName name = key.name;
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
        if (rule.commonName.empty() && fingerprint.empty()) {
            return fail(error, path, "needs \"cn\" or \"sha256\"");
        }
        if (!fingerprint.empty() && !normaliseFingerprint(fingerprint, rule.fingerprint)) {
            return fail(error, at(path, "sha256"),
                        "must be the 64 hex digits of a SHA-256 fingerprint (colons allowed)");
        }
        if (!parseKeyList(entry, path, rule.keys, error)) return false;
        for (const KeyName& name : rule.keys) {
            if (config.keys.count(name) == 0) {
                return fail(error, at(path, "keys"),
                            "names an unknown key: SPID " + std::to_string(name.first) +
                                " KeyID " + std::to_string(name.second));
            }
        }
        config.clients.push_back(std::move(rule));
    }
    return true;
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
    if (!onlyKnown(doc, "",
                   {"tls", "maxDataSize", "threads", "keepAliveSeconds", "auditLog", "auditGroup",
                    "keys", "clients"},
                   error) ||
        !parseTls(doc, base, config, error) || !loadRevocationStore(config, error) ||
        !parseSettings(doc, base, config, error) || !parseKeys(doc, base, config, error) ||
        !parseClients(doc, config, error)) {
        return false;
    }
    out = std::move(config);
    return true;
}

bool applyTlsSettings(SSL_CTX& ctx, const ServiceConfig& config, std::string& error) {
    const bool ok = [&] {
        if (SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) != 1 ||
            SSL_CTX_use_certificate_chain_file(&ctx, config.certificateFile.c_str()) != 1) {
            return fail(error, "tls.certificate", "cannot load " + config.certificateFile);
        }
        if (SSL_CTX_use_PrivateKey_file(&ctx, config.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(&ctx) != 1) {
            return fail(error, "tls.key",
                        "cannot load " + config.keyFile + ", or it does not match the certificate");
        }
        if (SSL_CTX_load_verify_locations(&ctx, config.clientCaFile.c_str(), nullptr) != 1) {
            return fail(error, "tls.clientCa", "cannot load " + config.clientCaFile);
        }
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(config.clientCaFile.c_str());
        if (names != nullptr) SSL_CTX_set_client_CA_list(&ctx, names);  // owned by ctx
        return true;
    }();
    quv::ossl::clearErrors();
    return ok;
}

bool checkServiceConfig(const std::string& path, std::string& error) {
    ServiceConfig config;
    if (!loadServiceConfig(path, config, error)) return false;
    const quv::ossl::SslCtx ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        quv::ossl::clearErrors();
        error = "cannot set up TLS";
        return false;
    }
    return applyTlsSettings(*ctx, config, error);
}

std::string restartOnlyChanges(const ServiceConfig& current, const ServiceConfig& next) {
    std::string changed;
    const auto note = [&](bool differs, const char* name) {
        if (differs) changed += std::string(changed.empty() ? "" : ", ") + name;
    };
    note(current.certificateFile != next.certificateFile, "tls.certificate");
    note(current.keyFile != next.keyFile, "tls.key");
    note(current.clientCaFile != next.clientCaFile, "tls.clientCa");
    note(current.threads != next.threads, "threads");
    note(current.keepAliveSeconds != next.keepAliveSeconds, "keepAliveSeconds");
    note(current.auditLog != next.auditLog, "auditLog");
    note(current.auditGroup != next.auditGroup, "auditGroup");
    return changed.empty() ? changed : changed + " can only change with a restart";
}

}  // namespace quv_service
