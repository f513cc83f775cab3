/*
 * Opens loopback TCP connections, runs a blocking TLS client over them and exchanges raw HTTP/1.1
 * messages, so that tests can drive a server byte by byte. Set-up failures are not thrown: a
 * failed socket leaves fd_ at -1 and a failed handshake leaves ready_ false, after which sending
 * fails and reading gives an empty answer. Bytes received beyond one answer wait in pending_ for
 * the next read. Free functions build requests, pick the status out of a JSON body and read a
 * process's memory use.
 */
#include "peer.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace quv_service_test {

TcpPeer::TcpPeer(int port, const std::string& source) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Five seconds for each blocking call on the socket, which also bounds the TLS handshake,
    // reads and writes made through it.
    timeval timeout{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Binding first fixes the source address; port 0 in `from` lets the kernel pick a free one.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd_);
        // Keeps the destructor from closing a descriptor number that may be in use again.
        fd_ = -1;
    }
}

TcpPeer::~TcpPeer() {
    if (fd_ >= 0) ::close(fd_);
}

bool TcpPeer::sendSome(const std::string& bytes) {
    if (fd_ < 0) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. A partial send and a full buffer both count as success.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
}

bool TcpPeer::closedWithin(std::chrono::milliseconds within) {
    if (fd_ < 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + within;
    char scratch[16384];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        // Clamped at 0 because poll() takes a negative time-out as waiting for ever.
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready <= 0) return false;
        const ssize_t n = ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n == 0) return true;
        // Errors such as a reset count as closed; would-block and interruption only lead to
        // another round.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    }
}

TlsPeer::TlsPeer(int port, const std::string& caFile, const std::string& credentials,
                 const std::string& source, const TlsOptions& options)
    : tcp_(port, source), ctx_(SSL_CTX_new(TLS_client_method())) {
    if (!tcp_.connected() || !ctx_) return;
    if (options.version != 0 && (SSL_CTX_set_min_proto_version(ctx_.get(), options.version) != 1 ||
                                 SSL_CTX_set_max_proto_version(ctx_.get(), options.version) != 1)) {
        return;
    }
    SSL_CTX_load_verify_locations(ctx_.get(), caFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    if (!credentials.empty() &&
        (SSL_CTX_use_certificate_chain_file(ctx_.get(), credentials.c_str()) != 1 ||
         SSL_CTX_use_PrivateKey_file(ctx_.get(), credentials.c_str(), SSL_FILETYPE_PEM) != 1)) {
        return;
    }
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) return;
    SSL_set_fd(ssl_.get(), tcp_.fd());
    // Has to precede SSL_connect, since the session is offered in the client's first message.
    if (options.resume != nullptr && SSL_set_session(ssl_.get(), options.resume) != 1) return;
    // With TLS 1.3 this can succeed before the server has judged the client certificate; a
    // rejection then shows at a later read.
    ready_ = SSL_connect(ssl_.get()) == 1;
}

quv::ossl::SslSession TlsPeer::session() const {
    return quv::ossl::SslSession(ssl_ ? SSL_get1_session(ssl_.get()) : nullptr);
}

bool TlsPeer::resumed() const { return ready_ && SSL_session_reused(ssl_.get()) == 1; }

// A client that ends its connection with a close_notify, as an orderly one
// does: its session stays resumable on its side.
TlsPeer::~TlsPeer() {
    // Runs while tcp_ is still open, as members are destroyed after this body.
    if (ready_) SSL_shutdown(ssl_.get());
}

bool TlsPeer::send(const std::string& bytes) {
    if (!ready_) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t written = 0;
        if (SSL_write_ex(ssl_.get(), bytes.data() + done, bytes.size() - done, &written) != 1) {
            return false;
        }
        done += written;
    }
    return true;
}

HttpAnswer TlsPeer::read(std::chrono::milliseconds within) {
    HttpAnswer answer;
    if (!ready_) return answer;
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::string& data = pending_;
    for (;;) {
        // Looks at the buffered bytes before reading, so an answer that is already complete needs
        // no socket read.
        const std::size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
            const std::string head = data.substr(0, end + 4);
            std::size_t length = 0;
            std::istringstream lines(head);
            std::string line;
            while (std::getline(lines, line)) {
                // The name with its colon is 15 characters: "Content-Length: 42" leaves " 42", and
                // stoul skips the space and stops at the CR. Without such a line the body is taken
                // as empty.
                if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
                    length = std::stoul(line.substr(15));
                }
            }
            if (data.size() >= end + 4 + length) {
                answer.head = head;
                answer.body = data.substr(end + 4, length);
                answer.code = std::atoi(head.c_str() + head.find(' ') + 1);
                data.erase(0, end + 4 + length);
                return answer;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) return answer;
        char chunk[16384];
        std::size_t got = 0;
        if (SSL_read_ex(ssl_.get(), chunk, sizeof chunk, &got) != 1) return answer;
        data.append(chunk, got);
    }
}

HttpAnswer TlsPeer::exchange(const std::string& request) {
    if (!send(request)) return {};
    return read();
}

std::string httpRequest(const std::string& method, const std::string& path,
                        const std::string& lines, const std::string& body, bool addLength) {
    std::string out = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    std::istringstream in(lines);
    std::string line;
    while (std::getline(in, line)) {
        // An empty line would end the head early, so it is dropped.
        if (!line.empty()) out += line + "\r\n";
    }
    if (addLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "\r\n" + body;
}

long long statusOf(const HttpAnswer& answer) {
    // With exceptions off, malformed JSON gives a discarded value, which is no object and so
    // yields -1.
    const nlohmann::json doc = nlohmann::json::parse(answer.body, nullptr, false);
    if (!doc.is_object() || !doc.contains("status") || !doc["status"].is_number_integer()) return -1;
    return doc["status"].get<long long>();
}

Memory memoryOf(int pid) {
    Memory memory;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    // Goes word by word: after "VmRSS:" the number is taken, and the unit is read as a key that
    // matches nothing. If the file cannot be opened, both values stay -1.
    while (in >> key) {
        if (key == "VmRSS:") in >> memory.residentKiB;
        if (key == "VmHWM:") in >> memory.peakKiB;
    }
    return memory;
}

}  // namespace quv_service_test
