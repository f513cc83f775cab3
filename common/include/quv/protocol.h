// The signing service's protocol: its endpoints (method, path, operation), the
// header fields and the reply's members. The one table that the Client layer
// and the service both read; an endpoint is one row here and one handler in
// the service.
//
//   POST /v1/sign         Quv-Hex-Id, Quv-Spid, Quv-Key-Id; body = the data
//                         (at least one byte) -> {"status": N, "signature": base64}
//   GET  /v1/public-key   Quv-Hex-Id, Quv-Spid, Quv-Key-Selector (1)
//                         -> {"status": N, "key": base64 PKCS#1 RSAPublicKey DER}
//   GET  /v1/permissions  -> {"status": N, "permissions": text}
//   GET  /v1/health       (no client certificate needed) -> {"health": "healthy"}
//                         with HTTP 200, or "unhealthy" with 503
//   GET  /v1/log/checkpoint                     the transparency log's newest
//   GET  /v1/log/entries?start=A&count=K        checkpoint, entries, proofs
//   GET  /v1/log/proof?index=N | ?sha256=D&spid=S&keyId=K   (text/plain;
//   GET  /v1/log/consistency?old=A&new=B        tlog/README.md)
//
// Every answer of the first three is HTTP 200 with the status word in the body
// and in Quv-Status (quv/service_status.h).
#ifndef QUV_COMMON_PROTOCOL_H
#define QUV_COMMON_PROTOCOL_H

#include <cstddef>
#include <string_view>

namespace quv::protocol {

enum class Operation {
    kSign,
    kPublicKey,
    kPermissions,
    kHealth,
    kLogCheckpoint,
    kLogEntries,
    kLogProof,
    kLogConsistency,
};

struct Endpoint {
    Operation operation;
    const char* method;
    const char* path;
    /// The operation's name in the service's metrics and audit lines.
    const char* name;
};

inline constexpr Endpoint kEndpoints[] = {
    {Operation::kSign, "POST", "/v1/sign", "sign"},
    {Operation::kPublicKey, "GET", "/v1/public-key", "public-key"},
    {Operation::kPermissions, "GET", "/v1/permissions", "permissions"},
    {Operation::kHealth, "GET", "/v1/health", "health"},
    {Operation::kLogCheckpoint, "GET", "/v1/log/checkpoint", "log-checkpoint"},
    {Operation::kLogEntries, "GET", "/v1/log/entries", "log-entries"},
    {Operation::kLogProof, "GET", "/v1/log/proof", "log-proof"},
    {Operation::kLogConsistency, "GET", "/v1/log/consistency", "log-consistency"},
};

/// The row of `operation`.
constexpr const Endpoint& endpoint(Operation operation) {
    for (const Endpoint& e : kEndpoints) {
        if (e.operation == operation) return e;
    }
    return kEndpoints[0];  // not reached: every operation has its row
}

/// The row for `path` whatever the method, or null.
constexpr const Endpoint* byPath(std::string_view path) {
    for (const Endpoint& e : kEndpoints) {
        if (path == e.path) return &e;
    }
    return nullptr;
}

/// The row for `method` and `path`, or null.
constexpr const Endpoint* find(std::string_view method, std::string_view path) {
    const Endpoint* e = byPath(path);
    return e != nullptr && method == e->method ? e : nullptr;
}

/// Request and answer header fields.
namespace header {
inline constexpr char kHexId[] = "Quv-Hex-Id";
inline constexpr char kSpid[] = "Quv-Spid";
inline constexpr char kKeyId[] = "Quv-Key-Id";
inline constexpr char kKeySelector[] = "Quv-Key-Selector";
inline constexpr char kStatus[] = "Quv-Status";  ///< the answer's status word, "0x%08X"
}  // namespace header

/// Members of the answers' JSON objects.
namespace member {
inline constexpr char kStatus[] = "status";
inline constexpr char kSignature[] = "signature";
inline constexpr char kKey[] = "key";
inline constexpr char kPermissions[] = "permissions";
inline constexpr char kHealth[] = "health";
}  // namespace member

/// The only key selector defined: the SPID's published key.
inline constexpr int kPublishedKeySelector = 1;

}  // namespace quv::protocol

#endif  // QUV_COMMON_PROTOCOL_H
