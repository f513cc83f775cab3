// The signing service's requests, whatever carries them: the endpoints of
// quv/protocol.h, each routed to its handler here.
//
// Every reply that the service produces is HTTP 200 with a status word; a
// request is written to the audit log, never its data or a secret.
#ifndef QUV_SERVICE_SIGNING_SERVICE_H
#define QUV_SERVICE_SIGNING_SERVICE_H

#include "audit.h"
#include "net/exchange.h"
#include "rate_limited_report.h"
#include "service_config.h"
#include "transparency_log.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quv_service {

class SigningService {
public:
    /// `configPath` is the file `config` was read from, read again by reload.
    SigningService(ServiceConfig config, std::string configPath);
    ~SigningService();
    SigningService(const SigningService&) = delete;
    SigningService& operator=(const SigningService&) = delete;

    /// Opens the audit log and the transparency log (when configured); false
    /// (with a message) when either cannot be opened.
    bool init(std::string& error);
    /// SIGHUP: reopens the audit log and reads the configuration file again.
    /// A new configuration that fails to load, or that changes what only a
    /// restart can change, is refused with a message (false) and the old one
    /// stays in force; a valid one takes over for every request that starts
    /// after it. From any thread.
    bool reload(std::string& message);
    /// The configuration in force; a request takes one snapshot and keeps it.
    std::shared_ptr<const ServiceConfig> snapshot() const;

    /// Answers one request; its audit line reaches the log before the answer
    /// is returned, and a request whose line cannot be written is refused
    /// (kAuditUnavailable). From any thread.
    Response handle(const Request& req);
    /// The requests answered on the network thread, without a certificate and
    /// without an audit line: health (unhealthy too while `draining`). Null
    /// for every other request.
    std::optional<Response> handleImmediate(const Request& req, bool draining) const;
    /// What health reports: false while audit lines cannot be written, and
    /// while a configured token key cannot be reached (checked every second,
    /// and by every operation on a token key).
    bool healthy() const;
    /// Failed audit writes since start, and lines about unauthenticated
    /// requests left out by the rate limit (for the metrics).
    std::uint64_t auditFailures() const { return audit_ ? audit_->failures() : 0; }
    std::uint64_t auditSuppressed() const { return audit_ ? audit_->suppressed() : 0; }
    /// The transparency log's metrics (empty without a log).
    std::string logMetrics() const { return log_ ? log_->metricsText() : std::string(); }
    /// The transparency log once init() has opened it; null without one.
    const TransparencyLog* transparencyLog() const { return log_.get(); }

private:
    Response handleSign(const Request& req, const ServiceConfig& config);
    Response handlePublicKey(const Request& req, const ServiceConfig& config);
    Response handlePermissions(const Request& req, const ServiceConfig& config);
    Response handleLog(const Request& req, const ServiceConfig& config);
    Response handleUnknown(const Request& req, std::uint32_t status);
    Response handleRefusal(const Request& req);
    /// `res` once `line` is in the audit log; else the refusal that says the
    /// audit is unavailable (nothing of `res` is sent).
    Response answer(Response res, const Request& req, const std::string& line);
    /// The same for a signature with its transparency log entry: both
    /// durable, or the request refused.
    Response answer(Response res, const Request& req, const std::string& line,
                    const std::string& logEntry);
    void reportHsmFailure(const SigningKey& key, const char* operation, const std::string& detail);

    void probeTokens();

    const std::string configPath_;
    std::shared_ptr<const ServiceConfig> config_;  ///< read and replaced with std::atomic_load/store
    std::mutex reloadMutex_;                       ///< one reload at a time
    std::unique_ptr<TransparencyLog> log_;  ///< set when configured; outlives audit_
    std::unique_ptr<AuditLog> audit_;
    RateLimitedReport hsmReports_;

    std::atomic<bool> tokensReachable_{true};
    std::mutex probeMutex_;
    std::condition_variable probeWake_;
    bool probeStopping_ = false;
    std::thread probe_;  ///< runs while the configuration names a token key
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
