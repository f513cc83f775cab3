// Mode 3 against the reference signing service, a child process on loopback,
// each figure beside its limit measured in the same run:
//   latency:    getSignatureDataToSign of 1 KiB (one client) against the
//               service's own signing step (EVP_DigestSign with the loaded
//               key, as the service makes it), and against that step with
//               the audit line the service syncs before every answer;
//   throughput: 8 and 32 client threads against the raw signing capacity of
//               as many threads (EVP_DigestSign, each thread its own loaded
//               key);
//   the slowest of 200 signatures while 1,000 idle TCP connections are open
//   against the slowest of 200 without them.
// The ratios of the medians are printed at the end.
#include "quv_mobile_signing.h"
#include "ratio_table.h"
#include "service_fixture.h"

#include "quv/ossl.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using quv::ossl::MdCtx;
using quv::ossl::PKey;

constexpr std::size_t kDataSize = 1024;
constexpr unsigned kFewClients = 8;
constexpr unsigned kManyClients = 32;
constexpr int kIdleConnections = 1000;
constexpr int kSlowestOf = 200;

const std::vector<std::uint8_t> data(kDataSize, 0x5C);

// One configuration per client thread (a host's threads each have their
// own), and one loaded copy of the service's key per signing thread.
std::vector<ISigningConfig*> configs;
std::vector<PKey> keys;
int servicePort = -1;

bool serviceSign(ISigningConfig* config) {
    std::uint8_t signature[256];
    std::uint32_t length = 0;
    return getSignatureDataToSign(config, data.data(), kDataSize, signature, &length) == SIGN_OK &&
           length == 256;
}

// The service's signing step (service/src/signing_service.cpp): a new
// context with EVP_sha256() and the loaded key, one EVP_DigestSign.
bool signingStep(EVP_PKEY* key) {
    std::uint8_t signature[256];
    std::size_t length = sizeof signature;
    const MdCtx ctx(EVP_MD_CTX_new());
    return ctx && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestSign(ctx.get(), signature, &length, data.data(), kDataSize) == 1;
}

// What the service cannot answer before, besides signing: its audit line
// written and synced (fdatasync) to a file beside its audit log.
int floorLog = -1;

bool signingStepAndSyncedLine(EVP_PKEY* key) {
    static const std::string line(300, 'a');
    return signingStep(key) &&
           ::write(floorLog, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
           ::fdatasync(floorLog) == 0;
}

void BM_SigningStepAndSync(benchmark::State& state) {
    EVP_PKEY* key = keys[static_cast<std::size_t>(state.thread_index())].get();
    for (auto _ : state) {
        if (!signingStepAndSyncedLine(key)) {
            state.SkipWithError("signing or syncing failed");
            break;
        }
    }
}

void BM_Service(benchmark::State& state) {
    ISigningConfig* config = configs[static_cast<std::size_t>(state.thread_index())];
    for (auto _ : state) {
        if (!serviceSign(config)) {
            state.SkipWithError("mode-3 signing failed");
            break;
        }
    }
}

void BM_SigningStep(benchmark::State& state) {
    EVP_PKEY* key = keys[static_cast<std::size_t>(state.thread_index())].get();
    for (auto _ : state) {
        if (!signingStep(key)) {
            state.SkipWithError("signing failed");
            break;
        }
    }
}

// Connections that are opened and then say nothing, 250 from each of four
// loopback addresses other than the client's (the service caps connections
// per address at 256 by default).
class IdleConnections {
public:
    static constexpr std::chrono::milliseconds kSettle{300};

    explicit IdleConnections(int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) throw std::runtime_error("socket: too few descriptors?");
            fds_.push_back(fd);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 2 + static_cast<unsigned>(i % 4));
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(servicePort));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
                ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
                throw std::runtime_error("idle connection " + std::to_string(i) + ": " +
                                         std::strerror(errno));
            }
        }
        // The figure is of connections that are open, not of their arrival:
        // the service accepts them first.
        std::this_thread::sleep_for(kSettle);
    }
    ~IdleConnections() {
        for (int fd : fds_) ::close(fd);
        // Nor of their departure, in whatever figure comes next.
        if (!fds_.empty()) std::this_thread::sleep_for(kSettle);
    }
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;

    // How many the service has closed meanwhile (a read gives end of file).
    int closedByPeer() const {
        int closed = 0;
        for (int fd : fds_) {
            pollfd p{fd, POLLIN, 0};
            char c = 0;
            if (::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) ++closed;
        }
        return closed;
    }

private:
    std::vector<int> fds_;
};

// One iteration: kSlowestOf signatures one after another; its time is the
// slowest of them. state.range(0) idle connections are open meanwhile.
void BM_Slowest(benchmark::State& state) {
    const IdleConnections idle(static_cast<int>(state.range(0)));
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        // The client's kept connection may have been closed as idle
        // meanwhile (keepAliveSeconds): made again before, not timed.
        state.PauseTiming();
        const bool warm = serviceSign(configs[0]);
        state.ResumeTiming();
        if (!warm) {
            state.SkipWithError("mode-3 signing failed");
            return;
        }
        Clock::duration slowest{};
        for (int i = 0; i < kSlowestOf; ++i) {
            const Clock::time_point start = Clock::now();
            if (!serviceSign(configs[0])) {
                state.SkipWithError("mode-3 signing failed");
                return;
            }
            slowest = std::max(slowest, Clock::now() - start);
        }
        state.SetIterationTime(std::chrono::duration<double>(slowest).count());
    }
    if (const int closed = idle.closedByPeer(); closed > 0) {
        state.SkipWithError((std::to_string(closed) + " idle connections were closed").c_str());
    }
}

constexpr double kMinTime = 0.5;

BENCHMARK(BM_Service)->Name("BM_Latency_Service")->MinTime(kMinTime)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SigningStep)->Name("BM_Latency_SigningStep")->MinTime(kMinTime)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SigningStepAndSync)->Name("BM_Latency_SigningStepAndSync")->MinTime(kMinTime)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Service)->Name("BM_Throughput8_Service")->Threads(kFewClients)->MinTime(kMinTime)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SigningStep)->Name("BM_Throughput8_SigningStep")->Threads(kFewClients)->MinTime(kMinTime)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SigningStepAndSync)->Name("BM_Throughput8_SigningStepAndSync")->Threads(kFewClients)->MinTime(kMinTime)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Service)->Name("BM_Throughput32_Service")->Threads(kManyClients)->MinTime(kMinTime)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SigningStep)->Name("BM_Throughput32_SigningStep")->Threads(kManyClients)->MinTime(kMinTime)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Slowest)->Arg(0)->Arg(kIdleConnections)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Room for the idle connections in this process and in the service, which
// inherits the limit.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = 4096;
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

PKey loadKey(const std::string& path) {
    const quv::ossl::File file(std::fopen(path.c_str(), "r"));
    return PKey(file ? PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr) : nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (!quv_bench::initialize(argc, argv)) return 1;
    raiseDescriptorLimit();
    quv_service_test::Pki pki;
    quv_service_test::ServiceProcess service(pki, 32);
    if (!service.running()) {
        std::fprintf(stderr, "quv_bench_service: the signing service did not start\n");
        return 1;
    }
    servicePort = service.port();
    const std::string floorPath = pki.dir + "/floor.log";
    floorLog = ::open(floorPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

    const PKey key = loadKey(pki.signingKeyA);
    String hexId = "0123456789abcdef01234567";
    String file1 = pki.clientConfig("bench", service.port(), pki.caCert);
    String file2 = pki.clientA;
    String param = "NOTSET";
    std::int32_t spid = quv_service_test::kSpid;
    std::int32_t keyId = quv_service_test::kKeyA;
    const ServiceParams params{&hexId, &spid, &keyId, &file1, &file2, &param};
    bool ready = key != nullptr && floorLog >= 0;
    for (unsigned t = 0; ready && t < kManyClients; ++t) {
        configs.push_back(createQUVSigningConfig());
        keys.emplace_back(EVP_PKEY_dup(key.get()));
        ready = configs.back() != nullptr && keys.back() != nullptr &&
                configs.back()->setServiceParams(&params) == SIGN_OK;
    }
    // The first call makes the Client layer's connection; the figures are
    // of a host that signs again and again.
    ready = ready && serviceSign(configs[0]);
    if (!ready) {
        std::fprintf(stderr, "quv_bench_service: cannot set up mode 3\n");
        return 1;
    }

    quv_bench::enoughCores(kFewClients, "BM_Throughput8");
    quv_bench::enoughCores(kManyClients, "BM_Throughput32");
    quv_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Throughput at least 0.8 of the limit's: time per signature at most 1 / 0.8.
    quv_bench::printRatios(
        reporter, "mode 3",
        {{"latency, 1 client", "BM_Latency_Service", "BM_Latency_SigningStep",
          "the service's signing step", 1.3},
         {"latency, 1 client (the floor)", "BM_Latency_Service", "BM_Latency_SigningStepAndSync",
          "signing step + audit line synced", 0},
         {"throughput, 8 clients (time per signature)", "BM_Throughput8_Service",
          "BM_Throughput8_SigningStep", "8 threads, EVP_DigestSign", 1.25},
         {"throughput, 8 clients (the floor)", "BM_Throughput8_Service",
          "BM_Throughput8_SigningStepAndSync", "8 threads, signing step + synced line", 0},
         {"throughput, 32 clients (time per signature)", "BM_Throughput32_Service",
          "BM_Throughput32_SigningStep", "32 threads, EVP_DigestSign", 0},
         {"slowest of 200, 1,000 idle connections", "BM_Slowest/" + std::to_string(kIdleConnections),
          "BM_Slowest/0", "slowest of 200, none idle", 0}});
    for (ISigningConfig* c : configs) c->release();
    ::close(floorLog);
    return 0;
}
