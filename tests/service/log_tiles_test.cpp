// The transparency log as tiles: the log listener (--log-listen) serving
// c2sp.org/tlog-tiles over plain HTTP, and the folder the checkpoint thread
// publishes them in ("publishDirectory"). What both hold is read by Go's
// reference reader (tlog/tests/go/tilecheck) against the checkpoint's
// signature and root and the log's own entry lines; reads leave no audit
// line; everything else the listener is asked is refused, and a client
// address past its rate gets HTTP 429.
#include "log_test_support.h"
#include "service_fixture.h"
#include "test_keys.h"
#include "tool_run.h"

#include "quv/tlog/checkpoint.h"
#include "quv/tlog/note.h"
#include "quv/tlog/tiles.h"
#include "quv_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace tlog = quv::tlog;
using quv_service_test::Pki;
using quv_service_test::readText;
using quv_service_test::ServiceOptions;
using quv_service_test::ServiceProcess;

constexpr char kOrigin[] = "signing.example.com/quv-log";
constexpr char kFullCaching[] = "public, max-age=31536000, immutable";
constexpr char kPartialCaching[] = "public, max-age=60";

Pki& pki() {
    static Pki shared;  // made once per test program, removed at its exit
    return shared;
}

std::string logKeyFile() { return log_test::ed25519KeyFile(pki().dir + "/log-key.pem"); }

std::string verifierKey() {
    std::string why;
    const auto signer = tlog::NoteSigner::fromPemFile(logKeyFile(), kOrigin, why);
    if (!signer) throw std::runtime_error(why);
    return tlog::formatVerifierKey(signer->verifierKey());
}

std::size_t lineCount(const std::string& text) {
    std::size_t n = 0;
    for (const char c : text) n += c == '\n' ? 1 : 0;
    return n;
}

using log_test::occurrences;
using log_test::sample;
using log_test::waitFor;

struct Answer {
    int status = 0;  ///< 0: no answer
    std::string body;
    httplib::Headers headers;
    std::string header(const char* name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? "(none)" : it->second;
    }
};

// One request on a keep-alive connection of its own, from `from` (a loopback
// address) when given.
Answer request(int port, const std::string& method, const std::string& target,
               const std::string& from = "") {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(10));
    if (!from.empty()) client.set_interface(from);
    httplib::Result res = method == "GET"    ? client.Get(target.c_str())
                          : method == "HEAD" ? client.Head(target.c_str())
                          : method == "POST" ? client.Post(target.c_str(), "x", "text/plain")
                          : method == "PUT"  ? client.Put(target.c_str(), "", "text/plain")
                                             : client.Delete(target.c_str());
    if (!res) return {};
    return {res->status, res->body, res->headers};
}

// A loopback connection to `port`, closed at destruction; reads wait 20 s at most.
class Connection {
public:
    explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const timeval timeout{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        connected_ =
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool send(const std::string& text) const {
        return connected_ && ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) ==
                                 static_cast<ssize_t>(text.size());
    }
    /// What arrives until the peer closes (or `bytes` of it, or 20 s pass).
    std::string receive(std::size_t bytes = std::string::npos) const {
        std::string received;
        char buffer[16384];
        while (received.size() < bytes) {
            const ssize_t n =
                ::recv(fd_, buffer, std::min(sizeof buffer, bytes - received.size()), 0);
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return received;
    }
    /// Whether the peer closed it (rather than 20 s passing in silence).
    bool closedByPeer() const {
        char byte;
        const ssize_t n = ::recv(fd_, &byte, 1, 0);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

private:
    int fd_;
    bool connected_ = false;
};

// Sends `text` on one connection and reads until the listener closes it.
std::string exchange(int port, const std::string& text) {
    const Connection connection(port);
    return connection.send(text) ? connection.receive() : std::string();
}

std::uint64_t sizeOf(const std::string& note) {
    tlog::Checkpoint checkpoint;
    std::string why;
    return tlog::checkpointOfNote(note, checkpoint, why) ? checkpoint.size : 0;
}

// A service on a log of its own (made with log-init, as an operator does),
// with a log listener and a metrics listener, publishing its tiles in
// `publish` when that is given.
std::unique_ptr<ServiceProcess> loggedService(const std::string& name, const std::string& publish,
                                              const std::vector<std::string>& extraArgs = {}) {
    const std::string directory = pki().dir + "/" + name;
    const std::string keyFile = logKeyFile();
    quv_service_test::initTransparencyLog(directory, kOrigin, kOrigin, keyFile);
    ServiceOptions options;
    options.threads = 4;
    options.metrics = true;
    options.logListener = true;
    options.extraArgs = extraArgs;
    options.editConfig = [=](nlohmann::json& config) {
        config["transparencyLog"] = {{"origin", kOrigin},
                                     {"keyName", kOrigin},
                                     {"keyFile", keyFile},
                                     {"directory", directory}};
        if (!publish.empty()) config["transparencyLog"]["publishDirectory"] = publish;
    };
    return std::make_unique<ServiceProcess>(pki(), options);
}

// `count` signatures through the Client layer, from a few threads at once;
// the number answered.
int signItems(const ServiceProcess& service, int first, int count) {
    const std::string clientConfig = pki().clientConfig("tiles", service.port(), pki().caCert);
    std::atomic<int> next{first};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int item = next++; item < first + count; item = next++) {
                const std::string data = "tiled item " + std::to_string(item);
                char hexId[32];
                std::snprintf(hexId, sizeof hexId, "%016x%08x", 0x711e5u,
                              static_cast<unsigned>(item));
                if (log_test::signThroughClient(pki(), clientConfig, data, hexId)) {
                    ++answered;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    return answered.load();
}

// The listener's checkpoint once it covers `size` entries ("" when it does
// not within the deadline).
std::string checkpointCovering(int logPort, std::uint64_t size) {
    std::string note;
    waitFor([&] {
        const Answer answer = request(logPort, "GET", "/checkpoint");
        note = answer.status == 200 ? answer.body : "";
        return sizeOf(note) >= size;
    });
    return sizeOf(note) >= size ? note : "";
}

// Go's reader on a folder of tiles: the checkpoint under the log's key, every
// tile of its tree, each hash and bundle against the entry lines in
// `entries`, and each older checkpoint a prefix of it.
quv_test::ToolRun tilecheck(const std::string& folder, const std::string& entries,
                            const std::vector<std::string>& older) {
    std::vector<std::string> args = {"-dir",    folder,  "-vkey",    verifierKey(),
                                     "-origin", kOrigin, "-entries", entries};
    for (const std::string& note : older) args.insert(args.end(), {"-older", note});
    return quv_test::runProgram(QUV_TILECHECK, args);
}

// One service for the suite: 300 signatures (a full tile of 256 and the
// partial ones beside it), a checkpoint kept at 100 on the way, nothing signed
// after: the newest checkpoint stays the one of 300 entries.
struct Suite {
    std::string logDir = pki().dir + "/log-tiled";
    std::string publish = pki().dir + "/published";
    std::unique_ptr<ServiceProcess> service;
    std::string olderNote;  ///< the checkpoint of 100 entries
    std::string note;       ///< of 300

    Suite() {
        fs::create_directories(publish);
        service = loggedService("log-tiled", publish);
        if (!service->running() || service->logPort() <= 0) {
            throw std::runtime_error("the service did not start: " + service->errorOutput());
        }
        if (signItems(*service, 0, 100) != 100) throw std::runtime_error("signing failed");
        olderNote = checkpointCovering(service->logPort(), 100);
        if (signItems(*service, 100, 200) != 200) throw std::runtime_error("signing failed");
        note = checkpointCovering(service->logPort(), 300);
        if (sizeOf(olderNote) != 100 || sizeOf(note) != 300) {
            throw std::runtime_error("no checkpoints of 100 and 300 entries");
        }
    }
};

Suite& suite() {
    static Suite shared;
    return shared;
}

TEST(LogTiles, TheListenerServesTheNewestTreeAsGoReadsItWithoutAnAuditLine) {
    Suite& s = suite();
    const int port = s.service->logPort();
    const std::size_t auditLines = lineCount(readText(s.service->auditLog()));

    const std::string folder = pki().dir + "/fetched";
    const auto keep = [&](const std::string& path, const std::string& bytes) {
        fs::create_directories(fs::path(folder + "/" + path).parent_path());
        quv_test::writeFile(folder + "/" + path, bytes);
    };
    const Answer checkpoint = request(port, "GET", "/checkpoint");
    ASSERT_EQ(checkpoint.status, 200);
    EXPECT_EQ(checkpoint.body, s.note);
    EXPECT_EQ(checkpoint.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(checkpoint.header("Cache-Control"), "no-cache");
    keep("checkpoint", checkpoint.body);

    // Every tile of the tree of 300, and those of the older tree of 100 (its
    // partial tiles: what a reader that holds that checkpoint asks for).
    std::map<std::string, std::string> served;
    std::vector<tlog::TileId> tiles = tlog::tilesForSize(300);
    for (const tlog::TileId& older : tlog::tilesForSize(100)) tiles.push_back(older);
    for (const tlog::TileId& id : tiles) {
        const std::string path = tlog::tilePath(id);
        SCOPED_TRACE(path);
        const Answer tile = request(port, "GET", "/" + path);
        ASSERT_EQ(tile.status, 200) << tile.body;
        EXPECT_EQ(tile.header("Content-Type"), "application/octet-stream");
        EXPECT_EQ(tile.header("Cache-Control"), id.width == 256 ? kFullCaching : kPartialCaching);
        served[path] = tile.body;
        keep(path, tile.body);
    }
    // The older partial tiles are the first hashes and entries of the newer ones.
    EXPECT_EQ(served.at("tile/0/000.p/100"), served.at("tile/0/000").substr(0, 100 * 32));
    EXPECT_EQ(served.at("tile/entries/000").rfind(served.at("tile/entries/000.p/100"), 0), 0u);

    const std::string older = pki().dir + "/older-checkpoint";
    quv_test::writeFile(older, s.olderNote);
    const quv_test::ToolRun go = tilecheck(folder, s.logDir + "/entries", {older});
    EXPECT_EQ(go.exit, 0) << go.out << go.err;

    EXPECT_EQ(lineCount(readText(s.service->auditLog())), auditLines);
    const std::string metrics = quv_service_test::metricsText(s.service->metricsPort());
    EXPECT_GE(sample(metrics, "quv_log_listener_requests_total{result=\"http-200\"}"),
              static_cast<double>(tiles.size() + 1));
    EXPECT_EQ(sample(metrics, "quv_log_listener_rate_limited_total"), 0);
}

TEST(LogTiles, ThePublishFolderHoldsTheSameTilesAndCheckpoint) {
    Suite& s = suite();
    // The checkpoint thread publishes after each checkpoint it keeps.
    ASSERT_TRUE(waitFor([&] { return readText(s.publish + "/checkpoint") == s.note; }))
        << s.service->errorOutput();
    for (const tlog::TileId& id : tlog::tilesForSize(300)) {
        const std::string path = tlog::tilePath(id);
        SCOPED_TRACE(path);
        EXPECT_EQ(readText(s.publish + "/" + path),
                  request(s.service->logPort(), "GET", "/" + path).body);
    }
    const quv_test::ToolRun go = tilecheck(s.publish, s.logDir + "/entries", {});
    EXPECT_EQ(go.exit, 0) << go.out << go.err;
    const std::string metrics = quv_service_test::metricsText(s.service->metricsPort());
    EXPECT_EQ(sample(metrics, "quv_tlog_published_entries"), 300);
    EXPECT_EQ(sample(metrics, "quv_tlog_publish_failures_total"), 0);
}

TEST(LogTiles, WhatIsNotATileOfTheNewestTreeIsRefused) {
    Suite& s = suite();
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        int status;
        const char* header;  ///< a header the answer must have, with `value`
        const char* value;
    };
    const std::vector<Case> cases = {
        {"a full tile past the tree", "GET", "/tile/0/001", 404, "Cache-Control", "no-cache"},
        {"a partial tile wider than the tree", "GET", "/tile/0/001.p/45", 404, "Cache-Control",
         "no-cache"},
        {"an entry bundle past the tree", "GET", "/tile/entries/002", 404, nullptr, nullptr},
        {"a level the tree does not reach", "GET", "/tile/2/000.p/1", 404, nullptr, nullptr},
        {"a narrower partial tile inside the tree", "GET", "/tile/0/001.p/10", 200, "Cache-Control",
         kPartialCaching},
        {"an index without its zeros", "GET", "/tile/0/1", 400, nullptr, nullptr},
        {"a width of 0", "GET", "/tile/0/000.p/0", 400, nullptr, nullptr},
        {"a width of 256", "GET", "/tile/entries/000.p/256", 400, nullptr, nullptr},
        {"a level beyond 63", "GET", "/tile/64/000", 400, nullptr, nullptr},
        {"a trailing slash", "GET", "/tile/0/000/", 400, nullptr, nullptr},
        {"the root", "GET", "/", 404, nullptr, nullptr},
        {"a signing endpoint", "POST", "/v1/sign", 405, "Allow", "GET, HEAD"},
        {"the main listener's log endpoint", "GET", "/v1/log/checkpoint", 404, nullptr, nullptr},
        {"the metrics", "GET", "/metrics", 404, nullptr, nullptr},
        {"a query", "GET", "/checkpoint?after=100", 200, "Cache-Control", "no-cache"},
        {"POST of the checkpoint", "POST", "/checkpoint", 405, "Allow", "GET, HEAD"},
        {"PUT of a tile", "PUT", "/tile/0/000", 405, "Allow", "GET, HEAD"},
        {"DELETE of a tile", "DELETE", "/tile/0/000", 405, "Allow", "GET, HEAD"},
        {"HEAD of a tile", "HEAD", "/tile/0/000", 200, "Content-Length", "8192"},
        {"HEAD of a tile past the tree", "HEAD", "/tile/0/002", 404, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = request(s.service->logPort(), c.method, c.target);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        if (c.header != nullptr) {
            EXPECT_EQ(answer.header(c.header), c.value);
        }
        if (std::string(c.method) == "HEAD") {
            EXPECT_EQ(answer.body, "");
        }
    }
    // Still the tree of 300: no case was read past it.
    EXPECT_EQ(request(s.service->logPort(), "GET", "/checkpoint").body, s.note);
}

// A HEAD's answer says the GET's length and carries no body: the next
// answer on the connection follows its head at once.
TEST(LogTiles, HeadAndGetAnswerInTurnOnOneConnection) {
    Suite& s = suite();
    const std::string answers = exchange(s.service->logPort(),
                                         "HEAD /tile/0/000 HTTP/1.1\r\nHost: log\r\n\r\n"
                                         "GET /checkpoint HTTP/1.1\r\nHost: log\r\n"
                                         "Connection: close\r\n\r\n");
    const std::size_t firstEnd = answers.find("\r\n\r\n");
    ASSERT_NE(firstEnd, std::string::npos) << answers;
    const std::string head = answers.substr(0, firstEnd);
    const std::string rest = answers.substr(firstEnd + 4);
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Length: 8192"), std::string::npos) << head;
    EXPECT_EQ(rest.rfind("HTTP/1.1 200", 0), 0u) << rest.substr(0, 200);
    EXPECT_EQ(rest.substr(rest.find("\r\n\r\n") + 4), s.note);
}

TEST(LogTiles, AnAddressPastItsRateGets429AndAnotherAddressIsServed) {
    // One request a second in bursts of two: however slow this machine, the
    // first two pass and twenty in a row do not all pass.
    const auto service = loggedService("log-rated", "", {"--log-rate", "1"});
    ASSERT_TRUE(service->running()) << service->errorOutput();
    int limited = 0;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const Answer answer = request(service->logPort(), "GET", "/checkpoint");
        if (i < 2) {
            EXPECT_EQ(answer.status, 200);
        } else {
            EXPECT_TRUE(answer.status == 200 || answer.status == 429) << answer.status;
        }
        if (answer.status == 429) {
            ++limited;
            EXPECT_EQ(answer.header("Retry-After"), "1");
        }
    }
    EXPECT_GT(limited, 0);
    EXPECT_EQ(request(service->logPort(), "GET", "/checkpoint", "127.0.0.2").status, 200);
    const std::string metrics = quv_service_test::metricsText(service->metricsPort());
    EXPECT_GE(sample(metrics, "quv_log_listener_rate_limited_total"), limited);
    EXPECT_GE(sample(metrics, "quv_log_listener_requests_total{result=\"http-429\"}"), limited);
}

// Publishing is a copy for readers: while the folder cannot be made, the
// service signs and keeps checkpoints as ever, counts each failed attempt,
// says so once, and publishes as soon as it can.
TEST(LogTiles, APublishFolderThatCannotBeMadeStopsNeitherSignaturesNorCheckpoints) {
    const std::string parent = pki().dir + "/publish-parent";  // missing at first
    const std::string folder = parent + "/tiles";
    const auto service = loggedService("log-unpublished", folder);
    ASSERT_TRUE(service->running()) << service->errorOutput();
    const auto metric = [&](const char* name) {
        return sample(quv_service_test::metricsText(service->metricsPort()), name);
    };
    ASSERT_EQ(signItems(*service, 0, 5), 5);
    EXPECT_EQ(sizeOf(checkpointCovering(service->logPort(), 5)), 5u);
    EXPECT_EQ(quv_service_test::healthStatus(service->port()), 200);
    EXPECT_TRUE(waitFor([&] { return metric("quv_tlog_publish_failures_total") >= 2; }));
    EXPECT_EQ(metric("quv_tlog_published_entries"), 0);

    fs::create_directories(parent);
    EXPECT_TRUE(waitFor([&] { return sizeOf(readText(folder + "/checkpoint")) == 5; }));
    EXPECT_TRUE(waitFor([&] { return metric("quv_tlog_published_entries") == 5; }));
    const std::string said = service->errorOutput();
    EXPECT_EQ(occurrences(said, "tiles cannot be published in " + folder), 1u) << said;
    EXPECT_EQ(occurrences(said, "tiles are published in " + folder + " again"), 1u) << said;
}

// The listener's own caps: a quarter of its connections from one address (a
// client that only holds connections open takes no more), apart from the
// clients' caps; a kept-alive connection closes once idle for the
// configuration's keepAliveSeconds (1 s in the fixture).
TEST(LogTiles, ConnectionsAreCappedPerAddressAndIdleOnesClosed) {
    const auto service = loggedService("log-capped", "", {"--head-timeout-ms", "60000"});
    ASSERT_TRUE(service->running()) << service->errorOutput();
    const int port = service->logPort();
    std::vector<std::unique_ptr<Connection>> silent;
    for (int i = 0; i < 64; ++i) silent.push_back(std::make_unique<Connection>(port));
    const std::string get = "GET /checkpoint HTTP/1.1\r\nHost: log\r\n\r\n";
    EXPECT_EQ(exchange(port, get), "");  // the 65th from this address
    EXPECT_EQ(request(port, "GET", "/checkpoint", "127.0.0.3").status, 200);  // another one's
    EXPECT_GE(sample(quv_service_test::metricsText(service->metricsPort()),
                     "quv_log_listener_refused_connections_total{reason=\"address-limit\"}"),
              1);
    silent.clear();  // and the listener sees them go
    EXPECT_TRUE(waitFor([&] {
        return sample(quv_service_test::metricsText(service->metricsPort()),
                      "quv_log_listener_open_connections") == 0;
    }));

    const Connection kept(port);
    ASSERT_TRUE(kept.send(get));
    EXPECT_EQ(kept.receive(12), "HTTP/1.1 200");
    kept.receive();  // the rest of the answer, then the close at the idle deadline
    EXPECT_TRUE(kept.closedByPeer());
}

TEST(LogTiles, TheLogListenerNeedsATransparencyLog) {
    ServiceOptions options;
    options.logListener = true;  // and no "transparencyLog"
    ServiceProcess service(pki(), options);
    EXPECT_FALSE(service.running());
    EXPECT_NE(service.errorOutput().find("--log-listen serves the transparency log"),
              std::string::npos)
        << service.errorOutput();
}

TEST(LogTiles, CheckConfigWantsAWritablePublishFolder) {
    const std::string logDir = pki().dir + "/log-checked";
    quv_service_test::initTransparencyLog(logDir, kOrigin, kOrigin, logKeyFile());
    const std::string existing = pki().dir + "/publish-here";
    fs::create_directories(existing);
    quv_test::writeFile(pki().dir + "/publish-file", "not a folder");
    struct Case {
        const char* name;
        std::string folder;
        int exit;
        const char* said;
    };
    const std::vector<Case> cases = {
        {"an existing folder", existing, 0, "valid"},
        {"a missing folder", pki().dir + "/publish-missing", 1, "does not exist"},
        {"a file", pki().dir + "/publish-file", 1, "is not a folder"},
        {"the log's own directory", logDir, 1, "must not be the log's directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const nlohmann::json config = log_test::checkableConfig(
            pki(), {{"origin", kOrigin},
                    {"keyName", kOrigin},
                    {"keyFile", logKeyFile()},
                    {"directory", logDir},
                    {"publishDirectory", c.folder}});
        const std::string file = pki().dir + "/checked.json";
        quv_test::writeFile(file, config.dump());
        const quv_test::ToolRun check =
            quv_test::runProgram(QUV_SIGNING_SERVICE_PATH, {"--check-config", file});
        EXPECT_EQ(check.exit, c.exit) << check.out << check.err;
        EXPECT_NE((check.out + check.err).find(c.said), std::string::npos)
            << check.out << check.err;
    }
}

}  // namespace
