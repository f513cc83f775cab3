// The signing service's requests, whatever carries them:
//
//   POST /v1/sign         headers Quv-Hex-Id, Quv-Spid, Quv-Key-Id; body = data
//                         -> {"status": N, "signature": base64}
//   GET  /v1/public-key   headers Quv-Hex-Id, Quv-Spid, Quv-Key-Selector (1)
//                         -> {"status": N, "key": base64 PKCS#1 RSAPublicKey DER}
//   GET  /v1/permissions  -> {"status": N, "permissions": text}
//
// Every reply that the service produces is HTTP 200 with a status word; a
// request is written to the audit log, never its data or a secret.
#ifndef QUV_SERVICE_SIGNING_SERVICE_H
#define QUV_SERVICE_SIGNING_SERVICE_H

#include "net/exchange.h"
#include "rate_limited_report.h"
#include "service_config.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

namespace quv_service {

class SigningService {
public:
    explicit SigningService(ServiceConfig config);
    ~SigningService();
    SigningService(const SigningService&) = delete;
    SigningService& operator=(const SigningService&) = delete;

    /// Opens the audit log; false (with a message) when it cannot be opened.
    bool init(std::string& error);
    /// What a SIGHUP does: the audit log is opened again under its name (after
    /// a rotation). From any thread.
    void reload();
    const ServiceConfig& config() const { return config_; }

    /// Answers one request and writes its audit line; from any thread.
    Response handle(const Request& req);
    /// What GET /v1/health reports: false while audit lines cannot be written.
    bool healthy() const { return auditWritable_.load(); }
    /// Audit lines that could not be written so far.
    std::uint64_t auditFailures() const { return auditFailures_.load(); }

private:
    Response handleSign(const Request& req);
    Response handlePublicKey(const Request& req);
    Response handlePermissions(const Request& req);
    Response handleUnknown(const Request& req, std::uint32_t status);
    Response handleRefusal(const Request& req);
    void audit(const std::string& line);
    void reportHsmFailure(const SigningKey& key, const char* operation, const std::string& detail);

    const ServiceConfig config_;
    std::mutex auditMutex_;
    std::FILE* auditFile_ = nullptr;  ///< owned unless it is stderr
    std::atomic<bool> auditWritable_{true};
    std::atomic<std::uint64_t> auditFailures_{0};
    RateLimitedReport hsmReports_;
};

/// The permissions text of a client: JSON written with apostrophes for its
/// quotes, so that turning every apostrophe into a double quote gives JSON back.
std::string apostropheJson(const std::string& json);

/// A header value that is a plain decimal number in 0..2^31-1: digits only, no
/// sign, blank or leading zero. Empty when it is anything else.
std::optional<std::int32_t> plainDecimal(const std::string* text);

/// 1..128 hexadecimal digits.
bool isHexId(const std::string* text);

/// The largest body the transport reads for a screening rule of maxDataSize:
/// a little more, so that data just above the rule gets its status word.
std::uint64_t bodyLimitFor(std::uint64_t maxDataSize);

}  // namespace quv_service

#endif  // QUV_SERVICE_SIGNING_SERVICE_H
