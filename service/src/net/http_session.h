// One client connection, driven on one network thread: the TLS handshake (for a
// TLS stream), then requests one after the other, each read within its
// deadlines, judged by the request policy, answered at once by the immediate
// handler or handed to a signing worker, and written back. The same template
// serves a plain TCP stream (no handshake, no client certificate) and a TLS one.
#ifndef QUV_SERVICE_NET_HTTP_SESSION_H
#define QUV_SERVICE_NET_HTTP_SESSION_H

#include "net/request_policy.h"
#include "net/server_context.h"
#include "quv/protocol.h"
#include "net/tls.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quv_service {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using PlainStream = boost::beast::tcp_stream;

namespace stream_kind {

// What differs between the two kinds of stream.
template <typename Handler>
void handshake(PlainStream& stream, Handler&& handler) {
    boost::asio::post(stream.get_executor(), [h = std::forward<Handler>(handler)]() mutable {
        h(boost::beast::error_code{});
    });
}
template <typename Handler>
void handshake(TlsStream& stream, Handler&& handler) {
    stream.async_handshake(boost::asio::ssl::stream_base::server, std::forward<Handler>(handler));
}

inline PeerIdentity peerOf(PlainStream&) { return PeerIdentity{}; }
inline PeerIdentity peerOf(TlsStream& stream) { return identifyPeer(stream.native_handle()); }

inline void atEnd(PlainStream&) {}
// OpenSSL drops a TLS session from the server's cache when its connection is
// freed without a close_notify having been sent, and this service ends its
// connections at the TCP level (after an answer, at the idle deadline, when
// the peer goes). Since TLS 1.1 such an end need not cost the session (RFC
// 5246, 7.2.1): marked as shut down, a session that was established stays
// resumable. A fatal alert has already removed its session.
inline void atEnd(TlsStream& stream) {
    SSL* ssl = stream.native_handle();
    if (ssl != nullptr && SSL_is_init_finished(ssl) == 1) {
        SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_SENT_SHUTDOWN);
    }
}

}  // namespace stream_kind

template <typename Stream>
class HttpSession : public ConnectionRegistry::Member,
                    public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    using Clock = ConnectionRegistry::Clock;

    /// `streamArgs` make the stream (the accepted socket, and the TLS context
    /// for a TLS stream).
    template <typename... StreamArgs>
    HttpSession(ServerContext& context, std::string address, StreamArgs&&... streamArgs)
        : context_(context),
          stream_(std::forward<StreamArgs>(streamArgs)...),
          address_(std::move(address)) {}

    ~HttpSession() override {
        stream_kind::atEnd(stream_);
        if (registered_) context_.registry.remove(entry_);
    }

    /// Counts the session in the registry and starts it.
    void start() {
        entry_ = context_.registry.add(this->weak_from_this(), address_);
        registered_ = true;
        boost::asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
            self->handshake();
        });
    }

    Phase phase() const override { return phase_.load(); }
    Clock::time_point idleSince() const override {
        return Clock::time_point(Clock::duration(idleSince_.load()));
    }

    void evict() override {
        boost::asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
            if (self->phase_ != Phase::kIdle) return;
            self->context_.metrics.countClose(CloseReason::kEvictedIdle);
            self->close();
        });
    }

    void stop(bool force) override {
        boost::asio::post(stream_.get_executor(), [self = this->shared_from_this(), force] {
            const Phase p = self->phase_;
            if (force || p == Phase::kHandshake || p == Phase::kFirstRequest || p == Phase::kIdle) {
                self->close();
            }
        });
    }

private:
    using tcp = boost::asio::ip::tcp;
    using error_code = boost::beast::error_code;

    boost::beast::tcp_stream& lowest() { return boost::beast::get_lowest_layer(stream_); }
    const ServerLimits& limits() const { return context_.limits; }
    std::shared_ptr<HttpSession> self() { return this->shared_from_this(); }

    void setPhase(Phase p) {
        phase_ = p;
        if (p == Phase::kIdle) idleSince_ = Clock::now().time_since_epoch().count();
    }

    void close() {
        setPhase(Phase::kClosing);
        error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close();
    }

    void handshake() {
        setPhase(Phase::kHandshake);
        lowest().expires_after(limits().handshakeTimeout);
        stream_kind::handshake(stream_, [self = self()](error_code ec) { self->onHandshake(ec); });
    }

    void onHandshake(error_code ec) {
        if (ec) {
            if (ec == boost::beast::error::timeout) {
                context_.metrics.countClose(CloseReason::kHandshakeDeadline);
            }
            return;
        }
        peer_ = stream_kind::peerOf(stream_);
        awaitRequest(true);
    }

    // Waits for the first byte of the next request: the idle time of a
    // keep-alive connection, or the head deadline of the first request.
    void awaitRequest(bool first) {
        if (context_.stopping) return close();
        if (buffer_.size() > 0) {  // pipelined: the next request is there
            requestStart_ = Clock::now();
            return readHead();
        }
        setPhase(first ? Phase::kFirstRequest : Phase::kIdle);
        requestStart_ = Clock::now();
        if (first) {
            lowest().expires_at(requestStart_ + limits().headTimeout);
        } else {
            lowest().expires_after(limits().idleTimeout);
        }
        stream_.async_read_some(buffer_.prepare(4096), [self = self(), first](error_code ec,
                                                                              std::size_t n) {
            self->buffer_.commit(n);
            if (ec) {
                if (ec == boost::beast::error::timeout) {
                    self->context_.metrics.countClose(first ? CloseReason::kHeadDeadline
                                                            : CloseReason::kIdleDeadline);
                }
                return;
            }
            if (!first) self->requestStart_ = Clock::now();
            self->readHead();
        });
    }

    void readHead() {
        setPhase(Phase::kHead);
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits().maxHeaderBytes));
        parser_->body_limit(limits().maxBodyBytes);
        lowest().expires_at(requestStart_ + limits().headTimeout);
        boost::beast::http::async_read_header(
            stream_, buffer_, *parser_,
            [self = self()](error_code ec, std::size_t) { self->onHead(ec); });
    }

    void onHead(error_code ec) {
        if (ec) return onReadError(ec, CloseReason::kHeadDeadline);
        closeAfter_ = false;
        const auto& req = parser_->get();
        request_ = requestOf(req, limits());
        request_.peer = peer_;
        request_.remoteAddress = address_;
        if (request_.refusal != 0) return refuse(request_.refusal);
        keepAlive_ = req.keep_alive();
        const bool hasBody = parser_->chunked() || parser_->content_length().value_or(0) > 0;

        if (context_.immediate) {
            if (std::optional<Response> res = context_.immediate(request_)) {
                return write(std::move(*res), hasBody);
            }
        }
        // The stop has begun: a request that arrives now is not started (the
        // shutdown deadline could cut it), and the client may take it elsewhere.
        if (context_.stopping) {
            return write(notProcessed(httpAnswer(503, "other", "error", "stopping")), true);
        }
        // Nothing more is read from a client whose certificate is not good:
        // it gets its answer and the connection closes.
        if (!peer_.valid) return dispatch(hasBody);
        if (const int refusal = bodyRefusal(req, parser_->content_length(), limits())) {
            return refuse(refusal);
        }
        if (expectsContinue(req)) {
            continue_.emplace(boost::beast::http::status::continue_, req.version());
            lowest().expires_after(limits().writeTimeout);
            return boost::beast::http::async_write(stream_, *continue_,
                                                   [self = self()](error_code e, std::size_t) {
                                                       if (e) return;
                                                       self->readBody();
                                                   });
        }
        readBody();
    }

    void readBody() {
        setPhase(Phase::kBody);
        if (parser_->is_done()) return onBodyDone();
        // The whole request may take the base time plus its length at the
        // minimum rate; for a chunked body the length so far plus one more
        // read's worth.
        const std::uint64_t expected =
            parser_->content_length() ? *parser_->content_length() : received_ + 65536;
        const auto allowance = std::chrono::milliseconds(
            expected * 1000 / std::max<std::uint64_t>(limits().minBytesPerSecond, 1));
        lowest().expires_at(requestStart_ + limits().requestTimeout + allowance);
        boost::beast::http::async_read_some(stream_, buffer_, *parser_,
                                            [self = self()](error_code ec, std::size_t n) {
                                                if (ec) {
                                                    return self->onReadError(
                                                        ec, CloseReason::kBodyDeadline);
                                                }
                                                self->received_ += n;
                                                self->readBody();
                                            });
    }

    void onBodyDone() {
        request_.body = std::move(parser_->get().body());
        received_ = 0;
        dispatch(false);
    }

    void onReadError(error_code ec, CloseReason deadline) {
        if (ec == boost::beast::error::timeout) {
            context_.metrics.countClose(deadline);
            return;
        }
        if (const int refusal = readErrorRefusal(ec)) refuse(refusal);
    }

    // A request the transport answers itself: the handler records it.
    void refuse(int httpStatus) {
        if (!parser_ || !parser_->is_header_done()) {
            request_ = Request{};
            request_.method = "-";
            request_.path = "-";
            request_.peer = peer_;
            request_.remoteAddress = address_;
        }
        request_.body.clear();
        request_.refusal = httpStatus;
        dispatch(true);
    }

    // Hands the request to a worker; its answer comes back to this connection's thread.
    // When nothing else is being signed and a network thread can be spared,
    // this thread signs it itself in an idle worker's turn: a hand-off there
    // would only add two wake-ups. `bodyUnread`: bytes of it are still on the way, so the
    // connection closes after the answer.
    void dispatch(bool bodyUnread) {
        setPhase(Phase::kQueued);
        closeAfter_ = bodyUnread || !keepAlive_ || request_.refusal != 0 || !peer_.valid;
        // The log's reads go to workers of their own, never to a signing turn.
        WorkerPool* const pool =
            context_.readers != nullptr && isLogRead(request_) ? context_.readers : context_.workers;
        if (pool == context_.workers && signInline()) return;
        auto me = self();
        const bool queued = pool->trySubmit([me, request = std::move(request_)]() {
            Response res = me->answer(request);
            boost::asio::post(me->stream_.get_executor(), [me, res = std::move(res)]() mutable {
                me->write(std::move(res), false);
            });
        });
        if (!queued) {
            context_.metrics.countBusy();
            write(notProcessed(httpAnswer(503, "other", "error", "busy")), bodyUnread);
        }
    }

    static bool isLogRead(const Request& request) {
        const quv::protocol::Endpoint* endpoint = quv::protocol::find(request.method, request.path);
        if (endpoint == nullptr || request.refusal != 0) return false;
        switch (endpoint->operation) {
            case quv::protocol::Operation::kLogCheckpoint:
            case quv::protocol::Operation::kLogEntries:
            case quv::protocol::Operation::kLogProof:
            case quv::protocol::Operation::kLogConsistency:
                return true;
            default:
                return false;
        }
    }

    Response answer(const Request& request) {
        try {
            return context_.handler(request);
        } catch (const std::exception&) {
            return httpAnswer(500, "other", "error", "internal");
        }
    }

    bool signInline() {
        std::atomic<unsigned>& signing = context_.signingInline;
        unsigned now = signing.load();
        do {
            if (now >= context_.signingInlineLimit()) return false;
        } while (!signing.compare_exchange_weak(now, now + 1));
        if (!context_.workers->takeTurn()) {
            --signing;
            return false;
        }
        const Request request = std::move(request_);
        Response res = answer(request);
        context_.workers->giveBackTurn();
        --signing;
        write(std::move(res), false);
        return true;
    }

    void write(Response res, bool bodyUnread) {
        namespace http = boost::beast::http;
        setPhase(Phase::kWriting);
        if (bodyUnread) closeAfter_ = true;
        if (!parser_ || !keepAlive_) closeAfter_ = true;
        // Draining: each answer closes its connection, so that the client's
        // next request comes on a new one, which the balancer sends elsewhere.
        const bool keepAlive = !closeAfter_ && !context_.draining;
        context_.metrics.countRequest(res.operation, res.result, Clock::now() - requestStart_);
        answer_.emplace(static_cast<http::status>(res.httpStatus),
                        parser_ && parser_->is_header_done() ? parser_->get().version() : 11);
        answer_->set(http::field::content_type, res.contentType);
        for (const auto& [name, value] : res.headers) answer_->set(name, value);
        answer_->body() = std::move(res.body);
        answer_->keep_alive(keepAlive);
        answer_->prepare_payload();
        lowest().expires_after(limits().writeTimeout);
        http::async_write(stream_, *answer_, [self = self(), keepAlive](error_code ec, std::size_t) {
            self->answer_.reset();
            if (ec) {
                if (ec == boost::beast::error::timeout) {
                    self->context_.metrics.countClose(CloseReason::kWriteDeadline);
                }
                return;
            }
            if (keepAlive) return self->awaitRequest(false);
            self->lingerClose();
        });
    }

    // Closes after an answer: the sending side first, then what the peer
    // still sends is read and dropped for a short while, so that the answer
    // is not lost to a reset.
    void lingerClose() {
        setPhase(Phase::kClosing);
        error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
        lowest().expires_after(std::chrono::seconds(1));
        drain();
    }

    void drain() {
        lowest().async_read_some(boost::asio::buffer(scratch_),
                                 [self = self()](error_code ec, std::size_t n) {
                                     self->drained_ += n;
                                     if (ec || self->drained_ > (1u << 20)) return;
                                     self->drain();
                                 });
    }

    ServerContext& context_;
    Stream stream_;
    const std::string address_;
    ConnectionRegistry::Entry entry_{};
    bool registered_ = false;
    std::atomic<Phase> phase_{Phase::kHandshake};
    std::atomic<Clock::rep> idleSince_{0};

    PeerIdentity peer_;
    boost::beast::flat_buffer buffer_{static_cast<std::size_t>(64 * 1024)};
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    Request request_;
    Clock::time_point requestStart_;
    std::uint64_t received_ = 0;
    bool keepAlive_ = true;
    bool closeAfter_ = false;
    std::optional<boost::beast::http::response<boost::beast::http::empty_body>> continue_;
    std::optional<boost::beast::http::response<boost::beast::http::string_body>> answer_;
    std::array<char, 4096> scratch_{};
    std::size_t drained_ = 0;
};

}  // namespace quv_service

#endif  // QUV_SERVICE_NET_HTTP_SESSION_H
