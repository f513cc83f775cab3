/*
 * Runs a TLS server on a loopback port that gives every request the same configured reply. The
 * constructor binds the port and starts one acceptor thread; acceptLoop records each new socket in
 * open_ and gives it a thread in serve, which handles requests until the connection ends. Counters
 * and stop signals are atomics, so a test can read or set them while threads run, and mutex_
 * guards open_. The destructor relies on a fixed order: raise the flag, wake and join the
 * acceptor, wake the connections, then join their threads.
 */
#include "stand_in.h"

#include "quv/ossl.h"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace quv_client_test {

namespace {

// The stand-in's threads write to sockets that the client may have closed:
// the SIGPIPE that raises stays blocked in them, so the test process (which
// keeps SIGPIPE's default disposition, as a host does) is not hit by it.
void blockSigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask belongs to the calling thread, which is why acceptLoop and serve each call this
    // when they start.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

bool writeAll(SSL* ssl, const char* data, std::size_t size) {
    while (size > 0) {
        // SSL_write takes an int length, so large data goes out in pieces of at most 65536 bytes.
        const int n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 16)));
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::uint64_t contentLength(const std::string& head) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The leading CRLF ties the match to the start of a header line. The pattern is 17 characters
    // long, so parsing starts right after the colon and strtoull skips the space: "Content-Length:
    // 12" gives 12. Without the header the body counts as empty.
    const std::size_t at = lower.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

}  // namespace

StandIn::StandIn(const std::string& certFile, const std::string& keyFile, StandInReply reply)
    : reply_(std::move(reply)) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // Ownership passes to the member before the checks, so a throw below still releases the
    // context.
    ctx_ = quv::ossl::SslCtx(ctx);
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("stand-in: cannot load " + certFile);
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the system pick a free one; getsockname then writes the chosen
    // port into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // A constructor that throws gets no destructor call, so the socket has to be closed here.
        if (listener_ >= 0) ::close(listener_);
        throw std::runtime_error("stand-in: cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because the thread reads listener_ and ctx_ without a lock.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

StandIn::~StandIn() {
    // Set before the shutdown, so that the acceptor finds the flag raised when its accept4 call
    // fails.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // Once the acceptor has ended, nothing adds to open_ or threads_ any more.
    acceptor_.join();
    {
        // The shutdown wakes threads blocked in a read or write, while closing stays with serve.
        // The lock must be released before the joins, since serve takes it to finish.
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const int socket : open_) ::shutdown(socket, SHUT_RDWR);
    }
    for (std::thread& thread : threads_) thread.join();
    ::close(listener_);
}

void StandIn::closeIdle() {
    // Connections compare this number with the one they saw after their handshake, so those
    // established later are not affected.
    ++closeIdleGeneration_;
    // Waits for idle_ to reach 0, for about one second at most (500 sleeps of 2 ms).
    for (int i = 0; i < 500 && idle_.load() > 0; ++i) usleep(2000);
}

void StandIn::acceptLoop() {
    blockSigpipe();
    while (!stopping_) {
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            // EINVAL is what accept4 reports once the listener has been shut down; after other
            // errors the loop tries again.
            if (stopping_ || errno == EINVAL) return;
            continue;
        }
        // The socket is recorded before its thread starts, so the erase at the end of serve finds
        // it. Finished threads stay in threads_ until the destructor joins them.
        const std::lock_guard<std::mutex> lock(mutex_);
        open_.insert(socket);
        threads_.emplace_back([this, socket] { serve(socket); });
    }
}

void StandIn::serve(int socket) {
    blockSigpipe();
    const quv::ossl::Ssl owner(SSL_new(static_cast<SSL_CTX*>(ctx_.get())));
    SSL* ssl = owner.get();
    bool graceful = false;
    if (ssl != nullptr && SSL_set_fd(ssl, socket) == 1 && SSL_accept(ssl) == 1) {
        ++handshakes_;
        const unsigned generation = closeIdleGeneration_.load();
        std::string buffer;
        char chunk[16384];
        // Reads into the buffer until `done`; false when the connection ended first.
        const auto readUntil = [&](const auto& done) {
            while (!done()) {
                const int n = SSL_read(ssl, chunk, sizeof chunk);
                if (n <= 0) return false;
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            return true;
        };
        for (bool open = true; open && !stopping_;) {
            // Waits for a request, or for being told to close an idle connection.
            ++idle_;
            // Bytes that TLS has already decrypted, or a request already in the buffer, would not
            // show up in poll, so both are checked first.
            bool readable = SSL_pending(ssl) > 0 || buffer.find("\r\n\r\n") != std::string::npos;
            while (!readable && !stopping_ && closeIdleGeneration_.load() == generation) {
                // Polling in steps of 10 ms lets the loop notice stopping_ or a new generation
                // soon, even when the client sends nothing.
                pollfd p{socket, POLLIN, 0};
                readable = ::poll(&p, 1, 10) > 0;
            }
            --idle_;
            if (!readable) {
                // Leaving this wait without data means closeIdle or the destructor; only the
                // former gets a TLS close notice.
                graceful = !stopping_;
                break;
            }
            std::size_t end = std::string::npos;
            open = readUntil([&] { return (end = buffer.find("\r\n\r\n")) != std::string::npos; });
            if (!open) break;
            // Only the header part is searched, so similar text in a body cannot be taken for the
            // length.
            const std::uint64_t bodyLength = contentLength(buffer.substr(0, end + 2));
            open = readUntil([&] { return buffer.size() >= end + 4 + bodyLength; });
            if (!open) break;
            // Removes exactly one request and keeps any bytes of the next. With end at 40 and a
            // 12-byte body, 56 bytes go.
            buffer.erase(0, end + 4 + bodyLength);
            ++requests_;

            std::string head = "HTTP/1.1 " + std::to_string(reply_.status) +
                               " Reply\r\nContent-Type: application/json\r\n" + reply_.headers;
            std::memset(chunk, ' ', sizeof chunk);
            if (reply_.chunked) {
                head += "Transfer-Encoding: chunked\r\n\r\n";
                open = writeAll(ssl, head.data(), head.size());
                // Chunk sizes are hexadecimal: 4000 is 16384, and must stay equal to sizeof chunk.
                const std::string size = "4000\r\n";
                for (std::uint64_t sent = 0; open && !stopping_ && sent < reply_.chunkedLimit;
                     sent += sizeof chunk) {
                    open = writeAll(ssl, size.data(), size.size()) &&
                           writeAll(ssl, chunk, sizeof chunk) && writeAll(ssl, "\r\n", 2);
                    if (open) bytesSent_ += sizeof chunk;
                }
                open = false;
            } else if (reply_.declaredLength > 0) {
                head += "Content-Length: " + std::to_string(reply_.declaredLength) + "\r\n\r\n";
                open = writeAll(ssl, head.data(), head.size());
                for (std::uint64_t sent = 0; open && !stopping_ && sent < reply_.declaredLength;
                     sent += sizeof chunk) {
                    open = writeAll(ssl, chunk, sizeof chunk);
                    if (open) bytesSent_ += sizeof chunk;
                }
                open = false;
            } else {
                head += "Content-Length: " + std::to_string(reply_.body.size()) + "\r\n\r\n" +
                        reply_.body;
                open = writeAll(ssl, head.data(), head.size());
            }
        }
    }
    if (ssl != nullptr && graceful) SSL_shutdown(ssl);
    // Erasing and closing under one lock keeps the destructor from shutting down a descriptor
    // number that was closed and already reused.
    const std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(socket);
    ::close(socket);
}

}  // namespace quv_client_test
