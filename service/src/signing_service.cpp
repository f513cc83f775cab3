#include "signing_service.h"

#include "quv/base64.h"
#include "quv/service_status.h"

#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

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
// Requests larger than this are cut off by the HTTP layer (HTTP 413) before
// the screening rule sees them.
constexpr std::uint64_t kPayloadSlack = 1u << 20;

using quv::ossl::X509Ptr;

std::string hex(const unsigned char* bytes, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out;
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

std::string statusHex(std::uint32_t status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

std::optional<std::int32_t> headerInt32(const httplib::Request& req, const char* name) {
    if (!req.has_header(name)) return std::nullopt;
    const std::string text = req.get_header_value(name);
    if (text.empty() || text.size() > 11) return std::nullopt;
    std::size_t used = 0;
    long long value = 0;
    try {
        value = std::stoll(text, &used, 10);
    } catch (...) {
        return std::nullopt;
    }
    if (used != text.size() || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

void reply(httplib::Response& res, std::uint32_t status, json body = json::object()) {
    body["status"] = status;
    res.status = 200;
    res.set_header("Quv-Status", statusHex(status));
    res.set_content(body.dump(), "application/json");
}

// Who is asking: the client certificate, checked against the client CA during
// the handshake. The handshake itself accepts any certificate so that a
// refused one gets a proper answer (kClientCertInvalid) instead of a broken
// connection; nothing is done for such a client.
struct Caller {
    bool valid = false;
    std::string commonName;
    std::string fingerprint;
};

// With a CRL configured, the certificate is checked again against the client
// CA and the CRLs of the configuration in force, so that a reloaded CRL
// refuses a revoked client at its next request, on an open connection too.
bool notRevoked(const ServiceConfig& config, const SSL* ssl, X509* cert) {
    if (!config.revocationStore) return true;
    const quv::ossl::X509StoreCtx ctx(X509_STORE_CTX_new());
    const bool ok = ctx &&
                    X509_STORE_CTX_init(ctx.get(), config.revocationStore.get(), cert,
                                        SSL_get_peer_cert_chain(ssl)) == 1 &&
                    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT) == 1 &&
                    X509_verify_cert(ctx.get()) == 1;
    quv::ossl::clearErrors();
    return ok;
}

Caller identify(const httplib::Request& req, const ServiceConfig& config) {
    Caller caller;
    if (req.ssl == nullptr) return caller;
    X509* cert = SSL_get0_peer_certificate(req.ssl);
    if (cert == nullptr || SSL_get_verify_result(req.ssl) != X509_V_OK ||
        !notRevoked(config, req.ssl, cert)) {
        return caller;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, EVP_sha256(), digest, &length) != 1) return caller;
    caller.fingerprint = hex(digest, length);
    const X509_NAME* subject = X509_get_subject_name(cert);
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index >= 0) {
        const ASN1_STRING* data =
            X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
        unsigned char* utf8 = nullptr;
        const int n = ASN1_STRING_to_UTF8(&utf8, data);
        if (n >= 0) {
            const quv::ossl::Bytes owner(utf8);
            caller.commonName.assign(reinterpret_cast<const char*>(utf8),
                                     static_cast<std::size_t>(n));
        }
    }
    caller.valid = true;
    return caller;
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

// Why a token key failed goes to standard error (labels and the layer's result
// name only); the request's audit line carries the status word.
void reportHsmFailure(const SigningKey& key, const char* operation, const HsmResult& result) {
    std::fprintf(stderr, "quv-signing-service: %s with SPID %d KeyID %d (HSM key \"%s\" on token \"%s\") failed: %s\n",
                 operation, static_cast<int>(key.name.first), static_cast<int>(key.name.second),
                 logSafe(key.hsm->key).c_str(), logSafe(key.hsm->token).c_str(),
                 result.detail.c_str());
    std::fflush(stderr);
}

int acceptAnyCertificate(int /*preverifyOk*/, X509_STORE_CTX* /*ctx*/) { return 1; }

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

SigningService::SigningService(ServiceConfig config, std::string configPath)
    : configPath_(std::move(configPath)),
      config_(std::make_shared<const ServiceConfig>(std::move(config))) {}

SigningService::~SigningService() = default;

std::shared_ptr<const ServiceConfig> SigningService::snapshot() const {
    return std::atomic_load(&config_);
}

bool SigningService::healthy() const { return audit_ && audit_->healthy(); }

bool SigningService::auditRequest(const std::string& line, bool authenticated) {
    return authenticated ? audit_->append(line) : audit_->appendUnauthenticated(line);
}

bool SigningService::reload(std::string& message) {
    const std::lock_guard<std::mutex> lock(reloadMutex_);
    audit_->reopen();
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

bool SigningService::init(std::string& error) {
    const auto config = snapshot();
    AuditOptions auditOptions;
    auditOptions.path = config->auditLog;
    auditOptions.group = config->auditGroup;
    audit_ = std::make_unique<AuditLog>(auditOptions);
    if (!audit_->open(error)) return false;
    std::string tlsError;
    server_ = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
        if (!applyTlsSettings(ctx, *config, tlsError)) return false;
        SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, acceptAnyCertificate);
        return true;
    });
    quv::ossl::clearErrors();
    if (!server_->is_valid()) {
        error = tlsError.empty() ? "cannot set up TLS" : tlsError;
        return false;
    }
    const unsigned threads = config->threads;
    server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server_->set_keep_alive_max_count(100000);
    server_->set_tcp_nodelay(true);
    server_->set_keep_alive_timeout(static_cast<time_t>(config->keepAliveSeconds));
    server_->set_read_timeout(10, 0);
    server_->set_write_timeout(10, 0);
    const std::uint64_t maxPayload =
        std::min<std::uint64_t>(config->maxDataSize + kPayloadSlack,
                                std::numeric_limits<std::size_t>::max());
    server_->set_payload_max_length(static_cast<std::size_t>(maxPayload));

    server_->Post("/v1/sign", [this](const httplib::Request& req, httplib::Response& res) {
        handleSign(req, res);
    });
    server_->Get("/v1/public-key", [this](const httplib::Request& req, httplib::Response& res) {
        handlePublicKey(req, res);
    });
    server_->Get("/v1/permissions", [this](const httplib::Request& req, httplib::Response& res) {
        handlePermissions(req, res);
    });
    // Requests that no handler answered (unknown path, oversized body, ...)
    // still get their audit line; nothing was done for them.
    server_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        if (res.has_header("Quv-Status")) return;
        const Caller caller = identify(req, *snapshot());
        auditRequest("request=" + logSafe(req.method) + " path=" + logSafe(req.path) + " " +
                         who(caller) + " result=http-" + std::to_string(res.status),
                     caller.valid);
    });
    server_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // Not a request of this service: a status word without an audit mark,
        // so that the logger writes the audit line.
        if (res.status == 404) {
            res.status = 200;
            res.set_content(json{{"status", kNotImplemented}}.dump(), "application/json");
        }
    });
    return true;
}

int SigningService::bind(const std::string& host, int port) {
    if (port == 0) return server_->bind_to_any_port(host);
    return server_->bind_to_port(host, port) ? port : -1;
}

bool SigningService::run() { return server_->listen_after_bind(); }

void SigningService::stop() {
    if (server_) server_->stop();
}

// The request's audit line reaches stable storage before its answer leaves.
// When it cannot be written the request is refused instead (its signature,
// key or permissions are never sent): nothing is answered without its line.
void SigningService::answer(httplib::Response& res, bool authenticated, const std::string& line,
                            std::uint32_t status, nlohmann::json body) {
    if (!auditRequest(line, authenticated)) {
        reply(res, kAuditUnavailable);
        return;
    }
    reply(res, status, std::move(body));
}

void SigningService::handleSign(const httplib::Request& req, httplib::Response& res) {
    const auto config = snapshot();
    const Caller caller = identify(req, *config);
    const auto spid = headerInt32(req, "Quv-Spid");
    const auto keyId = headerInt32(req, "Quv-Key-Id");
    const std::string hexId = req.get_header_value("Quv-Hex-Id");
    std::string signature;

    const std::uint32_t status = [&]() -> std::uint32_t {
        if (!caller.valid) return kClientCertInvalid;
        if (!spid || !keyId || hexId.empty()) return kInvalidSignInput;
        const auto key = config->keys.find({*spid, *keyId});
        if (key == config->keys.end()) return kUnknownSigningKey;
        const ClientRule* rule = ruleFor(*config, caller);
        if (rule == nullptr || rule->keys.count({*spid, *keyId}) == 0) return kNotAuthorised;
        if (req.body.size() > config->maxDataSize) return kScreeningDenied;

        if (key->second.hsm) {
            // The layer takes a 32-bit length.
            if (req.body.size() > std::numeric_limits<std::uint32_t>::max()) return kScreeningDenied;
            std::vector<std::uint8_t> sig;
            const HsmResult result = hsmSign(
                *key->second.hsm, reinterpret_cast<const std::uint8_t*>(req.body.data()),
                req.body.size(), sig);
            if (result.outcome != HsmOutcome::kOk) {
                reportHsmFailure(key->second, "signing", result);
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
    answer(res, caller.valid,
           "request=sign " + who(caller) + " spid=" + (spid ? std::to_string(*spid) : "-") +
               " keyId=" + (keyId ? std::to_string(*keyId) : "-") + " hexId=" + logSafe(hexId) +
               " size=" + std::to_string(req.body.size()) +
               " sha256=" + sha256Hex(req.body.data(), req.body.size()) +
               " result=" + statusHex(status),
           status, std::move(body));
}

void SigningService::handlePublicKey(const httplib::Request& req, httplib::Response& res) {
    const auto config = snapshot();
    const Caller caller = identify(req, *config);
    const auto spid = headerInt32(req, "Quv-Spid");
    const auto selector = headerInt32(req, "Quv-Key-Selector");
    const std::string hexId = req.get_header_value("Quv-Hex-Id");
    const SigningKey* key = nullptr;
    std::vector<std::uint8_t> publicDer;

    const std::uint32_t status = [&]() -> std::uint32_t {
        if (!caller.valid) return kClientCertInvalid;
        if (!spid || !selector || *selector != kPublishedKeySelector || hexId.empty()) {
            return kInvalidKeyInput;
        }
        key = config->publishedKey(*spid);
        if (key == nullptr) return kUnknownKey;
        // A client sees the public keys of the SPIDs it may sign for.
        const ClientRule* rule = ruleFor(*config, caller);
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
        if (result.outcome != HsmOutcome::kOk) reportHsmFailure(*key, "public key fetch", result);
        return statusOf(result);
    }();

    json body = json::object();
    if (status == kOk) body["key"] = base64(publicDer);
    answer(res, caller.valid,
           "request=public-key " + who(caller) + " spid=" + (spid ? std::to_string(*spid) : "-") +
               " keyId=" + (status == kOk ? std::to_string(key->name.second) : "-") +
               " selector=" + (selector ? std::to_string(*selector) : "-") +
               " hexId=" + logSafe(hexId) + " result=" + statusHex(status),
           status, std::move(body));
}

void SigningService::handlePermissions(const httplib::Request& req, httplib::Response& res) {
    const auto config = snapshot();
    const Caller caller = identify(req, *config);
    const ClientRule* rule = caller.valid ? ruleFor(*config, caller) : nullptr;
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
                                  {"maxDataSize", config->maxDataSize}};
        body["permissions"] = apostropheJson(permissions.dump());
    }
    answer(res, caller.valid, "request=permissions " + who(caller) + " result=" + statusHex(status),
           status, std::move(body));
}

}  // namespace quv_service
