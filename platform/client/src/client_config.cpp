#include "client_config.h"

#include "failure.h"
#include "service_address.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

namespace quv_client {

namespace {

constexpr std::int64_t kMaxConnectTimeoutMs = 60'000;
constexpr std::int64_t kMaxTimeoutMs = 300'000;

bool readMilliseconds(const nlohmann::json& doc, const char* name, std::int64_t max,
                      std::chrono::milliseconds& out) {
    const auto it = doc.find(name);
    if (it == doc.end()) return true;  // default stays
    if (!it->is_number_integer()) return false;
    const std::int64_t value = it->get<std::int64_t>();
    if (value < 1 || value > max) return false;
    out = std::chrono::milliseconds(value);
    return true;
}

}  // namespace

bool readWholeFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
    out = std::move(text);
    return true;
}

std::uint32_t parseClientSettings(const std::string& path, const std::string& text,
                                  ClientSettings& out) {
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return failed(kStatusConfigInvalid, path + " is not a JSON object");

    ClientSettings settings;
    const auto service = doc.find("service");
    if (service == doc.end() || !service->is_string() ||
        !parseServiceAddress(service->get<std::string>(), settings.host, settings.port)) {
        return failed(kStatusConfigInvalid,
                      "\"service\" of " + path + " is not a string https://HOST[:PORT]");
    }
    const auto ca = doc.find("caFile");
    if (ca == doc.end() || !ca->is_string() || ca->get<std::string>().empty()) {
        return failed(kStatusConfigInvalid, path + " names no \"caFile\"");
    }
    std::filesystem::path caPath = std::filesystem::u8path(ca->get<std::string>());
    if (caPath.is_relative()) {
        caPath = std::filesystem::u8path(path).parent_path() / caPath;
    }
    settings.caFile = caPath.u8string();
    if (!readMilliseconds(doc, "connectTimeoutMs", kMaxConnectTimeoutMs, settings.connectTimeout)) {
        return failed(kStatusConfigInvalid, "\"connectTimeoutMs\" of " + path +
                                                " is not an integer from 1 to " +
                                                std::to_string(kMaxConnectTimeoutMs));
    }
    if (!readMilliseconds(doc, "timeoutMs", kMaxTimeoutMs, settings.timeout)) {
        return failed(kStatusConfigInvalid, "\"timeoutMs\" of " + path +
                                                " is not an integer from 1 to " +
                                                std::to_string(kMaxTimeoutMs));
    }
    out = std::move(settings);
    return kStatusOk;
}

}  // namespace quv_client
