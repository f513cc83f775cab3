/*
 * Serves RSA signatures over mutually authenticated TLS on loopback and sends requests to such a
 * server from a client that keeps one connection. The server's constructor starts an accept
 * thread, which gives each connection a thread that loops over reading a message, signing and
 * syncing, and answering. Both sides frame messages with the same reader, whose buffer carries
 * early bytes of the next message over. Connection threads share the log descriptors and the
 * connection list; a connection's descriptor is closed under the list's lock. A finished thread
 * marks itself done and is joined at a later accept or by the destructor.
 */
#include "tls_floor.h"

#include "quv/base64.h"
#include "quv/hex.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace quv_bench {

namespace {

constexpr char kHeadEnd[] = "\r\n\r\n";
constexpr std::size_t kAuditLineSize = 300;
constexpr std::size_t kLogEntrySize = 200;

// Without this, Nagle's algorithm may hold a small write back until earlier data is acknowledged,
// which would add waiting to the measured round trip. The result is ignored because the connection
// works either way.
void noDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The value of the Content-Length header in `head` (the request or status
// line and the headers); -1 when it has none that reads as a number.
long contentLength(const std::string& head, std::size_t headSize) {
    // Lower case, because the loop lowers each header byte before comparing. The leading line
    // break ties a match to the start of a header line, so "X-Content-Length:" does not match.
    static const char kName[] = "\r\ncontent-length:";
    const std::size_t nameSize = sizeof kName - 1;
    for (std::size_t at = 0; at + nameSize <= headSize; ++at) {
        std::size_t i = 0;
        while (i < nameSize &&
               std::tolower(static_cast<unsigned char>(head[at + i])) == kName[i]) {
            ++i;
        }
        if (i < nameSize) continue;
        std::size_t p = at + nameSize;
        while (p < headSize && head[p] == ' ') ++p;
        long value = 0;
        bool digits = false;
        while (p < headSize && std::isdigit(static_cast<unsigned char>(head[p]))) {
            value = value * 10 + (head[p++] - '0');
            digits = true;
            // Checked after each digit, so value cannot overflow even a 32-bit long: 16777216
            // passes, 16777217 gives -1.
            if (value > (1L << 24)) return -1;
        }
        // The flag tells a length of 0, which is valid, from a header with no digits.
        return digits ? value : -1;
    }
    return -1;
}

// Reads one HTTP message (head and a Content-Length body) from `ssl` into
// `buffer`, which may already hold its start; afterwards `buffer` holds the
// message and, beyond `size`, whatever of the next one came with it.
bool readMessage(SSL* ssl, std::string& buffer, std::size_t& headSize, std::size_t& size) {
    char chunk[16384];
    std::size_t end = std::string::npos;
    long body = -1;
    for (;;) {
        // The buffer is looked at before the first read, so a message that arrived whole with the
        // previous one is returned without blocking in SSL_read. Once the head is found, later
        // rounds only compare sizes.
        if (end == std::string::npos) {
            end = buffer.find(kHeadEnd);
            if (end != std::string::npos) {
                headSize = end + sizeof kHeadEnd - 1;
                body = contentLength(buffer, end);
                // A head without a usable length is a failure, not an empty body, since the end of
                // the message would be unknown.
                if (body < 0) return false;
            }
        }
        if (end != std::string::npos &&
            buffer.size() >= headSize + static_cast<std::size_t>(body)) {
            // With a head of 100 bytes and a length of 32, size is 132; if the buffer holds 150
            // bytes, the last 18 belong to the next message.
            size = headSize + static_cast<std::size_t>(body);
            return true;
        }
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        // An orderly close and an error both end here; callers treat them alike.
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

bool writeAll(SSL* ssl, const std::string& text) {
    return SSL_write(ssl, text.data(), static_cast<int>(text.size())) ==
           static_cast<int>(text.size());
}

// A loopback listening socket on a free port; its port in `port`.
int listenOnLoopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The port stays zero, which asks the kernel for a free one; getsockname then writes the
    // chosen port back into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 256) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// A file that cannot be opened or parsed gives an empty key, which the constructor checks for.
quv::ossl::PKey readPrivateKey(const std::string& path) {
    const quv::ossl::File file(std::fopen(path.c_str(), "r"));
    return quv::ossl::PKey(file ? PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr)
                                : nullptr);
}

// One line to the end of a file and on disk before this returns.
bool writeAndSync(int fd, const std::string& line) {
    // One write call per line: with O_APPEND each goes to the current end of the file, so threads
    // need no shared offset. A short write counts as a failure and skips the sync.
    return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
           ::fdatasync(fd) == 0;
}

}  // namespace

// Each failing step returns early and leaves port_ at -1; the destructor closes whatever was
// opened by then. The accept thread starts last, after the fields it and the connection threads
// read are set.
FloorServer::FloorServer(const std::string& cert, const std::string& key,
                         const std::string& clientCa, const std::string& signingKey,
                         const std::string& auditPath, FloorWork work)
    : work_(work),
      ctx_(SSL_CTX_new(TLS_server_method())),
      signingKey_(readPrivateKey(signingKey)) {
    // Fetched once per process and kept for its whole life, so every server shares it and none
    // frees it.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    sha256_ = sha256;
    const bool ready =
        ctx_ && signingKey_ && sha256_ != nullptr &&
        SSL_CTX_use_certificate_chain_file(ctx_.get(), cert.c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM) == 1 &&
        SSL_CTX_load_verify_locations(ctx_.get(), clientCa.c_str(), nullptr) == 1;
    if (!ready) {
        ERR_clear_error();
        return;
    }
    // On a server, SSL_VERIFY_PEER alone would still let in a client that sends no certificate;
    // the second flag makes that handshake fail.
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    auditFd_ = ::open(auditPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (auditFd_ < 0) return;
    if (logsEntries()) {
        entriesFd_ = ::open((auditPath + ".entries").c_str(),
                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (entriesFd_ < 0) return;
    }
    int port = -1;
    listenFd_ = listenOnLoopback(port);
    if (listenFd_ < 0) return;
    port_ = port;
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// The acceptor is joined first, so the list can no longer grow when the connections are shut down.
// The shared files are closed last, after the threads that write to them have ended.
FloorServer::~FloorServer() {
    stopping_ = true;
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);  // wakes the accept
    if (acceptor_.joinable()) acceptor_.join();
    {
        const std::lock_guard<std::mutex> lock(connectionsLock_);
        for (Connection& c : connections_) ::shutdown(c.fd, SHUT_RDWR);  // wakes a read
    }
    // Joined without the lock: a thread that is ending takes it to close its descriptor, so
    // holding it here would deadlock.
    for (Connection& c : connections_) {
        if (c.thread.joinable()) c.thread.join();
    }
    if (listenFd_ >= 0) ::close(listenFd_);
    if (auditFd_ >= 0) ::close(auditFd_);
    if (entriesFd_ >= 0) ::close(entriesFd_);
}

void FloorServer::acceptLoop() {
    // A write to a client that is gone (one that failed mid-request) gives
    // EPIPE in the server's threads, which inherit this mask, instead of a
    // SIGPIPE that would end the whole program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stopping_) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Other failures end the loop, including the one caused by the destructor's shutdown
            // of the listening socket.
            return;
        }
        noDelay(fd);
        // Must come before the lock below, since reap takes the same non-recursive mutex.
        reap();
        const std::lock_guard<std::mutex> lock(connectionsLock_);
        // A std::list keeps its elements in place while others are added or erased, so the thread
        // can hold a reference to its own element.
        Connection& c = connections_.emplace_back();
        c.fd = fd;
        c.thread = std::thread([this, &c] { serve(c); });
    }
}

void FloorServer::reap() {
    const std::lock_guard<std::mutex> lock(connectionsLock_);
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (!it->done) {
            ++it;
            continue;
        }
        // Joining is short, because done is set in the thread's last statement. It must precede
        // the erase: destroying a joinable std::thread ends the program.
        it->thread.join();
        it = connections_.erase(it);
    }
}

// On entry signatureSize is the room in signature, on return the length written. The signer must
// already be initialised for signing with its padding and digest set; line is scratch space whose
// capacity the caller keeps between requests.
bool FloorServer::signAndSync(EVP_PKEY_CTX* signer, const char* body, std::size_t size,
                              std::uint8_t* signature, std::size_t& signatureSize,
                              std::string& line) const {
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned digestSize = 0;
    if (EVP_Digest(body, size, digest, &digestSize, sha256_, nullptr) != 1 ||
        EVP_PKEY_sign(signer, signature, &signatureSize, digest, digestSize) != 1) {
        return false;
    }
    const bool oneSyncer = work_ == FloorWork::kSignLogAndSyncOneSyncer;
    // The log entry: what was signed and by which key, in a line of the size
    // of the service's log entries, synced first.
    if (logsEntries()) {
        line.assign("sign sha256=");
        line += quv::hex::encode(digest, digestSize);
        line += " key=bench";
        // The text is 12 + 64 + 10 = 86 characters; spaces fill it to 199 and the newline makes
        // 200.
        line.resize(kLogEntrySize - 1, ' ');
        line += '\n';
        // Locked only in the one-syncer mode, and released at the end of this block, before the
        // audit lock is taken. The two locks are never held together, so one thread can sync an
        // entry while another syncs an audit line.
        std::unique_lock<std::mutex> syncing(entriesSync_, std::defer_lock);
        if (oneSyncer) syncing.lock();
        if (!writeAndSync(entriesFd_, line)) return false;
    }
    // The audit line: when, what was signed, the result; padded to the size
    // of the service's lines, synced before the answer.
    char head[96];
    std::snprintf(head, sizeof head, "time=%lld request=sign size=%zu sha256=",
                  static_cast<long long>(std::time(nullptr)), size);
    line.assign(head);
    line += quv::hex::encode(digest, digestSize);
    line += " result=0x00000000";
    line.resize(kAuditLineSize - 1, ' ');
    line += '\n';
    std::unique_lock<std::mutex> syncing(auditSync_, std::defer_lock);
    if (oneSyncer) syncing.lock();
    return writeAndSync(auditFd_, line);
}

void FloorServer::serve(Connection& connection) {
    // The connection's own key object and signing context, set up once: per
    // request only the digest, the RSA operation and the line remain.
    const quv::ossl::PKey key(EVP_PKEY_dup(signingKey_.get()));
    const quv::ossl::PKeyCtx signer(key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr);
    const Ssl ssl(SSL_new(ctx_.get()));
    // The handshake runs on the connection's own thread, so a slow client does not hold up the
    // accept loop.
    bool ok = signer && ssl && EVP_PKEY_sign_init(signer.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(signer.get(), RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(signer.get(), sha256_) == 1 &&
              SSL_set_fd(ssl.get(), connection.fd) == 1 && SSL_accept(ssl.get()) == 1;
    std::string buffer;
    std::string answer;
    std::string line;
    std::uint8_t signature[512] = {};  // with FloorWork::kNone, 256 zero bytes
    while (ok) {
        std::size_t headSize = 0;
        std::size_t size = 0;
        if (!readMessage(ssl.get(), buffer, headSize, size)) break;
        // 256 bytes is the length of an RSA-2048 signature, so the answer without work has the
        // same size; otherwise this is the buffer's capacity, to be replaced by the real length.
        std::size_t signatureSize = work_ == FloorWork::kNone ? 256 : sizeof signature;
        if (work_ != FloorWork::kNone) {
            ok = signAndSync(signer.get(), buffer.data() + headSize, size - headSize, signature,
                             signatureSize, line);
            // No answer is sent when signing or syncing fails; the client sees the connection
            // close instead.
            if (!ok) break;
        }
        const std::string body =
            "{\"signature\":\"" + quv::base64::encode(signature, signatureSize) + "\",\"status\":0}";
        answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body;
        ok = writeAll(ssl.get(), answer);
        // Erased only now, because the signed body was read straight from this buffer. Bytes of a
        // following request move to the front for the next readMessage.
        buffer.erase(0, size);
    }
    // The client ends every connection: no close_notify back to a peer that
    // may be gone.
    ERR_clear_error();
    {
        // Closing and resetting under the lock keeps the destructor from shutting down a
        // descriptor number that has since been reused for something else. SSL_set_fd does not
        // take ownership, so the close is needed here.
        const std::lock_guard<std::mutex> lock(connectionsLock_);
        ::close(connection.fd);
        connection.fd = -1;
    }
    // The connection must not be touched after this, as reap may go on to join the thread and
    // erase the element.
    connection.done = true;
}

// Returns null when any file fails to load. The certificate goes in before the key, so loading the
// key also checks that the two belong together.
SslCtx clientContext(const std::string& ca, const std::string& certAndKey) {
    SslCtx ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx.get(), certAndKey.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), certAndKey.c_str(), SSL_FILETYPE_PEM) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return ctx;
}

// The request is built once, so each sign() sends identical bytes without formatting cost. A
// failure leaves ssl_ empty, which connected() reports, and the destructor still closes the
// socket.
RawTlsClient::RawTlsClient(SSL_CTX* ctx, int port, const std::string& hexId, std::int32_t spid,
                           std::int32_t keyId, const std::vector<std::uint8_t>& body) {
    request_ = "POST /v1/sign HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nQuv-Hex-Id: " + hexId + "\r\nQuv-Spid: " + std::to_string(spid) +
               "\r\nQuv-Key-Id: " + std::to_string(keyId) +
               "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n";
    request_.append(body.begin(), body.end());

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ctx == nullptr || fd_ < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return;
    noDelay(fd_);
    Ssl ssl(SSL_new(ctx));
    if (ssl && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1") == 1 &&
        SSL_set_fd(ssl.get(), fd_) == 1 && SSL_connect(ssl.get()) == 1) {
        ssl_ = std::move(ssl);
    }
    ERR_clear_error();
}

RawTlsClient::~RawTlsClient() {
    // A close_notify, unless the peer has closed already (a write would then
    // raise SIGPIPE).
    pollfd p{fd_, POLLRDHUP, 0};
    // A zero timeout makes this a pure check: 0 means that no hang-up or error is pending, so the
    // notice can be sent.
    if (ssl_ && ::poll(&p, 1, 0) == 0) SSL_shutdown(ssl_.get());
    ssl_.reset();
    ERR_clear_error();
    if (fd_ >= 0) ::close(fd_);
}

bool RawTlsClient::sign() {
    if (!ssl_ || !writeAll(ssl_.get(), request_)) return false;
    // Requests go out one at a time, each answer read whole before the next, so nothing left in
    // the buffer is needed.
    answer_.clear();
    std::size_t headSize = 0;
    std::size_t size = 0;
    return readMessage(ssl_.get(), answer_, headSize, size) &&
           answer_.compare(0, 13, "HTTP/1.1 200 ") == 0 &&
           answer_.find("\"signature\":\"", headSize) != std::string::npos;
}

// The answer needs a Content-Length, as for sign(), or readMessage fails.
bool RawTlsClient::get(const std::string& target) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (!ssl_ || !writeAll(ssl_.get(), request)) return false;
    answer_.clear();
    std::size_t headSize = 0;
    std::size_t size = 0;
    return readMessage(ssl_.get(), answer_, headSize, size) &&
           answer_.compare(0, 13, "HTTP/1.1 200 ") == 0;
}

}  // namespace quv_bench
