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

#include "service_config.h"

#include <httplib.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace quv_service {

class SigningService {
public:
    explicit SigningService(ServiceConfig config);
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

private:
    void handleSign(const httplib::Request& req, httplib::Response& res);
    void handlePublicKey(const httplib::Request& req, httplib::Response& res);
    void handlePermissions(const httplib::Request& req, httplib::Response& res);
    void audit(const std::string& line);

    const ServiceConfig config_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::mutex auditMutex_;
    std::FILE* auditFile_ = nullptr;  ///< owned unless it is stderr
};

/// The permissions text of a client: JSON written with apostrophes for its
/// quotes, so that turning every apostrophe into a double quote gives JSON back.
std::string apostropheJson(const std::string& json);

}  // namespace quv_service

#endif  // QUV_SERVICE_SIGNING_SERVICE_H
