// The service's memory under connection floods: rounds of 1,000 TLS
// connections with a client certificate, held open together, one request
// each, then dropped at once. Once they are gone the service's resident
// memory comes back to within 20 MB of where it started, round after round.
#include "service_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using quv_service_test::Pki;
using quv_service_test::ServiceOptions;
using quv_service_test::ServiceProcess;

constexpr int kRounds = 10;
constexpr int kConnections = 1000;
constexpr int kThreads = 4;
// What the first flood may leave behind: the TLS session cache (up to 1,024
// sessions, each with the client's certificate chain) and the threads'
// allocator arenas are full after it.
constexpr long kWarmSlackKiB = 32 * 1024;
// What each later flood may add to that: a connection whose memory is not
// given back would add up round after round.
constexpr long kSlackKiB = 20 * 1024;

Pki& pki() {
    static Pki shared;
    return shared;
}

// VmRSS of a process in KiB; -1 when it cannot be read.
long residentKiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// One connection: a full handshake with client-a's certificate, a health
// request and its answer, then held open.
struct Held {
    std::unique_ptr<SSL, SslFree> ssl;
    int socket = -1;
};

bool open(SSL_CTX* ctx, int port, Held& held) {
    held.socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (held.socket < 0 ||
        ::connect(held.socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    held.ssl.reset(SSL_new(ctx));
    if (!held.ssl || SSL_set_fd(held.ssl.get(), held.socket) != 1 ||
        SSL_connect(held.ssl.get()) != 1) {
        return false;
    }
    static const char kRequest[] = "GET /v1/health HTTP/1.1\r\nHost: service\r\n\r\n";
    if (SSL_write(held.ssl.get(), kRequest, sizeof kRequest - 1) != sizeof kRequest - 1) {
        return false;
    }
    char answer[512];
    const int n = SSL_read(held.ssl.get(), answer, sizeof answer);
    return n > 12 && std::string(answer, 12) == "HTTP/1.1 200";
}

// Opens kConnections at once from kThreads threads; the number that worked.
// They are all dropped (no close notice) when the function returns.
int flood(SSL_CTX* ctx, int port) {
    std::vector<Held> held(kConnections);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t; i < kConnections; i += kThreads) {
                if (open(ctx, port, held[i])) ++good;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (Held& h : held) {
        h.ssl.reset();
        if (h.socket >= 0) ::close(h.socket);
    }
    return good.load();
}

TEST(ServiceMemory, ConnectionFloodsGiveTheirMemoryBack) {
    // Two descriptors per connection are held here at most: one each side.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 2 * kConnections + 100) GTEST_SKIP() << "the open-file limit is too low";
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

    ServiceOptions options;
    options.threads = 4;
    options.extraArgs = {"--max-connections", "4000", "--max-connections-per-address", "4000"};
    ServiceProcess service(pki(), options);
    ASSERT_TRUE(service.running());
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(ctx);
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), pki().clientA.c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), pki().clientA.c_str(), SSL_FILETYPE_PEM), 1);
    // Every connection a new session: no resumption here.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);

    // The start: the service listening, answering health.
    ASSERT_EQ(quv_service_test::healthStatus(service.port()), 200);
    const long start = residentKiB(service.pid());
    ASSERT_GT(start, 0);
    long warm = 0;  // the resident size after the first flood
    for (int round = 1; round <= kRounds; ++round) {
        EXPECT_EQ(flood(ctx.get(), service.port()), kConnections) << "round " << round;
        // The service notices the dropped connections and gives their memory
        // back; it has a few seconds for it.
        const long base = round == 1 ? start : warm;
        const long slack = round == 1 ? kWarmSlackKiB : kSlackKiB;
        long now = residentKiB(service.pid());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (now - base > slack && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            now = residentKiB(service.pid());
        }
        if (round == 1) warm = now;
        std::printf("round %d: resident %ld KiB (start %ld KiB, after the first flood %ld KiB)\n",
                    round, now, start, warm);
        EXPECT_LE(now - base, slack) << "round " << round;
    }
}

}  // namespace
