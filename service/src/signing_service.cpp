#include "signing_service.h"

#include "quv/base64.h"
#include "quv/service_status.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <sstream>

namespace quv_service {

namespace {

using nlohmann::json;

// The status words (kOk, kSigningFailed, ...) this service sets.
using namespace quv::service_status;

// The only key selector defined: the SPID's published key.
constexpr std::int32_t kPublishedKeySelector = 1;
// Requests larger than this are cut off by the transport (HTTP 413) before
// the screening rule sees them.
constexpr std::uint64_t kPayloadSlack = 1u << 20;
// One line per token key and cause in this time on standard error.
constexpr std::chrono::seconds kHsmReportInterval{10};

std::string sha256Hex(const void* data, std::size_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(data, length, digest, &digestLength, EVP_sha256(), nullptr) != 1) return "?";
    return lowerHex(digest, digestLength);
}

std::string base64(const std::vector<std::uint8_t>& bytes) { return quv::base64::encode(bytes); }

// Printable ASCII only, so that a field cannot break or forge a log line.
std::string logSafe(const std::string& text) {
    std::string out;
    for (const char c : text.substr(0, 256)) {
        out += (c >= 0x21 && c <= 0x7e && c != '"') ? c : '?';
    }
    return out.empty() ? "-" : out;
}

std::string utcNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
#if defined(_WIN32)
    gmtime_s(&tm, &now);
#else
    gmtime_r(&now, &tm);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string statusHex(std::uint32_t status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

Response reply(const char* operation, std::uint32_t status, json body = json::object()) {
    body["status"] = status;
    Response res;
    res.operation = operation;
    res.result = statusHex(status);
    res.headers.emplace_back("Quv-Status", res.result);
    res.body = body.dump();
    return res;
}

using Caller = PeerIdentity;

const ClientRule* ruleFor(const ServiceConfig& config, const Caller& caller) {
    for (const ClientRule& rule : config.clients) {
        if (!rule.fingerprint.empty() && rule.fingerprint == caller.fingerprint) return &rule;
        if (!rule.commonName.empty() && rule.commonName == caller.commonName) return &rule;
    }
    return nullptr;
}

std::string who(const Caller& caller) {
    if (!caller.valid) return "client=- cert=invalid";
    return "client=\"" + logSafe(caller.commonName) + "\" cert=" + caller.fingerprint;
}

std::uint32_t statusOf(const HsmResult& result) {
    switch (result.outcome) {
        case HsmOutcome::kOk: return kOk;
        case HsmOutcome::kKeyAbsent: return kKeyNotPresent;
        case HsmOutcome::kFailed: break;
    }
    return kInternalError;
}

}  // namespace

std::string apostropheJson(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '"') {
            out += '\'';
        } else if (c == '\'') {
            out += "\\u0027";  // only ever inside a string: keeps its meaning
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::int32_t> plainDecimal(const std::string* text) {
    if (text == nullptr || text->empty() || text->size() > 10 ||
        text->find_first_not_of("0123456789") != std::string::npos ||
        (text->size() > 1 && (*text)[0] == '0')) {
        return std::nullopt;
    }
    const unsigned long long value = std::stoull(*text);
    if (value > static_cast<unsigned long long>(std::numeric_limits<std::int32_t>::max())) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

bool isHexId(const std::string* text) {
    return text != nullptr && !text->empty() && text->size() <= 128 &&
           text->find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::uint64_t bodyLimitFor(std::uint64_t maxDataSize) {
    return maxDataSize > std::numeric_limits<std::uint64_t>::max() - kPayloadSlack
               ? std::numeric_limits<std::uint64_t>::max()
               : maxDataSize + kPayloadSlack;
}

SigningService::SigningService(ServiceConfig config)
    : config_(std::move(config)), hsmReports_(kHsmReportInterval) {}

SigningService::~SigningService() {
    if (auditFile_ != nullptr && auditFile_ != stderr) std::fclose(auditFile_);
}

bool SigningService::init(std::string& error) {
    if (config_.auditLog.empty()) {
        auditFile_ = stderr;
        return true;
    }
    auditFile_ = std::fopen(config_.auditLog.c_str(), "a");
    if (auditFile_ == nullptr) {
        error = "cannot open the audit log " + config_.auditLog;
        return false;
    }
    return true;
}

void SigningService::reload() {
    if (config_.auditLog.empty()) return;
    const std::lock_guard<std::mutex> lock(auditMutex_);
    std::FILE* reopened = std::fopen(config_.auditLog.c_str(), "a");
    if (reopened == nullptr) {
        std::fprintf(stderr, "quv-signing-service: cannot open the audit log %s again; the old "
                             "file stays in use\n", config_.auditLog.c_str());
        return;
    }
    std::fclose(auditFile_);
    auditFile_ = reopened;
}

void SigningService::audit(const std::string& line) {
    const std::lock_guard<std::mutex> lock(auditMutex_);
    const bool written = std::fprintf(auditFile_, "%s %s\n", utcNow().c_str(), line.c_str()) > 0 &&
                         std::fflush(auditFile_) == 0;
    if (!written) ++auditFailures_;
    auditWritable_ = written;
}

// Why a token key failed goes to standard error (labels and the layer's result
// name only), at most one line per key and cause in an interval; the request's
// audit line carries the status word.
void SigningService::reportHsmFailure(const SigningKey& key, const char* operation,
                                      const std::string& detail) {
    const std::string subject =
        std::to_string(key.name.first) + "/" + std::to_string(key.name.second);
    hsmReports_.report(subject, std::string(operation) + ": " + detail,
                       "quv-signing-service: " + std::string(operation) + " with SPID " +
                           std::to_string(key.name.first) + " KeyID " +
                           std::to_string(key.name.second) + " (HSM key \"" +
                           logSafe(key.hsm->key) + "\" on token \"" + logSafe(key.hsm->token) +
                           "\") failed: " + detail);
}

Response SigningService::handle(const Request& req) {
    if (req.refusal != 0) return handleRefusal(req);
    // Each handler answers a client without a good certificate with
    // kClientCertInvalid and does nothing else (its body was not even read).
    if (req.method == "POST" && req.path == "/v1/sign") return handleSign(req);
    if (req.method == "GET" && req.path == "/v1/public-key") return handlePublicKey(req);
    if (req.method == "GET" && req.path == "/v1/permissions") return handlePermissions(req);
    return handleUnknown(req, req.peer.valid ? kNotImplemented : kClientCertInvalid);
}

Response SigningService::handleUnknown(const Request& req, std::uint32_t status) {
    const char* operation = "other";
    if (req.path == "/v1/sign") operation = "sign";
    if (req.path == "/v1/public-key") operation = "public-key";
    if (req.path == "/v1/permissions") operation = "permissions";
    Response res = reply(operation, status);
    audit("request=" + logSafe(req.method) + " path=" + logSafe(req.path) + " " + who(req.peer) +
          " result=" + statusHex(status));
    return res;
}

// A request the transport refused before any handler saw it.
Response SigningService::handleRefusal(const Request& req) {
    Response res;
    res.httpStatus = req.refusal;
    res.operation = "other";
    res.result = "http-" + std::to_string(req.refusal);
    res.body = json{{"error", req.refusal}}.dump();
    audit("request=" + logSafe(req.method) + " path=" + logSafe(req.path) + " " + who(req.peer) +
          " result=" + res.result);
    return res;
}

Response SigningService::handleSign(const Request& req) {
    const Caller& caller = req.peer;
    const auto spid = plainDecimal(req.header("Quv-Spid"));
    const auto keyId = plainDecimal(req.header("Quv-Key-Id"));
    const std::string* hexIdValue = req.header("Quv-Hex-Id");
    const std::string hexId = hexIdValue != nullptr ? *hexIdValue : std::string();
    std::string signature;

    const std::uint32_t status = [&]() -> std::uint32_t {
        if (!caller.valid) return kClientCertInvalid;
        if (!spid || !keyId || !isHexId(hexIdValue)) return kInvalidSignInput;
        const auto key = config_.keys.find({*spid, *keyId});
        if (key == config_.keys.end()) return kUnknownSigningKey;
        const ClientRule* rule = ruleFor(config_, caller);
        if (rule == nullptr || rule->keys.count({*spid, *keyId}) == 0) return kNotAuthorised;
        if (req.body.size() > config_.maxDataSize) return kScreeningDenied;

        if (key->second.hsm) {
            // The layer takes a 32-bit length.
            if (req.body.size() > std::numeric_limits<std::uint32_t>::max()) return kScreeningDenied;
            std::vector<std::uint8_t> sig;
            const HsmResult result = hsmSign(
                *key->second.hsm, reinterpret_cast<const std::uint8_t*>(req.body.data()),
                req.body.size(), sig);
            if (result.outcome != HsmOutcome::kOk) {
                reportHsmFailure(key->second, "signing", result.detail);
                return statusOf(result);
            }
            signature = base64(sig);
            return kOk;
        }
        std::vector<std::uint8_t> sig(static_cast<std::size_t>(EVP_PKEY_get_size(key->second.key.get())));
        std::size_t length = sig.size();
        const quv::ossl::MdCtx ctx(EVP_MD_CTX_new());
        if (!ctx ||
            EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr,
                               key->second.key.get()) != 1 ||
            EVP_DigestSign(ctx.get(), sig.data(), &length,
                           reinterpret_cast<const unsigned char*>(req.body.data()),
                           req.body.size()) != 1) {
            quv::ossl::clearErrors();
            return kSigningFailed;
        }
        sig.resize(length);
        signature = base64(sig);
        return kOk;
    }();

    json body = json::object();
    if (status == kOk) body["signature"] = signature;
    Response res = reply("sign", status, std::move(body));
    // Without a good certificate the body was never read.
    audit("request=sign " + who(caller) + " spid=" + (spid ? std::to_string(*spid) : "-") +
          " keyId=" + (keyId ? std::to_string(*keyId) : "-") + " hexId=" + logSafe(hexId) +
          " size=" + (caller.valid ? std::to_string(req.body.size()) : "-") +
          " sha256=" + (caller.valid ? sha256Hex(req.body.data(), req.body.size()) : "-") +
          " result=" + statusHex(status));
    return res;
}

Response SigningService::handlePublicKey(const Request& req) {
    const Caller& caller = req.peer;
    const auto spid = plainDecimal(req.header("Quv-Spid"));
    const auto selector = plainDecimal(req.header("Quv-Key-Selector"));
    const std::string* hexIdValue = req.header("Quv-Hex-Id");
    const std::string hexId = hexIdValue != nullptr ? *hexIdValue : std::string();
    const SigningKey* key = nullptr;
    std::vector<std::uint8_t> publicDer;

    const std::uint32_t status = [&]() -> std::uint32_t {
        if (!caller.valid) return kClientCertInvalid;
        if (!spid || !selector || *selector != kPublishedKeySelector || !isHexId(hexIdValue)) {
            return kInvalidKeyInput;
        }
        key = config_.publishedKey(*spid);
        if (key == nullptr) return kUnknownKey;
        // A client sees the public keys of the SPIDs it may sign for.
        const ClientRule* rule = ruleFor(config_, caller);
        if (rule == nullptr) return kNotAuthorised;
        bool mayUse = false;
        for (const KeyName& name : rule->keys) mayUse = mayUse || name.first == *spid;
        if (!mayUse) return kNotAuthorised;
        if (!key->hsm) {
            publicDer = key->publicDer;
            return kOk;
        }
        // A token key is read from the token each time: a key that is gone or
        // was replaced shows at once.
        const HsmResult result = hsmPublicKeyDer(*key->hsm, publicDer);
        if (result.outcome != HsmOutcome::kOk) reportHsmFailure(*key, "public key fetch", result.detail);
        return statusOf(result);
    }();

    json body = json::object();
    if (status == kOk) body["key"] = base64(publicDer);
    Response res = reply("public-key", status, std::move(body));
    audit("request=public-key " + who(caller) + " spid=" + (spid ? std::to_string(*spid) : "-") +
          " keyId=" + (status == kOk ? std::to_string(key->name.second) : "-") +
          " selector=" + (selector ? std::to_string(*selector) : "-") +
          " hexId=" + logSafe(hexId) + " result=" + statusHex(status));
    return res;
}

Response SigningService::handlePermissions(const Request& req) {
    const Caller& caller = req.peer;
    const ClientRule* rule = caller.valid ? ruleFor(config_, caller) : nullptr;
    const std::uint32_t status =
        !caller.valid ? kClientCertInvalid : (rule == nullptr ? kNotAuthorised : kOk);

    json body = json::object();
    if (status == kOk) {
        json keys = json::array();
        for (const KeyName& name : rule->keys) {
            keys.push_back({{"spid", name.first}, {"keyId", name.second}});
        }
        const json permissions = {{"client", caller.commonName},
                                  {"keys", keys},
                                  {"maxDataSize", config_.maxDataSize}};
        body["permissions"] = apostropheJson(permissions.dump());
    }
    Response res = reply("permissions", status, std::move(body));
    audit("request=permissions " + who(caller) + " result=" + statusHex(status));
    return res;
}

}  // namespace quv_service
