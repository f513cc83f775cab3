// Test peers of the signing service on loopback: plain TCP connections from a
// chosen source address (127.0.0.0/8), and TLS connections on them with or
// without a client certificate, speaking raw HTTP/1.1.
#ifndef QUV_SERVICE_TESTS_PEER_H
#define QUV_SERVICE_TESTS_PEER_H

#include "quv/ossl.h"

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>

namespace quv_service_test {

/// A TCP connection to 127.0.0.1:port from `source`; closed at destruction.
class TcpPeer {
public:
    TcpPeer(int port, const std::string& source = "127.0.0.1");
    ~TcpPeer();
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    /// Sends what the socket takes now (never blocks); false once it failed.
    bool sendSome(const std::string& bytes);
    /// True when the service has closed (or reset) the connection within
    /// `within`; bytes it sends meanwhile are dropped.
    bool closedWithin(std::chrono::milliseconds within);

private:
    int fd_ = -1;
};

/// One HTTP answer as read from the wire.
struct HttpAnswer {
    int code = 0;  ///< 0: none (closed or timed out)
    std::string head;
    std::string body;
};

/// How a TlsPeer shakes hands besides its defaults.
struct TlsOptions {
    int version = 0;               ///< TLS1_2_VERSION, TLS1_3_VERSION: only that one; 0: any
    SSL_SESSION* resume = nullptr;  ///< a session to resume (from session())
};

/// TLS on a TcpPeer; a client certificate + key bundle, or none.
class TlsPeer {
public:
    TlsPeer(int port, const std::string& caFile, const std::string& credentials = "",
            const std::string& source = "127.0.0.1", const TlsOptions& options = {});
    ~TlsPeer();
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    bool ready() const { return ready_; }
    TcpPeer& tcp() { return tcp_; }
    /// Writes all of it (blocking, bounded by the socket's time-outs).
    bool send(const std::string& bytes);
    /// Reads one answer (Content-Length framed), waiting at most `within`.
    HttpAnswer read(std::chrono::milliseconds within = std::chrono::seconds(5));
    /// send + read.
    HttpAnswer exchange(const std::string& request);
    /// The connection's session, to resume on another connection (with TLS
    /// 1.3 only after an answer was read: the session comes after the
    /// handshake). Null when there is none.
    quv::ossl::SslSession session() const;
    /// True when the handshake resumed the session it was given.
    bool resumed() const;
    SSL* native() const { return ssl_.get(); }

private:
    TcpPeer tcp_;
    quv::ossl::SslCtx ctx_;
    quv::ossl::Ssl ssl_;
    std::string pending_;
    bool ready_ = false;
};

/// A request with the given head lines (each without CRLF) and body; a
/// Content-Length line is added unless `lines` frame the body themselves.
std::string httpRequest(const std::string& method, const std::string& path,
                        const std::string& lines, const std::string& body = "",
                        bool addLength = true);

/// The "status" number of a JSON answer, or -1.
long long statusOf(const HttpAnswer& answer);

/// Resident and peak resident memory of a process, KiB (from /proc).
struct Memory {
    long residentKiB = -1;
    long peakKiB = -1;
};
Memory memoryOf(int pid);

}  // namespace quv_service_test

#endif  // QUV_SERVICE_TESTS_PEER_H
