// quv-log-witness: a witness of transparency logs (c2sp.org/tlog-witness,
// add-checkpoint, over plain HTTP). It cosigns a log's checkpoint when it
// extends the newest one it cosigned for that log, and keeps that one on disk.
//
//   quv-log-witness --key PEM --name NAME --state DIR --log VKEY... [--listen HOST:PORT]
//                   [--port-file FILE]
//
// One thread serves every connection, one request at a time: the check of a
// request's old size and the state it replaces are never interleaved with
// another request's. Exit codes in kExitCodes.

#include "witness.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The numbers are an interface for whatever starts the process, and kExitCodes repeats them in the
// --help footer, so a change here has to be made there too.
constexpr int kStopped = 0;
constexpr int kServingFailed = 1;
constexpr int kUsage = 2;
// Also returned when the port file cannot be written, although by then the address is already
// bound.
constexpr int kUnusable = 3;
constexpr int kCannotListen = 4;

constexpr const char* kExitCodes =
    "Exit codes: 0 stopped by SIGINT or SIGTERM (or --help); 1 serving failed after it started;\n"
    "2 a usage error (an option missing or malformed, a --log that is not a verifier key);\n"
    "3 the key, the state directory or a state file cannot be used (or another witness\n"
    "holds the directory); 4 the address cannot be listened on.";

// The time a connection may take to send a request or read an answer.
constexpr std::chrono::seconds kIoTimeout{30};

// Splits at the last colon, so an IPv6 host keeps its own: "[::1]:7380" gives host "::1" and port
// 7380. An empty host or port is refused. The host is not checked here; main passes it to
// make_address, which takes numeric addresses only, so "localhost:80" passes this function and
// ends in kCannotListen. On false, host may already have been overwritten.
bool splitListen(const std::string& listen, std::string& host, unsigned short& port) {
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == listen.size()) return false;
    host = listen.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::string digits = listen.substr(colon + 1);
    // At most five digits and nothing else, so stoul below can neither throw nor overflow. Signs
    // and spaces are refused here, while 70000 gets through and is caught by the range check.
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long value = std::stoul(digits);
    if (value > 65535) return false;
    port = static_cast<unsigned short>(value);
    return true;
}

// Writes to a temporary name and then renames, so a process polling for path finds either no new
// file or the complete port number. The inner scope closes the stream, and so flushes it, before
// the rename.
bool writePortFile(const std::string& path, unsigned short port) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << port << '\n';
        if (!out) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// Maps one request to an answer, synchronously. The target is compared whole, so
// "/add-checkpoint?x=1" gets 404, as does any method other than GET on "/". The status page sets
// no status and relies on the default of Answer.
quv::witness::Answer route(quv::witness::Witness& witness,
                           const http::request<http::string_body>& request) {
    quv::witness::Answer a;
    const std::string_view target = request.target();
    if (target == "/add-checkpoint") {
        if (request.method() != http::verb::post) {
            a.status = 405;
            a.body = "add-checkpoint takes POST\n";
            return a;
        }
        a = witness.addCheckpoint(request.body());
        // Only the first line of the body goes to the log, which keeps each refusal to one line;
        // without a newline, find gives npos and substr takes the whole body.
        if (a.status != 200) {
            std::cerr << "quv-log-witness: add-checkpoint refused, " << a.status << ": "
                      << a.body.substr(0, a.body.find('\n')) << '\n';
        }
        return a;
    }
    if (target == "/" && request.method() == http::verb::get) {
        a.body = "quv-log-witness\nverifier key " +
                 quv::tlog::formatWitnessKey(witness.verifierKey()) + "\n";
        for (const std::string& origin : witness.origins()) {
            a.body += "log " + origin + " " + std::to_string(witness.cosignedSize(origin)) + "\n";
        }
        return a;
    }
    a.status = 404;
    a.body = "not found\n";
    return a;
}

// One connection, alternating read and write until an error or a request without keep-alive. Each
// pending handler holds a shared_ptr to the session, and nothing else does, so the session is
// destroyed once no operation is outstanding. The witness is held by reference and must outlive
// all sessions.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, quv::witness::Witness& witness)
        : stream_(std::move(socket)), witness_(witness) {}

    // Separate from the constructor because shared_from_this needs a shared_ptr that already owns
    // the object.
    void start() { read(); }

private:
    void read() {
        // A parser handles a single message, so each request gets a new one, and its limits must
        // be set again. buffer_ is kept on purpose: it may already hold the first bytes of the
        // next request.
        parser_.emplace();
        parser_->header_limit(16 * 1024);
        parser_->body_limit(quv::witness::kMaxRequestBody);
        // Covers the whole read, including the wait for a first byte, so a kept-alive connection
        // that stays idle for 30 seconds is closed through the error path in onRead.
        stream_.expires_after(kIoTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->onRead(ec);
                         });
    }

    void onRead(beast::error_code ec) {
        // The one read error that is answered. The rest of the body is still unread and would be
        // taken for the next request, so the connection cannot be kept; 11 stands for HTTP/1.1.
        // Other errors, such as a timeout or the client closing between requests, just close.
        if (ec == http::error::body_limit) {
            quv::witness::Answer tooLarge;
            tooLarge.status = 413;
            tooLarge.body = "the body is too large\n";
            write(tooLarge, false, 11);
            return;
        }
        if (ec) {
            close();
            return;
        }
        // Refers into parser_, so it is valid only until the next read() replaces the parser.
        const http::request<http::string_body>& request = parser_->get();
        write(route(witness_, request), request.keep_alive(), request.version());
    }

    // Builds the answer in response_ because async_write needs the message to stay alive until its
    // handler runs, whereas the Answer passed in may be a temporary.
    void write(const quv::witness::Answer& a, bool keepAlive, unsigned version) {
        response_ = {};
        response_.version(version);
        response_.result(a.status);
        response_.set(http::field::server, "quv-log-witness");
        response_.set(http::field::content_type, a.contentType);
        if (a.status == 405) response_.set(http::field::allow, "POST");
        response_.body() = a.body;
        // Must follow version(), since whether a Connection header is needed depends on the HTTP
        // version.
        response_.keep_alive(keepAlive);
        // Derives Content-Length from the body, so it has to come after the body is set.
        response_.prepare_payload();
        stream_.expires_after(kIoTimeout);
        http::async_write(stream_, response_,
                          [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                              if (ec || !keepAlive) {
                                  self->close();
                              } else {
                                  self->read();
                              }
                          });
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.socket().close(ignored);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    quv::witness::Witness& witness_;
};

// Accepts one connection, then posts itself again, so one accept is pending at a time. A failed
// accept starts no session but does not end the loop. Both references are used by later handlers
// and must outlive them.
void accept(tcp::acceptor& acceptor, quv::witness::Witness& witness) {
    acceptor.async_accept([&acceptor, &witness](beast::error_code ec, tcp::socket socket) {
        if (!ec) std::make_shared<Session>(std::move(socket), witness)->start();
        if (acceptor.is_open()) accept(acceptor, witness);
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::string keyPath, name, stateDirectory, listen = "127.0.0.1:7380", portFile;
    std::vector<std::string> logTexts;
    CLI::App app{"quv-log-witness: cosigns transparency log checkpoints that extend the newest "
                 "one it cosigned (c2sp.org/tlog-witness, POST /add-checkpoint)"};
    app.add_option("--key", keyPath, "the witness's Ed25519 private key (PKCS#8 PEM)")->required();
    app.add_option("--name", name, "the witness's key name (e.g. witness.example/w1)")->required();
    app.add_option("--state", stateDirectory, "the directory of the cosigned checkpoints")
        ->required();
    app.add_option("--log", logTexts,
                   "a log's verifier key, NAME+ID+KEY (type 0x01); its name is the origin")
        ->required();
    app.add_option("--listen", listen, "HOST:PORT to serve HTTP on (port 0: any free port)")
        ->capture_default_str();
    app.add_option("--port-file", portFile, "file that receives the bound port once listening");
    app.footer(kExitCodes);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        // CLI11 reports --help as a parse error whose exit code is 0; its various nonzero codes
        // are all folded into kUsage.
        return code == 0 ? kStopped : kUsage;
    }

    // All command line checks come before the key and state directory are touched, so a usage
    // error leaves no trace on disk.
    std::vector<quv::tlog::VerifierKey> logs;
    for (const std::string& text : logTexts) {
        quv::tlog::VerifierKey key;
        std::string error;
        if (!quv::tlog::parseVerifierKey(text, key, error)) {
            std::cerr << "quv-log-witness: --log " << text << ": " << error << '\n';
            return kUsage;
        }
        logs.push_back(std::move(key));
    }
    std::string host;
    unsigned short port = 0;
    if (!splitListen(listen, host, port)) {
        std::cerr << "quv-log-witness: --listen wants HOST:PORT\n";
        return kUsage;
    }

    std::string error;
    auto cosigner = quv::tlog::Cosigner::fromPemFile(keyPath, name, error);
    if (!cosigner) {
        std::cerr << "quv-log-witness: " << error << '\n';
        return kUnusable;
    }
    // The witness's clock, in whole seconds since the Unix epoch.
    const auto now = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    };
    auto witness =
        quv::witness::Witness::open(std::move(cosigner), logs, stateDirectory, now, error);
    if (!witness) {
        std::cerr << "quv-log-witness: " << error << '\n';
        return kUnusable;
    }
    // std::endl flushes, so a parent process reading through a pipe gets the key at once.
    std::cout << "quv-log-witness: verifier key "
              << quv::tlog::formatWitnessKey(witness->verifierKey()) << std::endl;

    // Declared after witness and therefore destroyed before it, together with handlers still
    // pending and the sessions they own. The 1 tells Asio that a single thread will run it.
    asio::io_context io(1);
    tcp::acceptor acceptor(io);
    try {
        const tcp::endpoint endpoint(asio::ip::make_address(host), port);
        acceptor.open(endpoint.protocol());
        // Lets a restarted witness bind while connections of the previous process linger in
        // TIME_WAIT. It has to be set before bind.
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
    } catch (const std::exception& e) {
        std::cerr << "quv-log-witness: cannot listen on " << listen << ": " << e.what() << '\n';
        return kCannotListen;
    }
    // Read back from the socket, because with port 0 the system picks the number.
    const unsigned short bound = acceptor.local_endpoint().port();
    // Written only after listen(), so whoever sees the file can connect; the connection waits in
    // the backlog until io.run() starts.
    if (!portFile.empty() && !writePortFile(portFile, bound)) {
        std::cerr << "quv-log-witness: cannot write " << portFile << '\n';
        return kUnusable;
    }
    std::cerr << "quv-log-witness: serving " << witness->origins().size() << " log(s) on "
              << host << ":" << bound << '\n';

    asio::signal_set signals(io, SIGINT, SIGTERM);
    // Runs as an ordinary handler on the same thread, so a request being handled finishes first.
    // Answers not yet sent are dropped.
    signals.async_wait([&io](beast::error_code, int) { io.stop(); });
    accept(acceptor, *witness);
    try {
        // Blocks until stop() is called. An exception thrown in any handler, including from route,
        // comes out here and ends the process with kServingFailed.
        io.run();
    } catch (const std::exception& e) {
        std::cerr << "quv-log-witness: serving failed: " << e.what() << '\n';
        return kServingFailed;
    }
    return kStopped;
}
