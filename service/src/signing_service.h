// The signing service: HTTPS with client certificates, three requests.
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

#include "audit.h"
#include "service_config.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace quv_service {

class SigningService {
public:
    /// `configPath` is the file `config` came from; reload() reads it again.
    SigningService(ServiceConfig config, std::string configPath);
    ~SigningService();
    SigningService(const SigningService&) = delete;
    SigningService& operator=(const SigningService&) = delete;

    /// False (with a message) when the TLS identity or the audit log cannot
    /// be set up.
    bool init(std::string& error);
    /// Binds to host:port (port 0: any free port); the bound port, or -1.
    int bind(const std::string& host, int port);
    /// Serves until stop(). False when serving could not start.
    bool run();
    void stop();

    /// False while the audit log cannot be written (requests are refused then).
    bool healthy() const;
    /// Failed audit writes since start, and lines about unauthenticated
    /// requests left out by the rate limit (for the metrics).
    std::uint64_t auditFailures() const { return audit_ ? audit_->failures() : 0; }
    std::uint64_t auditSuppressed() const { return audit_ ? audit_->suppressed() : 0; }
    /// SIGHUP: reopens the audit log and reads the configuration file again.
    /// A new configuration that fails to load, or that changes what only a
    /// restart can change, is refused with a message (false) and the old one
    /// stays in force; a valid one takes over for every request that starts
    /// after it.
    bool reload(std::string& message);

private:
    /// The configuration in force; a request takes one snapshot and keeps it.
    std::shared_ptr<const ServiceConfig> snapshot() const;
    /// Writes a request's line; false when it could not be written, and then
    /// the request must be refused.
    bool auditRequest(const std::string& line, bool authenticated);
    void answer(httplib::Response& res, bool authenticated, const std::string& line,
                std::uint32_t status, nlohmann::json body);

    void handleSign(const httplib::Request& req, httplib::Response& res);
    void handlePublicKey(const httplib::Request& req, httplib::Response& res);
    void handlePermissions(const httplib::Request& req, httplib::Response& res);

    const std::string configPath_;
    std::shared_ptr<const ServiceConfig> config_;  ///< read and replaced with std::atomic_load/store
    std::mutex reloadMutex_;                       ///< one reload at a time
    std::unique_ptr<AuditLog> audit_;
    std::unique_ptr<httplib::SSLServer> server_;
};

/// The permissions text of a client: JSON written with apostrophes for its
/// quotes, so that turning every apostrophe into a double quote gives JSON back.
std::string apostropheJson(const std::string& json);

}  // namespace quv_service

#endif  // QUV_SERVICE_SIGNING_SERVICE_H
