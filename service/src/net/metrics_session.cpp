/*
 * Reads one request, answers it and shuts the socket down, each step started from the handler of
 * the one before. The handlers share ownership of the session, so it is destroyed after the last
 * of them, whether the exchange succeeded or failed.
 */
#include "net/metrics_session.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>

namespace quv_service {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

class MetricsSession : public std::enable_shared_from_this<MetricsSession> {
public:
    MetricsSession(tcp::socket&& socket, const Metrics& metrics, std::atomic<int>& open)
        : metrics_(metrics), open_(open), stream_(std::move(socket)) {}
    // The caller raised the count before it handed the socket over; lowering it here covers each
    // way a session can end.
    ~MetricsSession() { --open_; }

    void start() {
        parser_.header_limit(8192);
        // A request that declares a body fails the read and is dropped without an answer.
        parser_.body_limit(0);
        // Not set again for the write, so the five seconds cover the whole exchange.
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
        // The query is cut off before comparing, so "/metrics?x=1" matches too; without a '?' the
        // whole target is compared.
        const bool known = req.method() == http::verb::get &&
                           target.substr(0, target.find('?')) == "/metrics";
        res_.result(known ? http::status::ok : http::status::not_found);
        res_.version(req.version());
        res_.set(http::field::content_type, "text/plain; version=0.0.4");
        res_.body() = known ? metrics_.render() : std::string("not found\n");
        res_.keep_alive(false);
        res_.prepare_payload();
        http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code, std::size_t) {
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        });
    }

    const Metrics& metrics_;
    std::atomic<int>& open_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    http::request_parser<http::empty_body> parser_;
    http::response<http::string_body> res_;
};

}  // namespace

void serveMetrics(tcp::socket socket, const Metrics& metrics, std::atomic<int>& open) {
    std::make_shared<MetricsSession>(std::move(socket), metrics, open)->start();
}

}  // namespace quv_service
