// The signing service's transport against hostile and broken peers on
// loopback: idle and trickling connections, slow clients, floods, the caps,
// the busy answer, strict request headers, health, metrics and stopping.
// Deadlines are set short on the command line so that the tests stay fast.
#include "peer.h"
#include "service_fixture.h"
#include "test_keys.h"

#include "quv/base64.h"

#include <quv_client.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quv_service_test::HttpAnswer;
using quv_service_test::Pki;
using quv_service_test::ServiceProcess;
using quv_service_test::TcpPeer;
using quv_service_test::TlsPeer;
using quv_service_test::httpRequest;
using quv_service_test::statusOf;

// Points to the environment's object without owning it. It is null before SetUp and after
// TearDown, so only code that runs inside a test may use it, not the initializer of a
// namespace-level constant.
Pki* pki = nullptr;

// Creates the certificates and keys once for the whole run and shares them among the tests, each
// of which starts its own service process with them.
class PkiEnvironment : public testing::Environment {
public:
    void SetUp() override {
        // Peers write into connections the service has closed.
        std::signal(SIGPIPE, SIG_IGN);
        owner_ = std::make_unique<Pki>();
        pki = owner_.get();
    }
    void TearDown() override {
        // The shared pointer is cleared before the object is destroyed, so it never points to
        // freed memory.
        pki = nullptr;
        owner_.reset();
    }

private:
    std::unique_ptr<Pki> owner_;
};

// GoogleTest takes ownership of the environment, so it is not deleted here. Registering it from an
// initializer gets it in place before the tests run, without a main function in this source.
const auto* const kEnvironment = testing::AddGlobalTestEnvironment(new PkiEnvironment);

// Handshake and request head get 1.5 s each. A body gets 1 s plus the time its size takes at 1024
// bytes per second. The waits in the hostile-peer test are derived from these values and have to
// change with them.
const std::vector<std::string> kShortDeadlines = {
    "--handshake-timeout-ms", "1500", "--head-timeout-ms", "1500",
    "--request-timeout-ms",   "1000", "--min-rate",        "1024"};

// The first list is taken by value, so a shared constant such as kShortDeadlines can be extended
// without being changed.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// A legitimate client: the Client layer with client-a's certificate.
class Signer {
public:
    // Reads the shared certificates, so a Signer can be built only while a test runs. The timeouts
    // are in milliseconds and go into the client's configuration text; a test that expects long
    // queues must raise them.
    Signer(int port, const std::string& name, int connectTimeoutMs = 2000, int timeoutMs = 5000)
        : config_(pki->clientConfig(name, port, pki->caCert, connectTimeoutMs, timeoutMs)),
          publicPem_(quv_service_test::readText(pki->signingPublicA)) {}

    // Signs `size` bytes; true when the signature arrives and verifies.
    bool sign(std::size_t size, std::uint8_t fill, std::chrono::steady_clock::duration* took = nullptr) const {
        // Calls sign_binary as a client program would and then checks the returned signature with
        // the public key. A call that fails and a signature that doesn't verify both give false.
        const std::vector<std::uint8_t> data(size, fill);
        const std::int32_t spid = quv_service_test::kSpid;
        const std::int32_t keyId = quv_service_test::kKeyA;
        const std::uint32_t length = static_cast<std::uint32_t>(data.size());
        std::vector<std::uint8_t> signature(256);
        // The size goes in as the capacity of the buffer and is read back as the length of the
        // signature. 256 bytes is the length of a signature by a 2048-bit RSA key.
        std::uint32_t signatureSize = 256;
        std::vector<std::uint8_t> extra(2048);
        std::uint32_t extraSize = 2048;
        std::uint32_t status = 0;
        const auto start = std::chrono::steady_clock::now();
        const std::int32_t rc =
            sign_binary("0123abcd", &spid, &keyId, data.data(), &length, signature.data(),
                        &signatureSize, extra.data(), &extraSize, config_.c_str(), "NOTSET",
                        pki->clientA.c_str(), &status);
        // The time covers the client call alone, without the verification, and is stored for
        // failed calls too, so slow failures also count towards the slowest time.
        if (took != nullptr) *took = std::chrono::steady_clock::now() - start;
        if (rc != 0) return false;
        // The buffer is cut to the reported length before verifying, since leftover bytes would
        // make a good signature fail.
        signature.resize(signatureSize);
        return quv_test::verifiesWith(publicPem_, data, signature);
    }

private:
    std::string config_;
    std::string publicPem_;
};

// Builds a sign request with valid header values by default, so a test overrides only the one it
// is about. The header lines are separated by a bare "\n" in the form httpRequest takes.
std::string signRequest(const std::string& body, const std::string& spid = "7",
                        const std::string& keyId = "3", const std::string& hexId = "0a1b") {
    return httpRequest("POST", "/v1/sign",
                       "Quv-Spid: " + spid + "\nQuv-Key-Id: " + keyId + "\nQuv-Hex-Id: " + hexId,
                       body);
}

// The metrics text of a service started with --metrics-listen 127.0.0.1:port.
std::string metricsAt(int port) {
    // Returns the whole HTTP answer including its head, which lets a test check the status line as
    // well. A failed connection or send gives an empty text, for which sample() then returns -1.
    TcpPeer peer(port);
    if (!peer.connected()) return "";
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(peer.fd(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return "";
    std::string text;
    char chunk[4096];
    // Reads until the peer closes the connection or an error occurs, not until a given length. One
    // recv may deliver only a part of the text, so the pieces are appended.
    for (;;) {
        const ssize_t n = ::recv(peer.fd(), chunk, sizeof chunk, 0);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

// The value of one sample line ("name{labels}" exactly as written), or -1.
double sample(const std::string& text, const std::string& series) {
    // The newline before and the blank after the name make sure that a whole sample line is
    // matched, not a comment line or a longer name. For "quv_queue_depth 0" the name has 15
    // characters, so the number starts 17 after the match: the name plus the newline and the
    // blank.
    const std::size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + series.size() + 2));
}

int freePort() { return quv_service_test::closedPort(); }

// Runs the service binary with `args` to its end; exit status and output.
struct RunResult {
    // Stays -1 when the command couldn't be started or didn't end by a normal exit, so it can't be
    // mistaken for an exit status.
    int exit = -1;
    std::string output;
};

RunResult runService(const std::string& args) {
    RunResult run;
    // The text is run by a shell, so a caller must quote paths that may hold special characters.
    // Error output is joined to standard output, because the tests look for error messages in the
    // same text.
    const std::string command = std::string(QUV_SIGNING_SERVICE_PATH) + " " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) run.output += chunk;
    // pclose waits for the command to end. Arguments that let the service start and keep running
    // would therefore block the test, unless they also limit its lifetime.
    const int status = pclose(pipe);
    if (WIFEXITED(status)) run.exit = WEXITSTATUS(status);
    return run;
}

// Four kinds of peers occupy connections while real clients sign. The test then checks three
// things in turn: the clients were served promptly, every hostile connection was closed, and the
// metrics give the right reason for each closing.
TEST(HostilePeers, LegitimateSignaturesArriveWhileIdleTricklingAndSlowPeersHoldConnections) {
    const int metricsPort = freePort();
    ServiceProcess service(*pki, 8, {},
                           with(kShortDeadlines, {"--metrics-listen",
                                                  "127.0.0.1:" + std::to_string(metricsPort)}));
    ASSERT_TRUE(service.running());
    // Taken before the first connection is opened, so the total time checked later covers the
    // opening of all the peers as well.
    const auto opened = std::chrono::steady_clock::now();

    // 1,000 idle TCP connections from 20 addresses.
    std::vector<std::unique_ptr<TcpPeer>> idle;
    for (int i = 0; i < 1000; ++i) {
        idle.push_back(std::make_unique<TcpPeer>(service.port(), "127.0.1." + std::to_string(1 + i % 20)));
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    // 50 peers trickling a TLS ClientHello, 50 trickling a request head after
    // their handshake, 32 authenticated clients sending a body far below the
    // minimum rate.
    std::vector<std::unique_ptr<TcpPeer>> handshakeTricklers;
    std::vector<std::unique_ptr<TlsPeer>> headTricklers;
    std::vector<std::unique_ptr<TlsPeer>> slowClients;
    // Both groups use ten addresses each, so there are five connections per address. The head
    // tricklers complete their TLS handshake first, and only then does the deadline for the
    // request head apply to them.
    for (int i = 0; i < 50; ++i) {
        handshakeTricklers.push_back(std::make_unique<TcpPeer>(service.port(), "127.0.2." + std::to_string(1 + i % 10)));
        headTricklers.push_back(std::make_unique<TlsPeer>(service.port(), pki->caCert, pki->clientA,
                                                          "127.0.3." + std::to_string(1 + i % 10)));
        ASSERT_TRUE(headTricklers.back()->ready()) << i;
    }
    for (int i = 0; i < 32; ++i) {
        slowClients.push_back(std::make_unique<TlsPeer>(service.port(), pki->caCert, pki->clientA,
                                                        "127.0.4." + std::to_string(1 + i % 8)));
        ASSERT_TRUE(slowClients.back()->ready()) << i;
        // The head is complete and announces 2000 bytes, but no body is sent yet. The trickling
        // thread adds 10 bytes per step for at most 100 steps, so at most 1000 bytes are sent and
        // the request can never complete.
        ASSERT_TRUE(slowClients.back()->send(httpRequest(
            "POST", "/v1/sign", "Quv-Spid: 7\nQuv-Key-Id: 3\nQuv-Hex-Id: 0a\nContent-Length: 2000",
            "", false)));
    }
    // The length is given because the text contains NUL bytes, at which the plain constructor
    // would stop.
    const std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    const std::string head = signRequest(std::string(16, 'x'));
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        // At 100 ms a step the loop ends by itself after some ten seconds, even if the flag is
        // never set.
        for (std::size_t step = 0; !done && step < 100; ++step) {
            // Each peer sends one byte every 100 ms, about 15 bytes within its deadline of 1.5 s.
            // A timeout that started anew with each byte would never expire here, so the deadline
            // has to count for the handshake or the head as a whole. Failed sends are ignored,
            // since the service closes these connections along the way.
            for (auto& peer : handshakeTricklers) peer->sendSome(std::string(1, hello[step % hello.size()]));
            for (auto& peer : headTricklers) peer->send(std::string(1, head[step % head.size()]));
            // Ten bytes every 100 ms make about 100 bytes per second, a tenth of the minimum rate
            // of 1024.
            for (auto& peer : slowClients) peer->send(std::string(10, 'd'));
            std::this_thread::sleep_for(100ms);
        }
    });

    // Meanwhile 8 legitimate clients sign 10 times each.
    constexpr int kThreads = 8;
    constexpr int kCalls = 10;
    // Every thread writes only the element with its own index, and the results are read after the
    // joins, so no lock is needed.
    std::vector<int> good(kThreads, 0);
    std::vector<std::chrono::steady_clock::duration> slowest(kThreads, std::chrono::steady_clock::duration::zero());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const Signer signer(service.port(), "legit-" + std::to_string(t));
            for (int i = 0; i < kCalls; ++i) {
                std::chrono::steady_clock::duration took{};
                // The fill byte t * 10 + i takes each value from 0 to 79 once, so all 80
                // signatures are over different data.
                if (signer.sign(1000, static_cast<std::uint8_t>(t * kCalls + i), &took)) ++good[t];
                slowest[t] = std::max(slowest[t], took);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kCalls) << t;
    const auto worst = *std::max_element(slowest.begin(), slowest.end());
    // The 32 slow clients outnumber the 8 workers four to one. If a worker waited for an
    // unfinished body, the real clients would be held up until the body deadlines passed, and this
    // limit would be missed.
    EXPECT_LT(worst, 2s) << "slowest legitimate signature";

    // Every hostile connection is closed by its deadline: handshake and head
    // 1.5 s, the slow bodies 1 s plus 2000 bytes at 1024 bytes/s.
    const auto since = [&] { return std::chrono::steady_clock::now() - opened; };
    // The connections are awaited one after another, but their deadlines run at the same time. The
    // first wait may take most of a deadline, and the later ones mostly find the connection closed
    // already.
    for (std::size_t i = 0; i < idle.size(); ++i) {
        ASSERT_TRUE(idle[i]->closedWithin(4s)) << "idle " << i;
    }
    for (std::size_t i = 0; i < handshakeTricklers.size(); ++i) {
        EXPECT_TRUE(handshakeTricklers[i]->closedWithin(2s)) << "handshake trickler " << i;
    }
    // Checked while the trickling thread may still be sending, so these connections ended although
    // their peers had not stopped.
    EXPECT_LT(since(), 8s);
    done = true;
    // The thread uses the peer lists and the texts by reference, so it has to end before they go
    // out of scope.
    trickle.join();
    for (std::size_t i = 0; i < headTricklers.size(); ++i) {
        EXPECT_TRUE(headTricklers[i]->tcp().closedWithin(2s)) << "head trickler " << i;
    }
    for (std::size_t i = 0; i < slowClients.size(); ++i) {
        // The body deadline comes to 1 s plus 2000 / 1024 s, together about 2.95 s from the start
        // of the request.
        EXPECT_TRUE(slowClients[i]->tcp().closedWithin(3s)) << "slow client " << i;
    }
    // A connection is counted on the service's thread just after its socket
    // closes, so the last counts may follow the closes seen here: read the
    // metrics until they hold every deadline, within a bound.
    const auto closedBy = [](const std::string& text, const char* reason) {
        // The label has to be written exactly as the service prints it. A reason that was never
        // counted, and so has no line, gives -1 and fails the comparisons below.
        return sample(text, std::string("quv_refused_connections_total{reason=\"") + reason + "\"}");
    };
    std::string metrics;
    // The loop has no condition of its own. It ends when all three counts are reached or when five
    // seconds have passed, and in both cases the last text read is what gets checked.
    for (const auto until = std::chrono::steady_clock::now() + 5s;;) {
        metrics = metricsAt(metricsPort);
        // 1050 is the sum of the 1000 idle connections and the 50 handshake tricklers, as neither
        // group ever completes a handshake.
        const bool all = closedBy(metrics, "handshake-deadline") >= 1050 &&
                         closedBy(metrics, "head-deadline") >= 50 &&
                         closedBy(metrics, "body-deadline") >= 32;
        if (all || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(closedBy(metrics, "handshake-deadline"), 1050) << metrics;
    EXPECT_GE(closedBy(metrics, "head-deadline"), 50) << metrics;
    EXPECT_GE(closedBy(metrics, "body-deadline"), 32) << metrics;
    // Exactly 8 * 10 = 80 successful signatures. The unfinished requests of the slow clients must
    // not appear among them.
    EXPECT_EQ(sample(metrics, "quv_requests_total{operation=\"sign\",result=\"0x00000000\"}"),
              kThreads * kCalls);
}

// The total limit is 4 and the limit per address 8, so with all peers on one address only the
// total can take effect. The test tells connections that are busy, which are kept, from idle ones,
// which may be closed to make room.
TEST(Caps, IdleKeepAliveConnectionsMakeRoomAtTheLimit) {
    const int metricsPort = freePort();
    ServiceProcess service(*pki, 2, {},
                           {"--max-connections", "4", "--max-connections-per-address", "8", "--metrics-listen",
                            "127.0.0.1:" + std::to_string(metricsPort)});
    ASSERT_TRUE(service.running());
    {
        // Four connections in their handshake are not idle: a fifth is refused.
        std::vector<std::unique_ptr<TcpPeer>> busy;
        for (int i = 0; i < 4; ++i) busy.push_back(std::make_unique<TcpPeer>(service.port()));
        // Gives the service time to accept the four, so that the next connection really is the
        // fifth one it sees.
        std::this_thread::sleep_for(100ms);
        TcpPeer refused(service.port());
        EXPECT_TRUE(refused.closedWithin(1s));
        // The refusal must fall on the newcomer and leave the four connections in their handshake
        // open.
        for (auto& peer : busy) EXPECT_FALSE(peer->closedWithin(10ms));
    }
    std::this_thread::sleep_for(300ms);  // the service sees them go
    // Four keep-alive connections that each had an answer; the fifth
    // connection closes the one idle the longest and is served.
    std::vector<std::unique_ptr<TlsPeer>> kept;
    const std::string permissions = httpRequest("GET", "/v1/permissions", "");
    // The connections are opened and answered one after the other, so kept[0] has been idle the
    // longest and kept[3] the shortest. The choice of the connection to close is checked against
    // this order.
    for (int i = 0; i < 4; ++i) {
        kept.push_back(std::make_unique<TlsPeer>(service.port(), pki->caCert, pki->clientA));
        EXPECT_EQ(statusOf(kept.back()->exchange(permissions)), 0) << i;
    }
    TlsPeer fifth(service.port(), pki->caCert, pki->clientA);
    // Asserted because a refused connection would also make the exchange below fail, and the
    // metrics printed here show which limit was applied.
    ASSERT_TRUE(fifth.ready()) << metricsAt(metricsPort);
    EXPECT_EQ(statusOf(fifth.exchange(permissions)), 0);
    EXPECT_TRUE(kept[0]->tcp().closedWithin(500ms));
    // Only one place was needed, so the connection used most recently has to survive.
    EXPECT_FALSE(kept[3]->tcp().closedWithin(10ms));
    const std::string metrics = metricsAt(metricsPort);
    // One refusal from the first part and one eviction from the second. Reading the metrics while
    // four clients are connected must not add to either count.
    EXPECT_EQ(sample(metrics, "quv_refused_connections_total{reason=\"connection-limit\"}"), 1) << metrics;
    EXPECT_EQ(sample(metrics, "quv_refused_connections_total{reason=\"evicted-idle\"}"), 1);
}

TEST(Caps, ConnectionsPerClientAddress) {
    // The limit of 3 is reached by one address while another stays free, which shows that
    // connections are counted per address and not in total.
    ServiceProcess service(*pki, 2, {}, {"--max-connections-per-address", "3"});
    ASSERT_TRUE(service.running());
    std::vector<std::unique_ptr<TcpPeer>> three;
    for (int i = 0; i < 3; ++i) three.push_back(std::make_unique<TcpPeer>(service.port(), "127.0.5.1"));
    // The first three have to be accepted before the fourth arrives, otherwise a different one
    // might be refused.
    std::this_thread::sleep_for(100ms);
    TcpPeer fourth(service.port(), "127.0.5.1");
    TcpPeer otherAddress(service.port(), "127.0.5.2");
    EXPECT_TRUE(fourth.closedWithin(1s));
    // Waits longer than the other checks for an open connection, so that a delayed refusal of the
    // second address would be noticed.
    EXPECT_FALSE(otherAddress.closedWithin(200ms));
    for (auto& peer : three) EXPECT_FALSE(peer->closedWithin(10ms));
    // A legitimate client from yet another address is served.
    EXPECT_TRUE(Signer(service.port(), "per-address").sign(100, 1));
}

// With 64 callers and 8 workers most requests have to wait for a turn. All 64 * 3 = 192 must still
// be signed, since no busy answer is allowed as long as the queue has room.
TEST(Workers, ConcurrentClientsQueueForEightWorkers) {
    ServiceProcess service(*pki, 8);
    ASSERT_TRUE(service.running());
    constexpr int kThreads = 64;
    constexpr int kCalls = 3;
    std::vector<int> good(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Queueing is the point here, not latency: 64 callers on 8 workers
            // of a sanitizer build on a busy machine wait seconds for a turn.
            const Signer signer(service.port(), "queued-" + std::to_string(t), 30000,
                                300000);
            for (int i = 0; i < kCalls; ++i) {
                if (signer.sign(256, static_cast<std::uint8_t>(t + i))) ++good[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kCalls) << t;
}

// One worker and one waiting place face 16 clients that each have one request open at a time, so
// most of them find the queue full. Each answer must be either a signature or the busy answer, and
// both kinds must occur.
TEST(Workers, FullQueueGetsAFastBusyAnswer) {
    ServiceProcess service(*pki, 1, {}, {"--queue-limit", "1"});
    ASSERT_TRUE(service.running());
    constexpr int kThreads = 16;
    constexpr int kCalls = 25;
    std::atomic<int> signed_{0};
    std::atomic<int> busy{0};
    std::atomic<int> other{0};
    std::vector<std::thread> threads;
    const std::string request = signRequest(std::string(4096, 's'));
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // One connection serves all 25 calls of a thread. If a busy answer closed it, the
            // following exchanges would fail and be counted as "other".
            TlsPeer peer(service.port(), pki->caCert, pki->clientA);
            for (int i = 0; i < kCalls; ++i) {
                // A busy answer keeps the connection: the request was read.
                const HttpAnswer answer = peer.exchange(request);
                if (answer.code == 200 && statusOf(answer) == 0) {
                    ++signed_;
                } else if (answer.code == 503 && answer.head.find("Retry-After: 1") != std::string::npos) {
                    // A busy answer counts only with code 503 and the Retry-After header, which
                    // tells the client when to try again.
                    ++busy;
                } else {
                    ++other;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(other, 0);
    EXPECT_GT(busy, 0);
    EXPECT_GT(signed_, 0);
    // 16 * 25 = 400 requests, each of them counted once as signed or as busy, so none went without
    // an answer.
    EXPECT_EQ(signed_ + busy, kThreads * kCalls);
}

// Floods from peers without a certificate: nothing but the head is read, and
// the service's memory stays within a bound.
TEST(Floods, WithoutCertificateRefusedInBoundedMemory) {
    ServiceProcess service(*pki, 2);
    ASSERT_TRUE(service.running());
    // The resident size of the idle service, measured before the first flood, is what the peak is
    // compared with at the end. The assertion catches a failed reading, which would make that
    // comparison meaningless.
    const long before = quv_service_test::memoryOf(service.pid()).residentKiB;
    ASSERT_GT(before, 0);
    const std::string mebibyte(1 << 20, 'z');
    // The chunk size is hexadecimal: 100000 is 1,048,576 bytes, the same as the 1 << 20 bytes of
    // the text that follows.
    std::string chunk = "100000\r\n" + mebibyte + "\r\n";
    struct Flood {
        const char* name;
        std::string head;
        std::string repeat;
    };
    // Each flood has a head that is sent once and a piece that is repeated. The gzip case declares
    // 209,715,200 bytes, which is 200 MiB, and the header flood never ends its head.
    const std::vector<Flood> floods = {
        {"chunked 200 MiB",
         "POST /v1/sign HTTP/1.1\r\nHost: x\r\nQuv-Spid: 7\r\nQuv-Key-Id: 3\r\nQuv-Hex-Id: 0a\r\n"
         "Transfer-Encoding: chunked\r\n\r\n",
         chunk},
        {"gzip body",
         "POST /v1/sign HTTP/1.1\r\nHost: x\r\nQuv-Spid: 7\r\nQuv-Key-Id: 3\r\nQuv-Hex-Id: 0a\r\n"
         "Content-Encoding: gzip\r\nContent-Length: 209715200\r\n\r\n",
         mebibyte},
        {"100 MiB of headers", "POST /v1/sign HTTP/1.1\r\nHost: x\r\n",
         "X-Fill: " + std::string(1000, 'h') + "\r\n"},
    };
    std::vector<std::thread> threads;
    // Three floods, each run by four peers at the same time, give 12 slots. The index modulo 3
    // selects the flood, and a thread writes only to its own slots.
    std::vector<std::size_t> sent(floods.size() * 4, 0);
    std::vector<int> closed(floods.size() * 4, 0);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        threads.emplace_back([&, i] {
            const Flood& flood = floods[i % floods.size()];
            TlsPeer peer(service.port(), pki->caCert);  // no certificate
            // Returning here leaves the "closed" slot at 0, so a peer that couldn't connect fails
            // the test instead of passing unnoticed.
            if (!peer.ready() || !peer.send(flood.head)) return;
            std::size_t total = 0;
            while (total < (200u << 20) && peer.send(flood.repeat)) total += flood.repeat.size();
            sent[i] = total;
            // Fewer than 200 MiB sent means that a send failed because the connection was gone. If
            // everything was accepted, the service still has to close the connection within five
            // seconds.
            closed[i] = total < (200u << 20) || peer.tcp().closedWithin(5s) ? 1 : 0;
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Taken after all floods have ended. The check below uses the peak and not the current size,
    // so memory that was needed for a moment and then released counts as well.
    const quv_service_test::Memory after = quv_service_test::memoryOf(service.pid());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(floods[i % floods.size()].name);
        EXPECT_EQ(closed[i], 1);
        // What the service took before it closed: little more than the
        // socket buffers.
        EXPECT_LT(sent[i], 64u << 20);
    }
    // The bound: 32 MiB above what it held before the floods.
    EXPECT_LT(after.peakKiB - before, 32 * 1024) << "before " << before << " KiB";
    // And it still serves.
    EXPECT_TRUE(Signer(service.port(), "after-floods").sign(100, 2));
}

// Framing and encoding from a client with a good certificate.
TEST(Requests, FramingAndEncodingRefused) {
    ServiceProcess service(*pki, 2);
    ASSERT_TRUE(service.running());
    // Ends with a newline so that a case can append another header line directly.
    const std::string sign = "Quv-Spid: 7\nQuv-Key-Id: 3\nQuv-Hex-Id: 0a\n";
    std::string twoMiBChunked;
    // Two chunks of 1 MiB without the closing chunk of size 0. The service has to refuse the body
    // by what has arrived so far, because its end never comes.
    for (int i = 0; i < 2; ++i) twoMiBChunked += "100000\r\n" + std::string(1 << 20, 'c') + "\r\n";
    struct Case {
        const char* name;
        std::string request;
        int code;
        long long status;  // -1: no status word
    };
    // Only the small chunked request is accepted, which shows that chunked bodies as such are
    // allowed. The other rows contradict themselves, exceed a limit or use an encoding that isn't
    // taken, and their expected HTTP code tells which: 400, 413, 431 or 415.
    const std::vector<Case> cases = {
        {"chunked, small", httpRequest("POST", "/v1/sign", sign + "Transfer-Encoding: chunked", "5\r\nhello\r\n0\r\n\r\n", false), 200, 0},
        {"both framings", httpRequest("POST", "/v1/sign", sign + "Transfer-Encoding: chunked\nContent-Length: 5", "5\r\nhello\r\n0\r\n\r\n", false), 400, -1},
        {"length not a number", httpRequest("POST", "/v1/sign", sign + "Content-Length: abc", "", false), 400, -1},
        {"two lengths", httpRequest("POST", "/v1/sign", sign + "Content-Length: 1\nContent-Length: 2", "ab", false), 400, -1},
        {"declared too large", httpRequest("POST", "/v1/sign", sign + "Content-Length: 100000000", "", false), 413, -1},
        {"chunked too large", httpRequest("POST", "/v1/sign", sign + "Transfer-Encoding: chunked", twoMiBChunked, false), 413, -1},
        {"gzip", httpRequest("POST", "/v1/sign", sign + "Content-Encoding: gzip", "abc"), 415, -1},
        {"other transfer coding", httpRequest("POST", "/v1/sign", sign + "Transfer-Encoding: gzip, chunked", "0\r\n\r\n", false), 415, -1},
        {"too many headers", httpRequest("GET", "/v1/permissions", [] {
             // The lambda is called on the spot to build 80 short header lines. Their number is
             // what is refused here, while the next row exceeds the size with a single long
             // header.
             std::string lines;
             for (int i = 0; i < 80; ++i) lines += "X-N" + std::to_string(i) + ": 1\n";
             return lines;
         }()), 431, -1},
        {"header bytes", httpRequest("GET", "/v1/permissions", "X-Big: " + std::string(20000, 'b')), 431, -1},
        {"not HTTP", "\x01\x02 nonsense\r\n\r\n", 400, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, because the service closes it after a refusal.
        TlsPeer peer(service.port(), pki->caCert, pki->clientA);
        ASSERT_TRUE(peer.ready());
        // The result of sending is ignored on purpose: the service may answer and close before a
        // large body is fully written. The answer is what counts, so it is read in any case.
        peer.send(c.request);
        const HttpAnswer answer = peer.read();
        EXPECT_EQ(answer.code, c.code) << answer.head;
        if (c.status >= 0) {
            EXPECT_EQ(statusOf(answer), c.status) << answer.body;
        }
        if (c.code != 200) {
            // After a refused request the unread rest can't be told from the start of another one,
            // so the connection must not be used further.
            EXPECT_TRUE(peer.tcp().closedWithin(2s));
        }
    }
    // Each refusal has its audit line with the client named.
    const std::string log = quv_service_test::readText(service.auditLog());
    // Even requests refused for their framing or size are recorded with the client's name and the
    // HTTP code as the result.
    EXPECT_NE(log.find("request=POST path=/v1/sign client=\"client-a\""), std::string::npos) << log;
    EXPECT_NE(log.find("result=http-413"), std::string::npos);
    EXPECT_NE(log.find("result=http-431"), std::string::npos);
}

TEST(Requests, NumbersArePlainDecimalAndHexIdsHex) {
    ServiceProcess service(*pki, 2);
    ASSERT_TRUE(service.running());
    // All cases share this connection. An invalid value is answered with a status word and must
    // leave the connection usable for the next case.
    TlsPeer peer(service.port(), pki->caCert, pki->clientA);
    ASSERT_TRUE(peer.ready());
    struct Case {
        std::string spid, keyId, hexId;
        long long status;
    };
    const long long invalid = 0x00010002;
    // The accepted rows mark the limits: hex digits of either case, and an id of 128 digits but
    // not 129. The KeyID 2147483648 is one above the largest signed 32-bit integer, and
    // 99999999999 doesn't fit 32 bits at all, so a parser that wraps around would take it for
    // another key.
    const std::vector<Case> cases = {
        {"7", "3", "0a1B", 0},
        {"7 7", "3", "0a", invalid},
        {"+7", "3", "0a", invalid},
        {"0007", "3", "0a", invalid},
        {"7x", "3", "0a", invalid},
        {"-7", "3", "0a", invalid},
        {"7", "2147483648", "0a", invalid},
        {"7", "99999999999", "0a", invalid},
        {"7", "3", "zz", invalid},
        {"7", "3", std::string(128, 'f'), 0},
        {"7", "3", std::string(129, 'f'), invalid},
        {"7", "0", "0a", 0x00010004},  // well-formed, no such key
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("spid '" + c.spid + "' keyId '" + c.keyId + "' hexId '" + c.hexId + "'");
        // The request is written out by hand so that the values reach the service exactly as
        // listed, including a blank or a sign inside them.
        const std::string request = "POST /v1/sign HTTP/1.1\r\nHost: x\r\nQuv-Spid:" + c.spid +
                                    "\r\nQuv-Key-Id: " + c.keyId + "\r\nQuv-Hex-Id: " + c.hexId +
                                    "\r\nContent-Length: 3\r\n\r\nabc";
        EXPECT_EQ(statusOf(peer.exchange(request)), c.status);
    }
    const auto keyFetch = [&](const std::string& selector) {
        return statusOf(peer.exchange(httpRequest(
            "GET", "/v1/public-key", "Quv-Spid: 7\nQuv-Hex-Id: 0a\nQuv-Key-Selector: " + selector)));
    };
    // The selector follows the same strict form: "01" has the value 1 but is refused for its
    // leading zero. The status word for that differs from the one for signing.
    EXPECT_EQ(keyFetch("1"), 0);
    EXPECT_EQ(keyFetch("01"), 0x00050001);
    EXPECT_EQ(keyFetch("1.0"), 0x00050001);
}

// No data is never signed, however the request leaves the body out.
TEST(Requests, EmptyDataIsRefusedNotSigned) {
    ServiceProcess service(*pki, 2);
    ASSERT_TRUE(service.running());
    // Has no newline at the end, unlike the similar text in the framing test, so the chunked case
    // adds one before its own header line.
    const std::string sign = "Quv-Spid: 7\nQuv-Key-Id: 3\nQuv-Hex-Id: 0a";
    struct Case {
        const char* name;
        std::string request;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.0 without a length",
         "POST /v1/sign HTTP/1.0\r\nHost: 127.0.0.1\r\nQuv-Spid: 7\r\nQuv-Key-Id: 3\r\n"
         "Quv-Hex-Id: 0a\r\n\r\n"},
        {"HTTP/1.1 without a length", httpRequest("POST", "/v1/sign", sign, "", false)},
        {"a length of 0", httpRequest("POST", "/v1/sign", sign, "")},
        {"an empty chunked body",
         httpRequest("POST", "/v1/sign", sign + "\nTransfer-Encoding: chunked", "0\r\n\r\n", false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsPeer peer(service.port(), pki->caCert, pki->clientA);
        ASSERT_TRUE(peer.ready());
        const HttpAnswer answer = peer.exchange(c.request);
        // The HTTP exchange itself succeeds with code 200, and the refusal is carried by the
        // status word in the body. A client that looked only at the HTTP code would take it for a
        // success.
        EXPECT_EQ(answer.code, 200) << answer.head;
        EXPECT_EQ(statusOf(answer), 0x00010002) << answer.body;  // invalid sign input
        EXPECT_EQ(answer.body.find("signature"), std::string::npos) << answer.body;
    }
    // Through the Client layer: a failure with the same word, and one byte signs.
    const std::string config = pki->clientConfig("empty-data", service.port(), pki->caCert);
    const std::int32_t spid = quv_service_test::kSpid;
    const std::int32_t keyId = quv_service_test::kKeyA;
    // Both rounds pass the address of this byte, so the pointer is valid even with length 0 and
    // the length alone decides the outcome.
    const std::uint8_t byte = 0x5a;
    for (const std::uint32_t length : {0u, 1u}) {
        SCOPED_TRACE(length);
        std::vector<std::uint8_t> signature(256);
        std::uint32_t signatureSize = 256;
        std::uint32_t extraSize = 0;
        std::uint32_t status = 0;
        const std::int32_t rc =
            sign_binary("0a", &spid, &keyId, &byte, &length, signature.data(), &signatureSize,
                        nullptr, &extraSize, config.c_str(), "NOTSET", pki->clientA.c_str(),
                        &status);
        // The call must fail for length 0 and succeed for length 1, which rules out that the first
        // round failed for some unrelated reason.
        EXPECT_EQ(rc != 0, length == 0);
        if (length == 0) {
            EXPECT_EQ(status, 0x00010002u);
        }
    }
    const std::string log = quv_service_test::readText(service.auditLog());
    // The refused attempts are recorded too, with size 0 and the same status word the client
    // received.
    EXPECT_NE(log.find("size=0 sha256=" + std::string("e3b0c44298fc1c149afbf4c8996fb924") +
                       "27ae41e4649b934ca495991b7852b855 result=0x00010002"),
              std::string::npos)
        << log;
}

// A signature over `data` in a sign answer, checked with kKeyA's public key.
bool signatureVerifies(const HttpAnswer& answer, const std::vector<std::uint8_t>& data) {
    // Parsing without exceptions and checking the type first turn any unexpected answer into a
    // plain false, so a test reports a failed check instead of ending with an exception.
    const nlohmann::json doc = nlohmann::json::parse(answer.body, nullptr, false);
    if (!doc.is_object() || !doc.contains("signature") || !doc["signature"].is_string()) return false;
    std::vector<std::uint8_t> signature;
    if (!quv::base64::decode(doc["signature"].get<std::string>(), signature)) return false;
    return quv_test::verifiesWith(quv_service_test::readText(pki->signingPublicA), data, signature);
}

// The session of a connection that signed once, ready to be resumed.
quv::ossl::SslSession signedSession(int port, int version) {
    // The last argument holds the TLS version and the session to resume; null stands for a full
    // handshake.
    TlsPeer first(port, pki->caCert, pki->clientA, "127.0.0.1", {version, nullptr});
    if (!first.ready()) return nullptr;
    const std::string data = "first connection";
    // The request is exchanged before the session is taken. In TLS 1.3 the server sends its
    // session tickets after the handshake, and the client processes them only when it reads.
    const HttpAnswer answer = first.exchange(signRequest(data));
    // The first connection must not be a resumed one, or the later test would show nothing about
    // resuming.
    if (statusOf(answer) != 0 || first.resumed()) return nullptr;
    auto session = first.session();
    if (!session || SSL_SESSION_is_resumable(session.get()) != 1) return nullptr;
    return session;
}

// A client (HAProxy's checks, a client layer keeping its session) resumes its
// TLS session with either version and signs on it as on a new one.
TEST(Sessions, ResumedSessionsSignWithTls12AndTls13) {
    ServiceProcess service(*pki, 2);
    ASSERT_TRUE(service.running());
    // Both versions are tested because they resume sessions in different ways: TLS 1.3 uses
    // tickets sent after the handshake as pre-shared keys.
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
        const auto session = signedSession(service.port(), version);
        ASSERT_TRUE(session);
        TlsPeer again(service.port(), pki->caCert, pki->clientA, "127.0.0.1",
                      {version, session.get()});
        ASSERT_TRUE(again.ready());
        // Without this check the test would also pass if the service silently fell back to a full
        // handshake.
        EXPECT_TRUE(again.resumed());
        EXPECT_EQ(SSL_version(again.native()), version);
        const std::string text = "signed on a resumed session";
        const HttpAnswer answer = again.exchange(signRequest(text));
        EXPECT_EQ(statusOf(answer), 0) << answer.body;
        // The signature is checked against the text sent on the second connection, so an answer
        // that belonged to the first would fail.
        EXPECT_TRUE(signatureVerifies(answer, std::vector<std::uint8_t>(text.begin(), text.end())));
    }
}

// Writes `config`, sends SIGHUP and waits for the service to say it took it.
bool reload(const ServiceProcess& service, const nlohmann::json& config) {
    // Counts the messages instead of searching for one, because the output keeps those of earlier
    // reloads. The service has to be started with its error output captured, otherwise the count
    // never rises.
    const auto reloads = [&] {
        const std::string text = service.errorOutput();
        std::size_t n = 0;
        for (std::size_t at = text.find("configuration reloaded"); at != std::string::npos;
             at = text.find("configuration reloaded", at + 1)) {
            ++n;
        }
        return n;
    };
    // Counted before the signal is sent, so that a very quick reload isn't missed. The file is
    // written before the signal for a similar reason: the service must find the new content when
    // it reads.
    const std::size_t before = reloads();
    service.rewriteConfig(config);
    service.signal(SIGHUP);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (reloads() == before) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A resumed session carries the certificate it was made with, and every
// request on it is judged by the configuration in force: a client removed
// from the configuration, or revoked by the CRL, at a SIGHUP reload cannot
// sign on the session it resumes.
TEST(Sessions, ReloadedConfigurationRefusesResumedSessions) {
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> edit;
        long long status;
    };
    // One path serves all cases. The configuration names it once, and the contents are exchanged
    // underneath, so a reload has to read the CRL file again even when the JSON hasn't changed.
    const std::string crl = pki->dir + "/sessions-crl.pem";
    // The service's configuration names the CRL file, which the cases change.
    const std::vector<Case> cases = {
        {"removed from the clients",
         [](nlohmann::json& config) { config["clients"].erase(0); }, 0x00020001},
        {"revoked by the CRL",
         [&](nlohmann::json&) {
             std::filesystem::copy_file(pki->crl("sessions-a", {pki->dir + "/client-a.pem"}), crl,
                                        std::filesystem::copy_options::overwrite_existing);
         },
         0x00020003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case begins with a CRL that revokes nobody, whatever the case before it left in
        // the file.
        std::filesystem::copy_file(pki->crl("sessions-none", {}), crl,
                                   std::filesystem::copy_options::overwrite_existing);
        quv_service_test::ServiceOptions options;
        options.threads = 2;
        options.captureErrors = true;
        // Changes the configuration before the service starts, so the CRL is in force from the
        // beginning and the first sessions are made under it.
        options.editConfig = [&](nlohmann::json& config) {
            config["tls"]["crl"] = crl;
            config["keepAliveSeconds"] = 60;  // the resumed connection waits for the reload
        };
        ServiceProcess service(*pki, options);
        ASSERT_TRUE(service.running()) << service.errorOutput();
        for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
            SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
            std::vector<quv::ossl::SslSession> sessions;
            // Two sessions: one resumed before the reload, one after it.
            for (int i = 0; i < 2; ++i) sessions.push_back(signedSession(service.port(), version));
            ASSERT_TRUE(sessions[0] && sessions[1]);
            // This connection is resumed before the reload and stays open across it, while the
            // second session is kept for a connection made afterwards. Together they cover both
            // moments at which an outdated certificate check could slip through.
            TlsPeer before(service.port(), pki->caCert, pki->clientA, "127.0.0.1",
                           {version, sessions[0].get()});
            ASSERT_TRUE(before.ready() && before.resumed());

            // A copy of the configuration the service was started with. The edit changes only the
            // copy, so the original can be loaded again at the end of the round.
            nlohmann::json next = service.config();
            c.edit(next);
            ASSERT_TRUE(reload(service, next)) << service.errorOutput();

            TlsPeer after(service.port(), pki->caCert, pki->clientA, "127.0.0.1",
                          {version, sessions[1].get()});
            ASSERT_TRUE(after.ready());
            // Resuming still succeeds at the TLS level after the reload. The refusal has to come
            // from the check made for each request, which is what the status below shows.
            EXPECT_TRUE(after.resumed());
            for (TlsPeer* peer : {&before, &after}) {
                const HttpAnswer answer = peer->exchange(signRequest("after the reload"));
                EXPECT_EQ(statusOf(answer), c.status) << answer.body;
                EXPECT_EQ(answer.body.find("signature"), std::string::npos) << answer.body;
            }
            // The next version's round starts from the configuration of before.
            std::filesystem::copy_file(pki->crl("sessions-none", {}), crl,
                                       std::filesystem::copy_options::overwrite_existing);
            // Loads the unedited configuration together with the empty CRL, so that client-a can
            // make new sessions for the next TLS version.
            ASSERT_TRUE(reload(service, service.config())) << service.errorOutput();
        }
    }
}

TEST(Health, AnswersWithoutACertificateAndRevealsNothingElse) {
    ServiceProcess service(*pki, 2);
    ASSERT_TRUE(service.running());
    TlsPeer anonymous(service.port(), pki->caCert);
    ASSERT_TRUE(anonymous.ready());
    const HttpAnswer health = anonymous.exchange(httpRequest("GET", "/v1/health", ""));
    EXPECT_EQ(health.code, 200);
    // The body is compared as a whole, so any added detail, such as a version or a number of keys,
    // would fail the test.
    EXPECT_EQ(health.body, "{\"health\":\"healthy\"}");
    // Other requests still want the certificate.
    TlsPeer again(service.port(), pki->caCert);
    // The handshake succeeds without a certificate here too, and the refusal comes only as a
    // status word in the answer to the request.
    EXPECT_EQ(statusOf(again.exchange(httpRequest("GET", "/v1/permissions", ""))), 0x00020003);
}

TEST(Metrics, PrometheusTextOnItsOwnListener) {
    const int metricsPort = freePort();
    ServiceProcess service(*pki, 2, {},
                           {"--metrics-listen", "127.0.0.1:" + std::to_string(metricsPort)});
    ASSERT_TRUE(service.running());
    TlsPeer peer(service.port(), pki->caCert, pki->clientA);
    // Two requests prepare the numbers checked below: one is signed, the other names KeyID 99,
    // which has no key.
    EXPECT_EQ(statusOf(peer.exchange(signRequest("data"))), 0);
    EXPECT_EQ(statusOf(peer.exchange(signRequest("data", "7", "99"))), 0x00010004);
    const std::string text = metricsAt(metricsPort);
    ASSERT_NE(text.find("HTTP/1.1 200"), std::string::npos) << text;
    EXPECT_NE(text.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    EXPECT_EQ(sample(text, "quv_requests_total{operation=\"sign\",result=\"0x00000000\"}"), 1) << text;
    EXPECT_EQ(sample(text, "quv_requests_total{operation=\"sign\",result=\"0x00010004\"}"), 1);
    // Failed requests are timed as well, so the count is 2. Histogram buckets are cumulative,
    // which is why the "+Inf" bucket must equal the count.
    EXPECT_EQ(sample(text, "quv_request_duration_seconds_count"), 2);
    EXPECT_EQ(sample(text, "quv_request_duration_seconds_bucket{le=\"+Inf\"}"), 2);
    // Only the client connection opened above is counted. The connection that fetches the metrics
    // at this moment is not part of the number.
    EXPECT_EQ(sample(text, "quv_open_connections"), 1);
    EXPECT_EQ(sample(text, "quv_queue_depth"), 0);
    EXPECT_EQ(sample(text, "quv_audit_failures_total"), 0);
    EXPECT_EQ(sample(text, "quv_busy_answers_total"), 0);
    // The client port serves no metrics; the metrics port no TLS clients.
    EXPECT_EQ(statusOf(peer.exchange(httpRequest("GET", "/metrics", ""))), 0xFFFF0002);
}

TEST(Lifecycle, SecondInstanceOnTheSamePortFailsToStart) {
    ServiceProcess first(*pki, 2);
    ASSERT_TRUE(first.running());
    const auto start = std::chrono::steady_clock::now();
    // The lifetime limit matters if the second instance should start after all: runService waits
    // for the process to end and would otherwise hang. The path is in single quotes because a
    // shell runs the command.
    const RunResult second = runService("--config '" + first.configFile() + "' --listen 127.0.0.1:" +
                                  std::to_string(first.port()) + " --max-lifetime 5");
    EXPECT_EQ(second.exit, 4) << second.output;
    EXPECT_NE(second.output.find("cannot listen on 127.0.0.1:" + std::to_string(first.port())),
              std::string::npos)
        << second.output;
    // Four seconds is less than the lifetime of five, so the process must have ended because of
    // the port and not because its time was up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    // The failed start must not have disturbed the instance that owns the port.
    EXPECT_TRUE(Signer(first.port(), "first").sign(10, 3));
}

TEST(Lifecycle, StopFinishesTheRequestInFlightAndExitsZero) {
    ServiceProcess service(*pki, 2);
    ASSERT_TRUE(service.running());
    TlsPeer inFlight(service.port(), pki->caCert, pki->clientA);
    TlsPeer idle(service.port(), pki->caCert, pki->clientA);
    ASSERT_TRUE(inFlight.ready() && idle.ready());
    // SIGHUP does not stop it.
    ASSERT_EQ(kill(service.pid(), SIGHUP), 0);
    std::this_thread::sleep_for(100ms);
    // Shows that the service still answers after SIGHUP, and leaves this connection in the
    // keep-alive state with nothing in flight, as the stop below needs it.
    EXPECT_EQ(statusOf(idle.exchange(httpRequest("GET", "/v1/permissions", ""))), 0);

    const std::string request = signRequest(std::string(100, 'f'));
    // The body has 100 bytes, so cutting 50 from the end sends the complete head and half of the
    // body. The service then knows of the request but can't answer it yet.
    ASSERT_TRUE(inFlight.send(request.substr(0, request.size() - 50)));
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
    // Leaves time for the signal to take effect before the checks look at which connections are
    // still open.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(idle.tcp().closedWithin(1s));     // nothing in flight: closed at once
    TcpPeer late(service.port());
    // Both outcomes are allowed: the connection is refused, or it is made and closed again without
    // service.
    EXPECT_TRUE(!late.connected() || late.closedWithin(1s));  // no longer accepting
    // The missing half is sent after the stop has begun. The request must still be read to its
    // end, signed and answered.
    ASSERT_TRUE(inFlight.send(request.substr(request.size() - 50)));
    const HttpAnswer answer = inFlight.read();
    EXPECT_EQ(statusOf(answer), 0) << answer.head;
    // The answer announces the end of the connection, so the client won't send another request on
    // it.
    EXPECT_NE(answer.head.find("Connection: close"), std::string::npos) << answer.head;
    // Returns the raw wait status. A process ended by a signal fails the WIFEXITED check, which
    // tells an orderly stop from a crash or a forced end.
    const int status = service.terminate(5s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Fixes the exit codes that scripts can rely on: 0 for information requests, 2 for a wrong command
// line and 3 for a configuration that can't be loaded. The test with two instances covers 4, for a
// port that is taken.
TEST(Lifecycle, CommandLineAndExitCodes) {
    const RunResult version = runService("--version");
    EXPECT_EQ(version.exit, 0);
    EXPECT_EQ(version.output, std::string("quv-signing-service ") + QUV_PROJECT_VERSION + "\n");
    const RunResult noConfig = runService("--listen 127.0.0.1:0");
    EXPECT_EQ(noConfig.exit, 2) << noConfig.output;
    // The message has to name the missing option, so that the code 2 can be understood without the
    // help text.
    EXPECT_NE(noConfig.output.find("--config"), std::string::npos) << noConfig.output;
    const RunResult missing = runService("--config /nonexistent/service.json --listen 127.0.0.1:0");
    EXPECT_EQ(missing.exit, 3) << missing.output;
    const RunResult help = runService("--help");
    EXPECT_EQ(help.exit, 0);
    EXPECT_NE(help.output.find("--max-connections"), std::string::npos);
}

}  // namespace
