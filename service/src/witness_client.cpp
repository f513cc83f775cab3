/*
 * Sends one HTTP/1.1 POST and waits for the whole answer on the calling thread. Lookup, connect,
 * write and read are chained: each handler starts the next step, or records an error and starts
 * nothing, so the io_context runs out of work. The handlers share the function's locals by
 * reference, which holds because they run only inside the run_for call.
 */
#include "witness_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace quv_service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Asynchronous operations on an io_context of its own, so that one deadline
// (beast::tcp_stream's) cancels whichever step is still pending.
WitnessReply postToWitness(const LogWitness& witness, const std::string& body,
                           std::chrono::milliseconds bound) {
    WitnessReply reply;
    asio::io_context io(1);
    tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    beast::flat_buffer buffer;
    http::request<http::string_body> request(http::verb::post, witness.target, 11);
    request.set(http::field::host, witness.host + ":" + witness.port);
    request.set(http::field::content_type, "text/plain; charset=utf-8");
    request.set(http::field::connection, "close");
    request.body() = body;
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    request.prepare_payload();
    http::response_parser<http::string_body> parser;
    // A longer answer fails the read, leaving status 0 and an error.
    parser.body_limit(64 * 1024);
    // One fixed point in time for the steps together: with a bound of 2000 ms, a lookup and
    // connect taking 1500 ms leave 500 ms to write and read.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const auto failed = [&reply](const char* step, const beast::error_code& ec) {
        reply.error = std::string(step) + ": " +
                      (ec == beast::error::timeout ? std::string("no answer in time") : ec.message());
    };

    resolver.async_resolve(
        witness.host, witness.port, [&](beast::error_code resolved, tcp::resolver::results_type results) {
            if (resolved) return failed("cannot resolve the witness's host", resolved);
            stream.expires_at(deadline);
            stream.async_connect(results, [&](beast::error_code connected, const tcp::endpoint&) {
                if (connected) return failed("cannot connect", connected);
                stream.expires_at(deadline);
                http::async_write(stream, request, [&](beast::error_code sent, std::size_t) {
                    if (sent) return failed("cannot send the checkpoint", sent);
                    stream.expires_at(deadline);
                    http::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
                        if (ec) return failed("no answer", ec);
                        // Reached for any HTTP status, error ones included; judging it is left to
                        // the caller.
                        reply.status = static_cast<int>(parser.get().result_int());
                        reply.body = parser.get().body();
                    });
                });
            });
        });
    // The lookup has no deadline of its own: the run is bounded instead.
    io.run_for(bound + std::chrono::milliseconds(100));
    // Not stopped means work was still pending when the run ended, such as a slow lookup.
    if (!io.stopped() && reply.status == 0 && reply.error.empty()) {
        reply.error = "no answer in time";
    }
    return reply;
}

}  // namespace quv_service
