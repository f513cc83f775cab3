// A stand-in for the signing service on a loopback port, written on OpenSSL
// alone so that every test can set exactly how it answers, and stopped at
// once at destruction (no connection is left waiting for its keep-alive).
#ifndef QUV_CLIENT_TESTS_STAND_IN_H
#define QUV_CLIENT_TESTS_STAND_IN_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quv_client_test {

/// How the stand-in answers every request.
struct StandInReply {
    int status = 200;
    std::string body;
    /// Further header lines, each ending in CRLF.
    std::string headers;
    /// Non-zero: declares this Content-Length and sends filler bytes until the
    /// client leaves or the length is reached.
    std::uint64_t declaredLength = 0;
    /// Sends chunks of filler (no length declared) until the client leaves or
    /// `chunkedLimit` bytes went out.
    bool chunked = false;
    std::uint64_t chunkedLimit = 0;
};

class StandIn {
public:
    StandIn(const std::string& certFile, const std::string& keyFile, StandInReply reply);
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    int port() const { return port_; }
    int handshakes() const { return handshakes_.load(); }
    int requests() const { return requests_.load(); }
    std::uint64_t bytesSent() const { return bytesSent_.load(); }
    /// Closes (TLS close notice, then the socket) every connection that waits
    /// for its next request, as a service does when their keep-alive ends;
    /// returns once they are closed.
    void closeIdle();

private:
    void acceptLoop();
    void serve(int socket);

    const StandInReply reply_;
    std::shared_ptr<void> ctx_;  // SSL_CTX
    int listener_ = -1;
    int port_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> handshakes_{0};
    std::atomic<int> requests_{0};
    std::atomic<std::uint64_t> bytesSent_{0};
    std::atomic<unsigned> closeIdleGeneration_{0};
    std::atomic<int> idle_{0};
    std::mutex mutex_;
    std::set<int> open_;  // sockets of live connections
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace quv_client_test

#endif  // QUV_CLIENT_TESTS_STAND_IN_H
