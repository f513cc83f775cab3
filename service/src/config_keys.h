// The configuration's signing keys (PEM files, keys on PKCS#11 tokens checked
// through the hsmlib2 layer) and its clients with the keys each may use.
#ifndef QUV_SERVICE_CONFIG_KEYS_H
#define QUV_SERVICE_CONFIG_KEYS_H

#include "service_config.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace quv_service {

/// The "keys" list into config.keys: every key loaded, a token key checked.
bool parseKeys(const nlohmann::json& doc, const std::filesystem::path& base, ServiceConfig& config,
               std::string& error);

/// The "clients" list into config.clients; each names only keys of config.keys.
bool parseClients(const nlohmann::json& doc, ServiceConfig& config, std::string& error);

}  // namespace quv_service

#endif  // QUV_SERVICE_CONFIG_KEYS_H
