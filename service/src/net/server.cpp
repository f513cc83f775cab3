#include "net/server.h"

#include "net/tls.h"
#include "net/worker_pool.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <atomic>
#include <csignal>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <strings.h>

namespace quv_service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

class Session;

// Where a connection is. Only kIdle connections (keep-alive, between two
// requests) are closed to make room for new ones.
enum class Phase { kHandshake, kFirstRequest, kIdle, kHead, kBody, kQueued, kWriting, kClosing };

bool equalsNoCase(beast::string_view a, const char* b) {
    const std::size_t n = std::strlen(b);
    return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

std::string jsonAnswer(const char* key, const char* value) {
    return std::string("{\"") + key + "\":\"" + value + "\"}";
}

Response transportAnswer(int httpStatus, const char* operation, std::string body) {
    Response res;
    res.httpStatus = httpStatus;
    res.operation = operation;
    res.result = "http-" + std::to_string(httpStatus);
    res.body = std::move(body);
    return res;
}

}  // namespace

struct Server::Core {
    Core(const ServerLimits& l, ssl::context t, RequestHandler h)
        : limits(l), tls(std::move(t)), handler(std::move(h)), pool(l.workers, l.queueLimit) {}

    // Who is connected: the counts behind the caps, and the connections that
    // may be closed to make room or at a stop. A session leaves the list in
    // its destructor, so no session may die while `mutex` is held: the lists
    // of live ones are taken under it and used after.
    std::mutex mutex;
    std::list<std::weak_ptr<Session>> sessions;
    std::unordered_map<std::string, std::size_t> perAddress;
    std::size_t open = 0;

    const ServerLimits limits;
    ssl::context tls;
    const RequestHandler handler;
    std::function<bool()> healthy;
    std::function<void()> reload;
    Metrics metrics;
    std::atomic<bool> stopping{false};
    std::atomic<bool> failed{false};
    Clock::time_point stopDeadline{};
    std::atomic<int> metricsConnections{0};

    asio::io_context ioc;
    std::optional<tcp::acceptor> acceptor;
    std::optional<tcp::acceptor> metricsAcceptor;
    std::optional<asio::steady_timer> acceptRetry;
    std::optional<asio::steady_timer> stopTimer;
    WorkerPool pool;  // destroyed before the io_context the jobs post to

    void accept();
    void onAccept(beast::error_code ec, tcp::socket socket);
    void acceptMetrics();
    void beginStop();
    void watchStop();
    void forget(std::list<std::weak_ptr<Session>>::iterator where, const std::string& address);
    std::vector<std::shared_ptr<Session>> liveSessions();
    void stopSessions(bool force);
};

namespace {

// One client connection, driven on its own strand.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Server::Core& core, tcp::socket&& socket, std::string address)
        : core_(core), stream_(std::move(socket), core.tls), address_(std::move(address)) {}
    ~Session() {
        keepSessionResumable();
        core_.forget(where_, address_);
    }

    void setRegistryEntry(std::list<std::weak_ptr<Session>>::iterator where) { where_ = where; }
    Phase phase() const { return phase_.load(); }
    const std::string& address() const { return address_; }
    Clock::time_point idleSince() const { return Clock::time_point(Clock::duration(idleSince_.load())); }

    void start() {
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->handshake(); });
    }

    // Closes the connection if it is idle (room for a new one).
    void evict() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->phase_ != Phase::kIdle) return;
            self->core_.metrics.countClose(CloseReason::kEvictedIdle);
            self->close();
        });
    }

    // At a stop: connections with no request in flight close now.
    void onStop(bool force) {
        asio::post(stream_.get_executor(), [self = shared_from_this(), force] {
            const Phase p = self->phase_;
            if (force || p == Phase::kHandshake || p == Phase::kFirstRequest || p == Phase::kIdle) {
                self->close();
            }
        });
    }

private:
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
    const ServerLimits& limits() const { return core_.limits; }

    void setPhase(Phase p) {
        phase_ = p;
        if (p == Phase::kIdle) idleSince_ = Clock::now().time_since_epoch().count();
    }

    // OpenSSL drops a TLS session from the server's cache when its connection
    // is freed without a close_notify having been sent, and this service ends
    // its connections at the TCP level (after an answer, at the idle deadline,
    // when the peer goes). Since TLS 1.1 such an end need not cost the session
    // (RFC 5246, 7.2.1): marked as shut down, a session that was established
    // stays resumable. A fatal alert has already removed its session.
    void keepSessionResumable() {
        SSL* ssl = stream_.native_handle();
        if (ssl != nullptr && SSL_is_init_finished(ssl) == 1) {
            SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_SENT_SHUTDOWN);
        }
    }

    void close() {
        setPhase(Phase::kClosing);
        beast::error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close();
    }

    void handshake() {
        setPhase(Phase::kHandshake);
        lowest().expires_after(limits().handshakeTimeout);
        stream_.async_handshake(ssl::stream_base::server,
                                beast::bind_front_handler(&Session::onHandshake, shared_from_this()));
    }

    void onHandshake(beast::error_code ec) {
        if (ec) {
            if (ec == beast::error::timeout) core_.metrics.countClose(CloseReason::kHandshakeDeadline);
            return;
        }
        peer_ = identifyPeer(stream_.native_handle());
        awaitRequest(true);
    }

    // Waits for the first byte of the next request: the idle time of a
    // keep-alive connection, or the head deadline of the first request.
    void awaitRequest(bool first) {
        if (core_.stopping) return close();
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
        stream_.async_read_some(
            buffer_.prepare(4096),
            [self = shared_from_this(), first](beast::error_code ec, std::size_t n) {
                self->buffer_.commit(n);
                if (ec) {
                    if (ec == beast::error::timeout) {
                        self->core_.metrics.countClose(first ? CloseReason::kHeadDeadline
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
        http::async_read_header(stream_, buffer_, *parser_,
                                beast::bind_front_handler(&Session::onHead, shared_from_this()));
    }

    void onHead(beast::error_code ec, std::size_t /*bytes*/) {
        if (ec) return onReadError(ec, CloseReason::kHeadDeadline);
        closeAfter_ = false;
        const auto& req = parser_->get();
        request_ = Request{};
        request_.method = std::string(req.method_string());
        const beast::string_view target = req.target();
        request_.path = std::string(target.substr(0, target.find('?')));
        request_.peer = peer_;
        request_.remoteAddress = address_;
        std::size_t count = 0;
        for (const auto& field : req) {
            if (++count > limits().maxHeaderCount) return refuse(431);
            request_.headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
        }
        keepAlive_ = req.keep_alive();
        const bool hasBody = parser_->chunked() || parser_->content_length().value_or(0) > 0;

        if (request_.path == "/v1/health" && req.method() == http::verb::get) {
            const bool healthy = !core_.healthy || core_.healthy();
            Response res = transportAnswer(healthy ? 200 : 503, "health",
                                           jsonAnswer("health", healthy ? "healthy" : "unhealthy"));
            return write(std::move(res), hasBody);
        }
        // Nothing more is read from a client whose certificate is not good:
        // it gets its answer and the connection closes.
        if (!peer_.valid) return dispatch(hasBody);
        const auto encoding = req.find(http::field::content_encoding);
        if (encoding != req.end() && !equalsNoCase(encoding->value(), "identity")) {
            return refuse(415);
        }
        const auto transfer = req.find(http::field::transfer_encoding);
        if (transfer != req.end() && !equalsNoCase(transfer->value(), "chunked")) {
            return refuse(415);
        }
        if (parser_->content_length() && *parser_->content_length() > limits().maxBodyBytes) {
            return refuse(413);
        }
        const auto expect = req.find(http::field::expect);
        if (expect != req.end() && equalsNoCase(expect->value(), "100-continue")) {
            continue_.emplace(http::status::continue_, req.version());
            lowest().expires_after(limits().writeTimeout);
            return http::async_write(stream_, *continue_,
                                     [self = shared_from_this()](beast::error_code e, std::size_t) {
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
        http::async_read_some(stream_, buffer_, *parser_,
                              [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                  if (ec) return self->onReadError(ec, CloseReason::kBodyDeadline);
                                  self->received_ += n;
                                  self->readBody();
                              });
    }

    void onBodyDone() {
        request_.body = std::move(parser_->get().body());
        received_ = 0;
        dispatch(false);
    }

    void onReadError(beast::error_code ec, CloseReason deadline) {
        if (ec == beast::error::timeout) {
            core_.metrics.countClose(deadline);
            return;
        }
        if (ec == http::error::header_limit) return refuse(431);
        if (ec == http::error::body_limit) return refuse(413);
        if (ec == http::error::end_of_stream || ec == http::error::partial_message) return;
        if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
            return refuse(400);
        }
        // An I/O error or a TLS failure: nothing to answer.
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

    // Hands the request to a worker; its answer comes back to this strand.
    // `bodyUnread`: bytes of it are still on the way, so the connection
    // closes after the answer.
    void dispatch(bool bodyUnread) {
        setPhase(Phase::kQueued);
        closeAfter_ = bodyUnread || !keepAlive_ || request_.refusal != 0 || !peer_.valid;
        auto self = shared_from_this();
        const bool queued = core_.pool.trySubmit([self, request = std::move(request_)]() {
            Response res;
            try {
                res = self->core_.handler(request);
            } catch (const std::exception&) {
                res = transportAnswer(500, "other", jsonAnswer("error", "internal"));
            }
            asio::post(self->stream_.get_executor(),
                       [self, res = std::move(res)]() mutable { self->write(std::move(res), false); });
        });
        if (!queued) {
            core_.metrics.countBusy();
            Response busy = transportAnswer(503, "other", jsonAnswer("error", "busy"));
            busy.headers.emplace_back("Retry-After", "1");
            write(std::move(busy), bodyUnread);
        }
    }

    void write(Response res, bool bodyUnread) {
        setPhase(Phase::kWriting);
        if (bodyUnread) closeAfter_ = true;
        if (!parser_ || !keepAlive_) closeAfter_ = true;
        const bool keepAlive = !closeAfter_ && !core_.stopping;
        core_.metrics.countRequest(res.operation, res.result, Clock::now() - requestStart_);
        answer_.emplace(static_cast<http::status>(res.httpStatus),
                        parser_ && parser_->is_header_done() ? parser_->get().version() : 11);
        answer_->set(http::field::content_type, res.contentType);
        for (const auto& [name, value] : res.headers) answer_->set(name, value);
        answer_->body() = std::move(res.body);
        answer_->keep_alive(keepAlive);
        answer_->prepare_payload();
        lowest().expires_after(limits().writeTimeout);
        http::async_write(stream_, *answer_,
                          [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                              self->answer_.reset();
                              if (ec) {
                                  if (ec == beast::error::timeout) {
                                      self->core_.metrics.countClose(CloseReason::kWriteDeadline);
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
        beast::error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
        lowest().expires_after(std::chrono::seconds(1));
        drain();
    }

    void drain() {
        lowest().async_read_some(
            asio::buffer(scratch_),
            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                self->drained_ += n;
                if (ec || self->drained_ > (1u << 20)) return;
                self->drain();
            });
    }

    Server::Core& core_;
    beast::ssl_stream<beast::tcp_stream> stream_;
    const std::string address_;
    std::list<std::weak_ptr<Session>>::iterator where_;
    std::atomic<Phase> phase_{Phase::kHandshake};
    std::atomic<Clock::rep> idleSince_{0};

    PeerIdentity peer_;
    beast::flat_buffer buffer_{static_cast<std::size_t>(64 * 1024)};
    std::optional<http::request_parser<http::string_body>> parser_;
    Request request_;
    Clock::time_point requestStart_;
    std::uint64_t received_ = 0;
    bool keepAlive_ = true;
    bool closeAfter_ = false;
    std::optional<http::response<http::empty_body>> continue_;
    std::optional<http::response<http::string_body>> answer_;
    std::array<char, 4096> scratch_{};
    std::size_t drained_ = 0;
};

// One request on the metrics listener: GET /metrics, then the connection closes.
class MetricsSession : public std::enable_shared_from_this<MetricsSession> {
public:
    MetricsSession(Server::Core& core, tcp::socket&& socket)
        : core_(core), stream_(std::move(socket)) {}
    ~MetricsSession() { --core_.metricsConnections; }

    void start() {
        parser_.header_limit(8192);
        parser_.body_limit(0);
        stream_.expires_after(std::chrono::seconds(5));
        http::async_read(stream_, buffer_, parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) return;
                             self->answer();
                         });
    }

private:
    void answer() {
        const auto& req = parser_.get();
        const beast::string_view target = req.target();
        const bool known = req.method() == http::verb::get &&
                           target.substr(0, target.find('?')) == "/metrics";
        res_.result(known ? http::status::ok : http::status::not_found);
        res_.version(req.version());
        res_.set(http::field::content_type, "text/plain; version=0.0.4");
        res_.body() = known ? core_.metrics.render() : std::string("not found\n");
        res_.keep_alive(false);
        res_.prepare_payload();
        http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code, std::size_t) {
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        });
    }

    Server::Core& core_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    http::request_parser<http::empty_body> parser_;
    http::response<http::string_body> res_;
};

std::string addressText(const tcp::socket& socket) {
    beast::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return "?";
    asio::ip::address address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address.to_string();
}

}  // namespace

void Server::Core::forget(std::list<std::weak_ptr<Session>>::iterator where,
                          const std::string& address) {
    const std::lock_guard<std::mutex> lock(mutex);
    sessions.erase(where);
    --open;
    const auto count = perAddress.find(address);
    if (count != perAddress.end() && --count->second == 0) perAddress.erase(count);
}

std::vector<std::shared_ptr<Session>> Server::Core::liveSessions() {
    std::vector<std::shared_ptr<Session>> alive;
    const std::lock_guard<std::mutex> lock(mutex);
    alive.reserve(sessions.size());
    for (const auto& weak : sessions) {
        if (auto session = weak.lock()) alive.push_back(std::move(session));
    }
    return alive;
}

void Server::Core::stopSessions(bool force) {
    for (const auto& session : liveSessions()) session->onStop(force);
}

void Server::Core::accept() {
    if (!acceptor || !acceptor->is_open()) return;
    acceptor->async_accept(asio::make_strand(ioc),
                           beast::bind_front_handler(&Core::onAccept, this));
}

void Server::Core::onAccept(beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || stopping) return;
    if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument) {
        failed = true;  // the listening socket itself is broken
        return beginStop();
    }
    if (ec) {
        // Out of descriptors (or another passing failure): wait a little
        // instead of spinning, then take connections again.
        if (!acceptRetry) acceptRetry.emplace(ioc);
        acceptRetry->expires_after(std::chrono::milliseconds(50));
        acceptRetry->async_wait([this](beast::error_code e) {
            if (!e) accept();
        });
        return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const std::string address = addressText(socket);
    bool full = false;
    bool addressFull = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const auto count = perAddress.find(address);
        addressFull = count != perAddress.end() && count->second >= limits.maxConnectionsPerAddress;
        full = open >= limits.maxConnections;
    }
    bool admit = !addressFull && !full;
    if (!admit) {
        // Room is made by closing the connection idle the longest (of that
        // address when it is the address that holds too many).
        std::shared_ptr<Session> oldest;
        for (auto& candidate : liveSessions()) {
            if (candidate->phase() == Phase::kIdle &&
                (!addressFull || candidate->address() == address) &&
                (!oldest || candidate->idleSince() < oldest->idleSince())) {
                oldest = candidate;
            }
        }
        if (oldest) {
            oldest->evict();
            admit = true;
        } else {
            metrics.countClose(addressFull ? CloseReason::kAddressLimit
                                           : CloseReason::kConnectionLimit);
        }
    }
    std::shared_ptr<Session> session;
    if (admit) {
        session = std::make_shared<Session>(*this, std::move(socket), address);
        const std::lock_guard<std::mutex> lock(mutex);
        sessions.push_back(session);
        session->setRegistryEntry(std::prev(sessions.end()));
        ++open;
        ++perAddress[address];
    }
    if (session) {
        session->start();
    } else {
        socket.close(ignored);
    }
    accept();
}

void Server::Core::acceptMetrics() {
    if (!metricsAcceptor || !metricsAcceptor->is_open()) return;
    metricsAcceptor->async_accept(asio::make_strand(ioc), [this](beast::error_code ec,
                                                                 tcp::socket socket) {
        if (ec == asio::error::operation_aborted || stopping) return;
        if (!ec) {
            // An operator's tool, not the clients: a few at a time are enough.
            if (++metricsConnections > 16) {
                --metricsConnections;
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                std::make_shared<MetricsSession>(*this, std::move(socket))->start();
            }
        }
        acceptMetrics();
    });
}

void Server::Core::beginStop() {
    if (stopping.exchange(true)) return;
    beast::error_code ignored;
    if (acceptor) acceptor->close(ignored);
    if (metricsAcceptor) metricsAcceptor->close(ignored);
    if (acceptRetry) acceptRetry->cancel();
    stopSessions(false);
    stopDeadline = Clock::now() + limits.shutdownTimeout;
    stopTimer.emplace(ioc);
    watchStop();
}

// After a stop: done when the last connection is gone, or at the deadline
// (what is still open then is closed).
void Server::Core::watchStop() {
    std::size_t stillOpen = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stillOpen = open;
    }
    if (stillOpen == 0) return ioc.stop();
    if (Clock::now() >= stopDeadline) {
        stopSessions(true);
        stopDeadline = Clock::now() + std::chrono::seconds(1);
        // The forced closes run first; then the loop ends whatever is left.
        stopTimer->expires_after(std::chrono::milliseconds(200));
        stopTimer->async_wait([this](beast::error_code) { ioc.stop(); });
        return;
    }
    stopTimer->expires_after(std::chrono::milliseconds(20));
    stopTimer->async_wait([this](beast::error_code ec) {
        if (!ec) watchStop();
    });
}

Server::Server(const ServerLimits& limits, ssl::context tls, RequestHandler handler)
    : core_(std::make_unique<Core>(limits, std::move(tls), std::move(handler))) {
    core_->metrics.openConnections = [core = core_.get()] {
        const std::lock_guard<std::mutex> lock(core->mutex);
        return static_cast<std::uint64_t>(core->open);
    };
    core_->metrics.queueDepth = [core = core_.get()] {
        return static_cast<std::uint64_t>(core->pool.depth());
    };
}

Server::~Server() {
    core_->pool.stop();
}

void Server::setHealthCheck(std::function<bool()> healthy) { core_->healthy = std::move(healthy); }

void Server::setReloadHandler(std::function<void()> reload) { core_->reload = std::move(reload); }

Metrics& Server::metrics() { return core_->metrics; }

namespace {

int openListener(asio::io_context& ioc, std::optional<tcp::acceptor>& acceptor,
                 const std::string& host, int port, std::string& error) {
    beast::error_code ec;
    asio::ip::address address = asio::ip::make_address(host, ec);
    if (ec) {
        if (host != "localhost") {
            error = "not an IP address: " + host;
            return -1;
        }
        address = asio::ip::make_address("127.0.0.1");
    }
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    acceptor.emplace(ioc);
    // SO_REUSEADDR only: a restart may bind while old connections linger in
    // TIME_WAIT, but never while another process listens on the port (no
    // SO_REUSEPORT, which would share the port with it).
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = ec.message();
        acceptor.reset();
        return -1;
    }
    return acceptor->local_endpoint().port();
}

}  // namespace

int Server::listen(const std::string& host, int port, std::string& error) {
    return openListener(core_->ioc, core_->acceptor, host, port, error);
}

int Server::listenMetrics(const std::string& host, int port, std::string& error) {
    return openListener(core_->ioc, core_->metricsAcceptor, host, port, error);
}

bool Server::run(std::chrono::seconds maxLifetime) {
    Core& core = *core_;
    if (!core.acceptor) return false;
    asio::signal_set signals(core.ioc, SIGINT, SIGTERM, SIGHUP);
    std::function<void(beast::error_code, int)> onSignal = [&](beast::error_code ec, int number) {
        if (ec) return;
        if (number == SIGHUP) {
            if (core.reload) core.pool.submit(core.reload);
            signals.async_wait(onSignal);
            return;
        }
        core.beginStop();
    };
    signals.async_wait(onSignal);
    asio::steady_timer lifetime(core.ioc);
    if (maxLifetime.count() > 0) {
        lifetime.expires_after(maxLifetime);
        lifetime.async_wait([&core](beast::error_code ec) {
            if (!ec) core.beginStop();
        });
    }
    core.accept();
    core.acceptMetrics();

    std::vector<std::thread> threads;
    for (unsigned i = 1; i < core.limits.ioThreads; ++i) {
        threads.emplace_back([&core] { core.ioc.run(); });
    }
    core.ioc.run();
    for (std::thread& thread : threads) thread.join();
    // The signal set and the timer go out of scope with the loop stopped.
    beast::error_code ignored;
    signals.cancel(ignored);
    lifetime.cancel();
    core.pool.stop();
    return !core.failed;
}

void Server::stop() {
    asio::post(core_->ioc, [core = core_.get()] { core->beginStop(); });
}

}  // namespace quv_service
