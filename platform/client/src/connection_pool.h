// Keep-alive HTTPS connections to the signing service, one small pool per
// client configuration, shared by every thread of the process.
#ifndef QUV_CLIENT_CONNECTION_POOL_H
#define QUV_CLIENT_CONNECTION_POOL_H

#include "client_config.h"
#include "http.h"
#include "no_sigpipe.h"
#include "quv/ossl.h"
#include "watchdog.h"

#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quv_client {

using quv::ossl::X509Ptr;

/// The most a reply may take from its connection beyond its body: the status
/// line and the header fields.
inline constexpr std::size_t kMaxReplyHead = 64u * 1024u;

/// One connection to the service: the service's certificate must chain to the
/// configured CAs and name the configured host (OpenSSL's own matching: a DNS
/// name against the DNS subjectAltNames, an address against the address
/// subjectAltNames of the same length, the CN only for a DNS name when the
/// certificate has no subjectAltName at all; no partial wildcards). A reply
/// takes at most `replyLimit` bytes from the connection.
class ServiceConnection : public httplib::SSLClient {
public:
    ServiceConnection(const ClientSettings& settings, X509* certificate, EVP_PKEY* key,
                      std::size_t replyLimit);
    ~ServiceConnection() override;
    ServiceConnection(const ServiceConnection&) = delete;
    ServiceConnection& operator=(const ServiceConnection&) = delete;

    /// Sends one request (a new connection and its handshake first when
    /// there is none open), with no SIGPIPE raised in the calling thread.
    bool exchange(httplib::Request& request, httplib::Response& response, httplib::Error& error);

    /// Trusts these CAs only and checks the service's name; false when that
    /// could not be set up.
    bool verifyService(const ClientSettings& settings, const std::vector<X509Ptr>& cas);
    /// The socket that the watchdog shuts down.
    WatchedSocket& watched() { return watched_; }

    /// True when the service's certificate was refused in the last handshake
    /// made on the calling thread. Cleared by clearCertificateRefused().
    static bool certificateRefused();
    static void clearCertificateRefused();
    /// Why it was refused: "TLS: the service's certificate does not name
    /// HOST (it names ...)" or "... is not trusted (OpenSSL's reason ...)".
    static std::string certificateRefusal(const ClientSettings& settings);

private:
    bool create_and_connect_socket(Socket& socket, httplib::Error& error) override;
    bool process_socket(const Socket& socket,
                        std::function<bool(httplib::Stream& strm)> callback) override;

    WatchedSocket watched_;
    // SIGPIPE blocked in the calling thread from a new socket's connect until
    // its handshake is done (OpenSSL's own BIO writes the handshake).
    std::optional<NoSigpipe> handshakeGuard_;
    const std::size_t replyLimit_;
    std::size_t gatheredBody_ = 0;  ///< the body held back with the head (exchange)
};

/// The connections of one configuration. A connection is used by one thread at
/// a time: a call leases one (an idle one, or a new one) and gives it back
/// when the exchange went well. At most kMaxIdle stay open.
class ConnectionPool {
public:
    static constexpr std::size_t kMaxIdle = 16;

    ConnectionPool(ClientSettings settings, std::vector<X509Ptr> cas, X509Ptr certificate,
                   quv::ossl::PKey key);

    struct Lease {
        std::unique_ptr<ServiceConnection> connection;  ///< null when none could be made
        bool reused = false;
    };
    Lease lease();
    /// Returns a connection after a successful exchange.
    void giveBack(std::unique_ptr<ServiceConnection> connection);
    /// Closes every idle connection (after one was found closed by the service,
    /// the others most likely are too).
    void dropIdle();
    /// A new connection, never an idle one.
    std::unique_ptr<ServiceConnection> makeConnection() const;
    /// The longest one exchange may take, its retry included: connecting plus
    /// one time-out.
    std::chrono::milliseconds exchangeLimit() const {
        return settings_.connectTimeout + settings_.timeout;
    }
    std::chrono::milliseconds timeout() const { return settings_.timeout; }
    const ClientSettings& settings() const { return settings_; }

private:
    const ClientSettings settings_;
    const std::vector<X509Ptr> cas_;
    const X509Ptr certificate_;
    const quv::ossl::PKey key_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<ServiceConnection>> idle_;
};

/// The pool for one configuration, credentials and pass phrase: created on
/// first use (configuration and credentials validated then), found again on
/// the following calls as long as none of the files changed. Returns a status
/// word; kStatusOk with `out` set.
std::uint32_t poolFor(const char* clientFile1, const char* clientParam, const char* clientFile2,
                      std::shared_ptr<ConnectionPool>& out);

}  // namespace quv_client

#endif  // QUV_CLIENT_CONNECTION_POOL_H
