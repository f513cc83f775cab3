// What the transport hands to the request handlers and takes back from them:
// one request with the peer's identity, one answer. Nothing here depends on
// how the bytes travel.
#ifndef QUV_SERVICE_NET_EXCHANGE_H
#define QUV_SERVICE_NET_EXCHANGE_H

#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quv_service {

/// The client certificate of a connection, checked against the client CA.
struct PeerIdentity {
    bool valid = false;       ///< a certificate was sent and chains to the client CA
    std::string commonName;   ///< subject CN (UTF-8), if any
    std::string fingerprint;  ///< lower-case hex SHA-256 of the certificate
    /// The certificate and the chain the peer sent (when valid), for checks
    /// that may change while the connection stays open (revocation).
    std::shared_ptr<X509> certificate;
    std::shared_ptr<STACK_OF(X509)> chain;
};

struct Request {
    std::string method;  ///< e.g. "POST"; "-" when the request line could not be read
    std::string path;    ///< the target without its query; "-" when unknown
    std::string query;   ///< what follows the target's '?' (empty without one)
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  ///< empty when the body was not read (see `refusal`)
    PeerIdentity peer;
    std::string remoteAddress;
    /// Non-zero when the transport refused the request itself (the HTTP status
    /// it answers with: 400 malformed, 413 too large, 415 encoded body, 431
    /// too many or too long header lines). The handler only records it.
    int refusal = 0;

    /// The value of header `name` (case-insensitive); null when it is absent
    /// or given more than once.
    const std::string* header(std::string_view name) const;
};

struct Response {
    int httpStatus = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    /// What the metrics count it as: "sign", "public-key", "permissions",
    /// "other"; and the status word ("0x00000000") or "http-NNN".
    std::string operation = "other";
    std::string result;
};

/// HTTP `httpStatus` with the body {"key":"value"}, counted as result
/// "http-NNN": the transport's own answers (busy, an internal failure) and health.
Response httpAnswer(int httpStatus, const char* operation, const char* key, const char* value);

/// HTTP 503 with Retry-After for a request the service did not process (busy,
/// stopping, its audit line cannot be written): nothing of it was done, so a
/// client may send it again, to another instance.
Response notProcessed(Response res);

/// Runs on a signing worker, or on a network thread in the turn of an idle
/// worker (never more at once than there are workers).
using RequestHandler = std::function<Response(const Request&)>;

}  // namespace quv_service

#endif  // QUV_SERVICE_NET_EXCHANGE_H
