#include "signing_service.h"

#include "revocation.h"

#include "quv/base64.h"
#include "quv/hex.h"
#include "quv/protocol.h"
#include "quv/service_status.h"
#include "quv/tlog/checkpoint.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

namespace quv_service {

namespace {

using nlohmann::json;

// The status words (kOk, kSigningFailed, ...) this service sets.
using namespace quv::service_status;

namespace protocol = quv::protocol;
namespace header = quv::protocol::header;
namespace member = quv::protocol::member;
using protocol::Operation;

constexpr std::int32_t kPublishedKeySelector = protocol::kPublishedKeySelector;
// Requests larger than this are cut off by the transport (HTTP 413) before
// the screening rule sees them.
constexpr std::uint64_t kPayloadSlack = 1u << 20;
// One line per token key and cause in this time on standard error.
constexpr std::chrono::seconds kHsmReportInterval{10};
// How much of the audit log's end is read at start for the lines that name
// the transparency log's newest entries.
constexpr std::uint64_t kAuditTailRead = 64u << 20;
// How long a read of the transparency log waits for a batch that a signature
// starts before its audit line is written on its own.
constexpr std::chrono::milliseconds kLogReadPatience{5};
// How often health reads the public key of every configured token key.
constexpr std::chrono::seconds kTokenProbeInterval{1};

std::string base64(const std::vector<std::uint8_t>& bytes) { return quv::base64::encode(bytes); }

// Printable ASCII only, so that a field cannot break or forge a log line.
std::string logSafe(const std::string& text) {
    std::string out;
    for (const char c : text.substr(0, 256)) {
        out += (c >= 0x21 && c <= 0x7e && c != '"') ? c : '?';
    }
    return out.empty() ? "-" : out;
}

std::string statusHex(std::uint32_t status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

Response reply(const char* operation, std::uint32_t status, json body = json::object()) {
    body[member::kStatus] = status;
    Response res;
    res.operation = operation;
    res.result = statusHex(status);
    res.headers.emplace_back(header::kStatus, res.result);
    res.body = body.dump();
    return res;
}

Response reply(Operation operation, std::uint32_t status, json body = json::object()) {
    return reply(protocol::endpoint(operation).name, status, std::move(body));
}

using Caller = PeerIdentity;

// With a CRL configured, a client certificate is checked again against the
// client CA and the CRLs of the configuration in force, so that a reloaded CRL
// refuses a revoked client at its next request, on an open connection too.
bool notRevoked(const ServiceConfig& config, const Caller& caller) {
    return !config.revocationStore || quv_service::notRevoked(*config.revocationStore, caller);
}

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
           quv::hex::isHex(*text);
}

std::uint64_t bodyLimitFor(std::uint64_t maxDataSize) {
    return maxDataSize > std::numeric_limits<std::uint64_t>::max() - kPayloadSlack
               ? std::numeric_limits<std::uint64_t>::max()
               : maxDataSize + kPayloadSlack;
}

SigningService::SigningService(ServiceConfig config, std::string configPath)
    : configPath_(std::move(configPath)),
      config_(std::make_shared<const ServiceConfig>(std::move(config))),
      hsmReports_(kHsmReportInterval) {}

SigningService::~SigningService() {
    {
        const std::lock_guard<std::mutex> lock(probeMutex_);
        probeStopping_ = true;
    }
    probeWake_.notify_all();
    if (probe_.joinable()) probe_.join();
}

std::shared_ptr<const ServiceConfig> SigningService::snapshot() const {
    return std::atomic_load(&config_);
}

bool SigningService::healthy() const {
    return audit_ && audit_->healthy() && (!log_ || log_->healthy()) && tokensReachable_.load();
}

// Every configuration in force is looked at again at each round, so that keys
// a reload added are watched too.
void SigningService::probeTokens() {
    std::unique_lock<std::mutex> lock(probeMutex_);
    while (!probeWake_.wait_for(lock, kTokenProbeInterval, [this] { return probeStopping_; })) {
        lock.unlock();
        bool reachable = true;
        for (const auto& [name, key] : snapshot()->keys) {
            if (!key.hsm) continue;
            std::vector<std::uint8_t> der;
            const HsmResult result = hsmPublicKeyDer(*key.hsm, der);
            if (result.outcome != HsmOutcome::kOk) {
                reportHsmFailure(key, "health check", result.detail);
                reachable = false;
            }
        }
        tokensReachable_ = reachable;
        lock.lock();
    }
}

bool SigningService::init(std::string& error) {
    const auto config = snapshot();
    AuditOptions auditOptions;
    auditOptions.path = config->auditLog;
    auditOptions.group = config->auditGroup;
    if (config->transparencyLog) {
        log_ = TransparencyLog::open(*config->transparencyLog, config->auditGroup, error);
        if (!log_) return false;
    }
    audit_ = std::make_unique<AuditLog>(auditOptions);
    if (log_) audit_->attachTransparencyLog(log_.get());
    if (!audit_->open(error)) return false;
    if (log_) {
        // The entries no checkpoint covers yet against the audit lines that
        // name them: each answered signature has one.
        std::string note = log_->store().latestCheckpoint();
        quv::tlog::Checkpoint newest;
        std::string why;
        const std::uint64_t covered =
            !note.empty() && quv::tlog::checkpointOfNote(note, newest, why) ? newest.size : 0;
        std::map<std::uint64_t, std::string> audited;
        bool complete = false;
        if (!auditedLogEntries(config->auditLog, covered, kAuditTailRead, audited, complete, error) ||
            !log_->checkAgainstAudit(audited, complete, error) || !log_->start(error)) {
            return false;
        }
    }
    // A reload may bring token keys: the probe looks at each configuration.
    probe_ = std::thread([this] { probeTokens(); });
    return true;
}

bool SigningService::reload(std::string& message) {
    const std::lock_guard<std::mutex> lock(reloadMutex_);
    if (audit_) audit_->reopen();
    ServiceConfig next;
    std::string error;
    if (!loadServiceConfig(configPath_, next, error)) {
        message = configPath_ + ": " + error + "; the configuration in force stays";
        return false;
    }
    const auto current = snapshot();
    const std::string fixed = restartOnlyChanges(*current, next);
    if (!fixed.empty()) {
        message = configPath_ + ": " + fixed + "; the configuration in force stays";
        return false;
    }
    // Requests under way keep the snapshot they took.
    std::atomic_store(&config_, std::shared_ptr<const ServiceConfig>(
                                    std::make_shared<const ServiceConfig>(std::move(next))));
    message = configPath_ + ": configuration reloaded";
    return true;
}

// The request's audit line reaches stable storage before its answer leaves.
// When it cannot be written the request is refused instead (its signature,
// key or permissions are never sent): nothing is answered without its line.
Response SigningService::answer(Response res, const Request& req, const std::string& line) {
    const bool written = req.peer.valid ? audit_->append(line) : audit_->appendUnauthenticated(line);
    if (written) return res;
    if (res.httpStatus != 200) return res;  // a refusal stays one
    // Nothing was answered: another instance may take the request.
    return notProcessed(reply(res.operation.c_str(), kAuditUnavailable));
}

Response SigningService::answer(Response res, const Request&, const std::string& line,
                                const std::string& logEntry) {
    if (audit_->append(line, logEntry)) return res;
    // Nothing was answered: another instance may take the request.
    return notProcessed(reply(res.operation.c_str(), kAuditUnavailable));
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

Response SigningService::handle(const Request& received) {
    const auto config = snapshot();
    // A certificate revoked since the connection was made counts as invalid.
    const Request* effective = &received;
    Request revoked;
    if (received.peer.valid && !notRevoked(*config, received.peer)) {
        revoked = received;
        revoked.peer = PeerIdentity{};
        effective = &revoked;
    }
    const Request& req = *effective;
    if (req.refusal != 0) return handleRefusal(req);
    // Each handler answers a client without a good certificate with
    // kClientCertInvalid and does nothing else (its body was not even read).
    using Handle = Response (SigningService::*)(const Request&, const ServiceConfig&);
    struct Route {
        Operation operation;
        Handle handle;
    };
    static constexpr Route kRoutes[] = {
        {Operation::kSign, &SigningService::handleSign},
        {Operation::kPublicKey, &SigningService::handlePublicKey},
        {Operation::kPermissions, &SigningService::handlePermissions},
        {Operation::kLogCheckpoint, &SigningService::handleLog},
        {Operation::kLogEntries, &SigningService::handleLog},
        {Operation::kLogProof, &SigningService::handleLog},
        {Operation::kLogConsistency, &SigningService::handleLog},
    };
    if (const protocol::Endpoint* endpoint = protocol::find(req.method, req.path)) {
        for (const Route& route : kRoutes) {
            if (route.operation == endpoint->operation) return (this->*route.handle)(req, *config);
        }
    }
    return handleUnknown(req, req.peer.valid ? kNotImplemented : kClientCertInvalid);
}

std::optional<Response> SigningService::handleImmediate(const Request& req, bool draining) const {
    const protocol::Endpoint* endpoint = protocol::find(req.method, req.path);
    if (endpoint == nullptr || endpoint->operation != Operation::kHealth) return std::nullopt;
    const bool good = !draining && healthy();
    return httpAnswer(good ? 200 : 503, endpoint->name, member::kHealth,
                      good ? "healthy" : "unhealthy");
}

Response SigningService::handleUnknown(const Request& req, std::uint32_t status) {
    const protocol::Endpoint* known = protocol::byPath(req.path);
    const char* operation = known != nullptr ? known->name : "other";
    return answer(reply(operation, status), req,
                  "request=" + logSafe(req.method) + " path=" + logSafe(req.path) + " " +
                      who(req.peer) + " result=" + statusHex(status));
}

// A request the transport refused before any handler saw it.
Response SigningService::handleRefusal(const Request& req) {
    Response res;
    res.httpStatus = req.refusal;
    res.operation = "other";
    res.result = "http-" + std::to_string(req.refusal);
    res.body = json{{"error", req.refusal}}.dump();
    return answer(std::move(res), req,
                  "request=" + logSafe(req.method) + " path=" + logSafe(req.path) + " " +
                      who(req.peer) + " result=http-" + std::to_string(req.refusal));
}

Response SigningService::handleSign(const Request& req, const ServiceConfig& config) {
    const Caller& caller = req.peer;
    const auto spid = plainDecimal(req.header(header::kSpid));
    const auto keyId = plainDecimal(req.header(header::kKeyId));
    const std::string* hexIdValue = req.header(header::kHexId);
    const std::string hexId = hexIdValue != nullptr ? *hexIdValue : std::string();
    std::vector<std::uint8_t> sig;

    const std::uint32_t status = [&]() -> std::uint32_t {
        if (!caller.valid) return kClientCertInvalid;
        // No data (no body, an empty one, or an empty chunked one) is never
        // signed, as the signing library refuses empty data.
        if (!spid || !keyId || !isHexId(hexIdValue) || req.body.empty()) return kInvalidSignInput;
        // An entry names a Quv-Hex-Id of the two lengths clients use.
        if (log_ && hexId.size() != 24 && hexId.size() != 44) return kInvalidSignInput;
        const auto key = config.keys.find({*spid, *keyId});
        if (key == config.keys.end()) return kUnknownSigningKey;
        const ClientRule* rule = ruleFor(config, caller);
        if (rule == nullptr || rule->keys.count({*spid, *keyId}) == 0) return kNotAuthorised;
        if (req.body.size() > config.maxDataSize) return kScreeningDenied;

        if (key->second.hsm) {
            // The layer takes a 32-bit length.
            if (req.body.size() > std::numeric_limits<std::uint32_t>::max()) return kScreeningDenied;
            const HsmResult result = hsmSign(
                *key->second.hsm, reinterpret_cast<const std::uint8_t*>(req.body.data()),
                req.body.size(), sig);
            if (result.outcome != HsmOutcome::kOk) {
                reportHsmFailure(key->second, "signing", result.detail);
                tokensReachable_ = false;  // until the next probe finds every key again
                return statusOf(result);
            }
            return kOk;
        }
        sig.resize(static_cast<std::size_t>(EVP_PKEY_get_size(key->second.key.get())));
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
        return kOk;
    }();

    // With a transparency log, a signature is answered only with its entry
    // (one that cannot be made refuses the request, its signature dropped).
    std::string logEntry;
    std::uint32_t answered = status;
    if (status == kOk && log_ &&
        !TransparencyLog::entryFor(*spid, *keyId, hexId, req.body, sig, caller.fingerprint,
                                   logEntry)) {
        answered = kInvalidSignInput;
    }
    json body = json::object();
    if (answered == kOk) body[member::kSignature] = base64(sig);
    // Without a good certificate the body was never read.
    const std::string line =
                  "request=sign " + who(caller) + " spid=" + (spid ? std::to_string(*spid) : "-") +
                      " keyId=" + (keyId ? std::to_string(*keyId) : "-") +
                      " hexId=" + logSafe(hexId) +
                      " size=" + (caller.valid ? std::to_string(req.body.size()) : "-") +
                      " sha256=" + (caller.valid ? sha256Hex(req.body.data(), req.body.size()) : "-") +
                      " result=" + statusHex(answered);
    Response res = reply(Operation::kSign, answered, std::move(body));
    if (!logEntry.empty()) return answer(std::move(res), req, line, logEntry);
    return answer(std::move(res), req, line);
}

// The transparency log's endpoints: any client with a good certificate;
// without a log configured they are not implemented.
Response SigningService::handleLog(const Request& req, const ServiceConfig&) {
    const protocol::Endpoint* endpoint = protocol::find(req.method, req.path);
    const std::string line = "request=" + std::string(endpoint->name) + " " + who(req.peer) +
                             " query=" + logSafe(req.query);
    Response res;
    if (!req.peer.valid) {
        res = reply(endpoint->name, kClientCertInvalid);
        res.httpStatus = 403;
    } else if (!log_) {
        res = reply(endpoint->name, kNotImplemented);
    } else {
        res = log_->handle(endpoint->operation, req);
    }
    const std::string audited = line + " result=" + res.result;
    if (!req.peer.valid) return answer(std::move(res), req, audited);
    // A read waits for a signature's batch rather than starting its own.
    if (audit_->appendPatiently(audited, kLogReadPatience)) return res;
    if (res.httpStatus != 200) return res;
    return notProcessed(reply(res.operation.c_str(), kAuditUnavailable));
}

Response SigningService::handlePublicKey(const Request& req, const ServiceConfig& config) {
    const Caller& caller = req.peer;
    const auto spid = plainDecimal(req.header(header::kSpid));
    const auto selector = plainDecimal(req.header(header::kKeySelector));
    const std::string* hexIdValue = req.header(header::kHexId);
    const std::string hexId = hexIdValue != nullptr ? *hexIdValue : std::string();
    const SigningKey* key = nullptr;
    std::vector<std::uint8_t> publicDer;

    const std::uint32_t status = [&]() -> std::uint32_t {
        if (!caller.valid) return kClientCertInvalid;
        if (!spid || !selector || *selector != kPublishedKeySelector || !isHexId(hexIdValue)) {
            return kInvalidKeyInput;
        }
        key = config.publishedKey(*spid);
        if (key == nullptr) return kUnknownKey;
        // A client sees the public keys of the SPIDs it may sign for.
        const ClientRule* rule = ruleFor(config, caller);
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
        if (result.outcome != HsmOutcome::kOk) {
            reportHsmFailure(*key, "public key fetch", result.detail);
            tokensReachable_ = false;
        }
        return statusOf(result);
    }();

    json body = json::object();
    if (status == kOk) body[member::kKey] = base64(publicDer);
    return answer(reply(Operation::kPublicKey, status, std::move(body)), req,
                  "request=public-key " + who(caller) +
                      " spid=" + (spid ? std::to_string(*spid) : "-") +
                      " keyId=" + (status == kOk ? std::to_string(key->name.second) : "-") +
                      " selector=" + (selector ? std::to_string(*selector) : "-") +
                      " hexId=" + logSafe(hexId) + " result=" + statusHex(status));
}

Response SigningService::handlePermissions(const Request& req, const ServiceConfig& config) {
    const Caller& caller = req.peer;
    const ClientRule* rule = caller.valid ? ruleFor(config, caller) : nullptr;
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
                                  {"maxDataSize", config.maxDataSize}};
        body[member::kPermissions] = apostropheJson(permissions.dump());
    }
    return answer(reply(Operation::kPermissions, status, std::move(body)), req,
                  "request=permissions " + who(caller) + " result=" + statusHex(status));
}

}  // namespace quv_service
