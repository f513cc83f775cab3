/*
 * Runs one connection as a chain of asynchronous steps: awaitRequest, readHead, onHead and write,
 * then awaitRequest again while keep-alive holds, otherwise lingerClose and drain. Each pending
 * operation's handler holds a shared_ptr to the session, so a handler that returns without
 * starting another step ends it, and the destructor takes it out of the registry. Phase and idle
 * time are atomics for callers on other threads; evict and stop post their work to the stream's
 * executor, where the steps run.
 */
#include "net/log_session.h"

#include "net/log_read_context.h"
#include "net/request_policy.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quv_service {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;
using error_code = beast::error_code;

// The listener's own refusals: one line, never cached (what is refused now
// may be served a moment later).
Response refusal(int httpStatus, const char* reason) {
    Response res;
    res.httpStatus = httpStatus;
    res.contentType = "text/plain; charset=utf-8";
    res.body = std::string(reason) + "\n";
    res.headers.emplace_back("Cache-Control", "no-cache");
    return res;
}

class LogSession : public ConnectionRegistry::Member,
                   public std::enable_shared_from_this<LogSession> {
public:
    using Clock = ConnectionRegistry::Clock;

    LogSession(LogReadContext& context, std::string address, tcp::socket&& socket)
        : context_(context), stream_(std::move(socket)), address_(std::move(address)) {}

    ~LogSession() override {
        // A session destroyed before add() returned has no entry to remove.
        if (registered_) context_.registry.remove(entry_);
    }

    void start() {
        // weak_from_this() needs an owning shared_ptr, so registration cannot move into the
        // constructor. The registry gets a weak pointer: a strong one would keep the session
        // alive, and the destructor that removes the entry would not run.
        entry_ = context_.registry.add(weak_from_this(), address_);
        registered_ = true;
        // Accepting runs on the control loop's thread, so the first read is started on the
        // connection's own executor.
        boost::asio::dispatch(stream_.get_executor(),
                              [self = shared_from_this()] { self->awaitRequest(true); });
    }

    Phase phase() const override { return phase_.load(); }
    Clock::time_point idleSince() const override {
        // Rebuilds the time point from the tick count kept in the atomic; before the first idle
        // wait it is the clock's epoch.
        return Clock::time_point(Clock::duration(idleSince_.load()));
    }

    void evict() override {
        boost::asio::post(stream_.get_executor(), [self = shared_from_this()] {
            // Tested again here because a request may have begun between the call and this
            // handler; such a connection is no longer idle and stays.
            if (self->phase_ == Phase::kIdle) self->close();
        });
    }

    void stop(bool force) override {
        boost::asio::post(stream_.get_executor(), [self = shared_from_this(), force] {
            const Phase p = self->phase_;
            // Unless forced, a request already being read or answered is finished: write() then
            // sees the stop and drops keep-alive.
            if (force || p == Phase::kFirstRequest || p == Phase::kIdle) self->close();
        });
    }

private:
    const ServerLimits& limits() const { return context_.limits; }

    void setPhase(Phase p) {
        phase_ = p;
        if (p == Phase::kIdle) idleSince_ = Clock::now().time_since_epoch().count();
    }

    void close() {
        setPhase(Phase::kClosing);
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        // Cancels the pending read or write; its handler gets an error, returns and lets go of its
        // reference to the session.
        stream_.close();
    }

    // The first byte of the next request: within the head deadline for the
    // first one, the idle time for a later one.
    void awaitRequest(bool first) {
        if (context_.stopping) return close();
        requestStart_ = Clock::now();
        if (buffer_.size() > 0) return readHead();  // pipelined: it is there
        setPhase(first ? Phase::kFirstRequest : Phase::kIdle);
        // The first request's deadline counts from the start of the wait, and readHead sets the
        // same one again: with a head timeout of 10 s, a first byte after 4 s leaves 6 s for the
        // rest. For a later request the clock restarts at its first byte, so idle time is not
        // charged to the head.
        if (first) {
            stream_.expires_at(requestStart_ + limits().headTimeout);
        } else {
            stream_.expires_after(limits().idleTimeout);
        }
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = shared_from_this(), first](error_code ec, std::size_t n) {
                                    self->buffer_.commit(n);
                                    if (ec) return;  // the peer went, or a deadline passed
                                    if (!first) self->requestStart_ = Clock::now();
                                    self->readHead();
                                });
    }

    void readHead() {
        setPhase(Phase::kHead);
        // Cleared for each request, or a HEAD before this one would strip the body from the
        // refusal of a malformed head.
        headOnly_ = false;
        // A parser reads one message only, so each request gets a new one; bytes past this head
        // stay in buffer_ for the next round.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits().maxHeaderBytes));
        // A body is never read (the connection closes after the answer), so
        // a declared length is no reason to refuse the request unanswered.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        // An absolute time: a head that trickles in byte by byte does not push its deadline back.
        stream_.expires_at(requestStart_ + limits().headTimeout);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](error_code ec, std::size_t) { self->onHead(ec); });
    }

    void onHead(error_code ec) {
        if (ec) {
            // After a failed parse it is unknown where the next request would begin, so the
            // connection cannot be reused.
            keepAlive_ = false;
            if (const int status = readErrorRefusal(ec)) {
                write(refusal(status,
                              status == 431 ? "request head too large" : "malformed request"));
            }
            return;
        }
        const auto& head = parser_->get();
        // Unread body bytes would be taken for the next request's head, so a body rules out
        // keep-alive. A Content-Length of 0 leaves nothing behind and does not.
        const bool bodyFollows = parser_->chunked() || parser_->content_length().value_or(0) > 0;
        keepAlive_ = head.keep_alive() && !bodyFollows;
        headOnly_ = head.method() == http::verb::head;
        Request request = requestOf(head, limits());
        request.remoteAddress = address_;
        // Charged before the header count and the method are checked, so requests refused for
        // those use up the address's rate too.
        if (!context_.rateLimit.take(address_)) {
            context_.metrics.countRateLimited();
            Response res = refusal(429, "too many requests from this address");
            res.headers.emplace_back("Retry-After", "1");
            return write(std::move(res));
        }
        if (request.refusal != 0) {
            keepAlive_ = false;
            return write(refusal(request.refusal, "too many header lines"));
        }
        if (head.method() != http::verb::get && !headOnly_) {
            Response res = refusal(405, "only GET and HEAD");
            res.headers.emplace_back("Allow", "GET, HEAD");
            return write(std::move(res));
        }
        write(answer(request));
    }

    Response answer(const Request& request) {
        try {
            // An exception that left this handler would escape logLoop.run() and end the whole
            // process, so it becomes a 500 here.
            return context_.handler(request);
        } catch (const std::exception&) {
            return refusal(500, "internal error");
        }
    }

    void write(Response res) {
        setPhase(Phase::kWriting);
        context_.metrics.countAnswer(res.httpStatus);
        // A head that did not parse has no version to mirror; its refusal goes out as HTTP/1.1
        // (11).
        const unsigned version =
            parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
        // Fixed once, so that the header sent and the step taken after the write agree even if a
        // stop begins in between; awaitRequest checks for the stop again.
        const bool keepAlive = keepAlive_ && !context_.stopping;
        answer_.emplace(static_cast<http::status>(res.httpStatus), version);
        answer_->set(http::field::content_type, res.contentType);
        // set() replaces a field of the same name, so of two equal names the last wins, and a
        // Content-Type in this list overrides the one above.
        for (const auto& [name, value] : res.headers) answer_->set(name, value);
        answer_->keep_alive(keepAlive);
        if (headOnly_) {
            answer_->content_length(res.body.size());  // what the GET would send
        } else {
            answer_->body() = std::move(res.body);
            answer_->prepare_payload();
        }
        stream_.expires_after(limits().writeTimeout);
        // The message must outlive the asynchronous write, which is why it is a member and is
        // reset only in the handler.
        http::async_write(stream_, *answer_,
                          [self = shared_from_this(), keepAlive](error_code ec, std::size_t) {
                              self->answer_.reset();
                              if (ec) return;
                              if (keepAlive) return self->awaitRequest(false);
                              self->lingerClose();
                          });
    }

    // After the last answer: the sending side closes first, and what the
    // peer still sends (a body that was never read) is read and dropped for
    // a short while, so that the answer is not lost to a reset.
    void lingerClose() {
        setPhase(Phase::kClosing);
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // Set once and not renewed by drain(), so one second bounds the whole draining however
        // often the peer sends.
        stream_.expires_after(std::chrono::seconds(1));
        drain();
    }

    void drain() {
        stream_.async_read_some(boost::asio::buffer(scratch_),
                                [self = shared_from_this()](error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    // Stops on an error, the deadline or more than 1 MiB dropped;
                                    // the session then goes away and its stream closes the socket.
                                    if (ec || self->drained_ > (1u << 20)) return;
                                    self->drain();
                                });
    }

    LogReadContext& context_;
    beast::tcp_stream stream_;
    const std::string address_;
    ConnectionRegistry::Entry entry_{};
    bool registered_ = false;
    std::atomic<Phase> phase_{Phase::kFirstRequest};
    std::atomic<Clock::rep> idleSince_{0};

    // 64 KiB is the most the buffer may grow to, not memory taken at the start.
    beast::flat_buffer buffer_{static_cast<std::size_t>(64 * 1024)};
    std::optional<http::request_parser<http::empty_body>> parser_;
    std::optional<http::response<http::string_body>> answer_;
    Clock::time_point requestStart_;
    bool keepAlive_ = true;
    bool headOnly_ = false;
    std::array<char, 4096> scratch_{};
    std::size_t drained_ = 0;
};

}  // namespace

void startLogSession(LogReadContext& context, std::string address, tcp::socket socket) {
    // The pointer made here is gone on return; from then on the pending handlers own the session.
    std::make_shared<LogSession>(context, std::move(address), std::move(socket))->start();
}

}  // namespace quv_service
