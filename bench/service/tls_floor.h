// The end-to-end floor of a mode-3 signature, built from OpenSSL and sockets
// alone: a TLS server that does only what the signing service cannot skip
// (read the request, sign the SHA-256 digest of its body with RSA-2048, write
// an audit-sized line and fdatasync it, answer), and a TLS client that does
// only what a caller cannot skip (send the request on a kept connection and
// read the answer). The client speaks the service's sign request, so it also
// measures the service without the library and its Client layer.
#ifndef QUV_BENCH_SERVICE_TLS_FLOOR_H
#define QUV_BENCH_SERVICE_TLS_FLOOR_H

#include "quv/ossl.h"

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quv_bench {

using SslCtx = std::unique_ptr<SSL_CTX, quv::ossl::Deleter<SSL_CTX, SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, quv::ossl::Deleter<SSL, SSL_free>>;

/// What the floor server does per request besides the TLS round trip.
enum class FloorWork {
    kSignAndSync,  ///< the floor: digest, RSA-2048 signature, synced audit line
    /// The floor with a transparency log: before the audit line, a log
    /// entry's line appended to a second file (auditPath + ".entries") and
    /// synced, as the service does when its log is on (two files, one after
    /// the other: the audit line names the entry).
    kSignLogAndSync,
    /// kSignLogAndSync with one sync at a time on each file: a thread writes
    /// and syncs its line under that file's lock. Several threads that sync
    /// one shared open file at once can lose a write-back error (Linux tells
    /// it to one of them only, and the others hear that their lines are on
    /// disk); this is the most a server may overlap that still hears of
    /// every failed write. No group commit either.
    kSignLogAndSyncOneSyncer,
    kNone,  ///< nothing: the same answer's size, a fixed signature (one part of the floor)
};

/// The floor server on a free loopback port. Each connection is served by a
/// thread of its own from its handshake to its end, which does all of that
/// connection's work itself: with one client, one thread does everything;
/// with N clients, N such threads run side by side (nothing is handed from
/// one thread to another). Every answer waits for its own line's fdatasync on
/// one shared audit file (O_APPEND): no group commit.
class FloorServer {
public:
    /// `cert` and `key`: the server's PEM certificate and key; `clientCa`: the
    /// CA its clients' certificates must come from; `signingKey`: the RSA PEM
    /// key it signs with; `auditPath`: the file its lines are appended to.
    FloorServer(const std::string& cert, const std::string& key, const std::string& clientCa,
                const std::string& signingKey, const std::string& auditPath,
                FloorWork work = FloorWork::kSignAndSync);
    ~FloorServer();
    FloorServer(const FloorServer&) = delete;
    FloorServer& operator=(const FloorServer&) = delete;

    /// The port it listens on; -1 when it could not start.
    int port() const { return port_; }

private:
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void acceptLoop();
    void serve(Connection& connection);
    /// Digests `body`, signs the digest, appends and syncs the log entry (with
    /// kSignLogAndSync and kSignLogAndSyncOneSyncer) and the audit line.
    bool signAndSync(EVP_PKEY_CTX* signer, const char* body, std::size_t size,
                     std::uint8_t* signature, std::size_t& signatureSize, std::string& line) const;
    /// True when each request also appends and syncs a log entry.
    bool logsEntries() const {
        return work_ == FloorWork::kSignLogAndSync || work_ == FloorWork::kSignLogAndSyncOneSyncer;
    }
    /// Joins the threads of connections that have ended.
    void reap();

    const FloorWork work_;
    SslCtx ctx_;
    quv::ossl::PKey signingKey_;
    const EVP_MD* sha256_ = nullptr;  ///< fetched once
    int auditFd_ = -1;
    int entriesFd_ = -1;  ///< with kSignLogAndSync and kSignLogAndSyncOneSyncer
    mutable std::mutex auditSync_;    ///< with kSignLogAndSyncOneSyncer
    mutable std::mutex entriesSync_;  ///< with kSignLogAndSyncOneSyncer
    int listenFd_ = -1;
    int port_ = -1;
    std::atomic<bool> stopping_{false};
    std::mutex connectionsLock_;
    std::list<Connection> connections_;
    std::thread acceptor_;
};

/// The TLS client side of a mode-3 sign request: a client context with the
/// client's certificate and key (one PEM file) that trusts `ca`.
SslCtx clientContext(const std::string& ca, const std::string& certAndKey);

/// One kept TLS connection to a loopback port, on which the same sign request
/// (POST /v1/sign with the service's headers and `body`) is sent again and
/// again, each time reading the whole answer.
class RawTlsClient {
public:
    RawTlsClient(SSL_CTX* ctx, int port, const std::string& hexId, std::int32_t spid,
                 std::int32_t keyId, const std::vector<std::uint8_t>& body);
    ~RawTlsClient();
    RawTlsClient(const RawTlsClient&) = delete;
    RawTlsClient& operator=(const RawTlsClient&) = delete;

    /// True when the connection and its handshake succeeded.
    bool connected() const { return ssl_ != nullptr; }

    /// Sends the request and reads the answer; true when it was HTTP 200 with
    /// a signature in its body.
    bool sign();

    /// GET `target` (a path and query) on the same connection; true when the
    /// answer was HTTP 200.
    bool get(const std::string& target);

private:
    int fd_ = -1;
    Ssl ssl_;
    std::string request_;
    std::string answer_;  ///< kept between calls: its capacity is reused
};

}  // namespace quv_bench

#endif  // QUV_BENCH_SERVICE_TLS_FLOOR_H
