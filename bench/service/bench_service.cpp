// Mode 3 against the reference signing service, a child process on loopback,
// each figure beside its limit measured in the same run:
//   latency:    getSignatureDataToSign of 1 KiB (one client) against the
//               end-to-end floor (tls_floor.h: a raw TLS client and a TLS
//               server thread that signs the digest and syncs an audit-sized
//               line before answering, on a kept connection), against the
//               service's own signing step (EVP_DigestSign with the loaded
//               key, as the service makes it), and against that step with
//               the audit line the service syncs before every answer; and
//               the floor with a transparency log (a log entry's line synced
//               before the audit line, as the service does with its log on)
//               against the floor, which shows how much of the goal that
//               second synced file takes;
//   throughput: 8 and 32 client threads that each wait for their answer
//               against the floor with as many clients, and against the raw
//               signing capacity of as many threads (EVP_DigestSign, each
//               thread its own loaded key: the CPU limit);
//   the same requests from raw TLS clients to the service, which show the
//   service apart from the library and its Client layer;
//   the slowest of 200 signatures while 1,000 idle TCP connections are open
//   against the slowest of 200 without them;
//   signing's median latency while 32 clients fetch proofs from the log (by
//   data digest and by index) as fast as they can, against it alone.
// The ratios of the medians of interleaved repetitions are printed at the end.
#include "quv_mobile_signing.h"
#include "ratio_table.h"
#include "service_fixture.h"
#include "tls_floor.h"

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

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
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
// Longer than the Client layer's wait before it trusts a file's stamp.
constexpr std::chrono::milliseconds kFilesSettle{3200};

const std::vector<std::uint8_t> data(kDataSize, 0x5C);

// One configuration per client thread (a host's threads each have their
// own), and one loaded copy of the service's key per signing thread.
std::vector<ISigningConfig*> configs;
std::vector<PKey> keys;
int servicePort = -1;
int servicePid = -1;

// The raw TLS side: the floor server, and the client context and request
// headers of the raw clients (those of the library's configuration).
quv_bench::FloorServer* floorServer = nullptr;
quv_bench::FloorServer* roundTripServer = nullptr;  // the floor without its work
quv_bench::FloorServer* loggedFloorServer = nullptr;  // the floor with a log entry
quv_bench::FloorServer* oneSyncerFloorServer = nullptr;  // that floor, one sync per file at a time
SSL_CTX* rawClientContext = nullptr;
const std::string kHexId = "0123456789abcdef01234567";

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

// CPU seconds used so far by this process (the benchmark's clients and the
// floor servers' threads) and, with `pid` > 0, by that process too.
double cpuSeconds(int pid) {
    rusage own{};
    getrusage(RUSAGE_SELF, &own);
    double seconds = static_cast<double>(own.ru_utime.tv_sec + own.ru_stime.tv_sec) +
                     static_cast<double>(own.ru_utime.tv_usec + own.ru_stime.tv_usec) * 1e-6;
    if (pid > 0) {
        // utime and stime, fields 14 and 15 of /proc/PID/stat, in clock ticks;
        // the name (field 2) is in parentheses and may hold blanks.
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t close = stat.rfind(')');
        if (close != std::string::npos) {
            std::istringstream fields(stat.substr(close + 2));
            std::string field;
            long long ticks = 0;
            for (int i = 3; i <= 15 && fields >> field; ++i) {
                if (i >= 14) ticks += std::stoll(field);
            }
            seconds += static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
        }
    }
    return seconds;
}

// CPU seconds per request of the one-client raw TLS figures, both sides
// together, one entry per repetition.
std::map<std::string, std::vector<double>> cpuPerRequest;

// A raw TLS client of the thread's own, connected before the timed loop
// (each run of a figure makes its connections again: none is left idle
// between figures), sending the library's sign request to `port`. With one
// client, the CPU that the requests take on both sides is kept under `what`
// (`serverPid`: the server's process when it is not this one).
void rawClientSigning(benchmark::State& state, int port, const char* what = nullptr,
                      int serverPid = -1) {
    quv_bench::RawTlsClient client(rawClientContext, port, kHexId, quv_service_test::kSpid,
                                   quv_service_test::kKeyA, data);
    if (!client.connected()) {
        state.SkipWithError("raw TLS connection failed");
        return;
    }
    const bool counting = what != nullptr && state.threads() == 1;
    const double before = counting ? cpuSeconds(serverPid) : 0;
    for (auto _ : state) {
        if (!client.sign()) {
            state.SkipWithError("raw TLS signing failed");
            break;
        }
    }
    if (counting && state.iterations() > 0) {
        cpuPerRequest[what].push_back((cpuSeconds(serverPid) - before) /
                                      static_cast<double>(state.iterations()));
    }
}

// The floor: raw TLS clients against the floor server.
void BM_Floor(benchmark::State& state) { rawClientSigning(state, floorServer->port(), "floor"); }

// The floor with a transparency log: a log entry synced before the audit line.
void BM_LoggedFloor(benchmark::State& state) {
    rawClientSigning(state, loggedFloorServer->port(), "logged floor");
}

// The floor with a log entry, each file synced by one thread at a time.
void BM_LoggedFloorOneSyncer(benchmark::State& state) {
    rawClientSigning(state, oneSyncerFloorServer->port());
}

// One part of the floor: its TLS round trip alone (the same request and
// answer, neither signature nor line).
void BM_TlsRoundTrip(benchmark::State& state) { rawClientSigning(state, roundTripServer->port()); }

// The service without the library: raw TLS clients against it.
void BM_RawClientService(benchmark::State& state) {
    rawClientSigning(state, servicePort, "service", servicePid);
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

// The median of `count` mode-3 signatures one after another: one iteration.
constexpr int kMedianOf = 51;
bool medianSign(benchmark::State& state) {
    std::vector<double> times;
    times.reserve(kMedianOf);
    for (int i = 0; i < kMedianOf; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!serviceSign(configs[0])) return false;
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + kMedianOf / 2, times.end());
    state.SetIterationTime(times[kMedianOf / 2]);
    return true;
}

// Signing's median latency (one client) alone.
void BM_Median_Service(benchmark::State& state) {
    for (auto _ : state) {
        if (!medianSign(state)) {
            state.SkipWithError("mode-3 signing failed");
            break;
        }
    }
}

// The same while kManyClients other clients fetch proofs from the log as fast
// as they can (by data digest and by index, alternately, each on a kept
// connection): lookups and proofs must not slow signing.
void BM_Median_ServiceWhileProofsRead(benchmark::State& state) {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> failed{0};
    // Looked up by digest: data signed once (the newest entry of the data
    // signed in the timed loop is never covered by a checkpoint yet).
    const std::vector<std::uint8_t> looked(kDataSize, 0x3A);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(looked.data(), looked.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    const std::string byDigest = "/v1/log/proof?sha256=" + hex + "&spid=" +
                                 std::to_string(quv_service_test::kSpid) + "&keyId=" +
                                 std::to_string(quv_service_test::kKeyA);
    // Entries enough to read, covered by a checkpoint.
    constexpr std::uint64_t kRead = 100;
    {
        quv_bench::RawTlsClient probe(rawClientContext, servicePort, kHexId,
                                      quv_service_test::kSpid, quv_service_test::kKeyA, looked);
        probe.sign();
        for (std::uint64_t i = 0; i < kRead; ++i) serviceSign(configs[0]);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(probe.get("/v1/log/proof?index=" + std::to_string(kRead - 1)) && probe.get(byDigest)) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    std::vector<std::thread> readers;
    for (unsigned t = 0; t < kManyClients; ++t) {
        readers.emplace_back([&, t] {
            quv_bench::RawTlsClient client(rawClientContext, servicePort, kHexId,
                                           quv_service_test::kSpid, quv_service_test::kKeyA, data);
            for (std::uint64_t i = t; !stop.load(std::memory_order_relaxed); ++i) {
                const bool ok = (i % 2 == 0) ? client.get(byDigest)
                                             : client.get("/v1/log/proof?index=" + std::to_string(i % kRead));
                (ok ? reads : failed).fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    // The readers under way first.
    while (reads.load() + failed.load() < kManyClients) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t before = reads.load();
    for (auto _ : state) {
        if (!medianSign(state)) {
            state.SkipWithError("mode-3 signing failed");
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["proofs_per_s"] = static_cast<double>(reads.load() - before) / seconds;
    stop = true;
    for (std::thread& reader : readers) reader.join();
    if (failed.load() > reads.load() / 100) state.SkipWithError("proof requests failed");
}

constexpr double kMinTime = 0.5;

// Each figure at 1 client and at kFewClients and kManyClients client threads
// (a figure of one client is named without a thread count).
void registerFigures() {
    struct Figure {
        const char* name;
        void (*function)(benchmark::State&);
        unsigned clients;
    };
    const Figure figures[] = {
        {"BM_Latency_Service", BM_Service, 1},
        {"BM_Latency_RawClientService", BM_RawClientService, 1},
        {"BM_Latency_Floor", BM_Floor, 1},
        {"BM_Latency_LoggedFloor", BM_LoggedFloor, 1},
        {"BM_Latency_TlsRoundTrip", BM_TlsRoundTrip, 1},
        {"BM_Latency_SigningStep", BM_SigningStep, 1},
        {"BM_Latency_SigningStepAndSync", BM_SigningStepAndSync, 1},
        {"BM_Throughput8_Service", BM_Service, kFewClients},
        {"BM_Throughput8_RawClientService", BM_RawClientService, kFewClients},
        {"BM_Throughput8_Floor", BM_Floor, kFewClients},
        {"BM_Throughput8_LoggedFloor", BM_LoggedFloor, kFewClients},
        {"BM_Throughput8_LoggedFloorOneSyncer", BM_LoggedFloorOneSyncer, kFewClients},
        {"BM_Throughput8_SigningStep", BM_SigningStep, kFewClients},
        {"BM_Throughput8_SigningStepAndSync", BM_SigningStepAndSync, kFewClients},
        {"BM_Throughput32_Service", BM_Service, kManyClients},
        {"BM_Throughput32_RawClientService", BM_RawClientService, kManyClients},
        {"BM_Throughput32_Floor", BM_Floor, kManyClients},
        {"BM_Throughput32_SigningStep", BM_SigningStep, kManyClients},
    };
    for (const Figure& f : figures) {
        benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(f.name, f.function);
        if (f.clients > 1) b->Threads(static_cast<int>(f.clients));
        b->MinTime(kMinTime)->UseRealTime()->Unit(benchmark::kMicrosecond);
    }
}
BENCHMARK(BM_Slowest)->Arg(0)->Arg(kIdleConnections)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Median_Service)->MinTime(kMinTime)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Median_ServiceWhileProofsRead)
    ->MinTime(kMinTime)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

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

// The 1-client floor beside its parts, each measured on its own: the TLS
// round trip, the signing step, the synced line (signing step and line, less
// the signing step).
void printFloorParts(const quv_bench::RatioReporter& reporter) {
    const double floor = reporter.seconds("BM_Latency_Floor");
    const double roundTrip = reporter.seconds("BM_Latency_TlsRoundTrip");
    const double sign = reporter.seconds("BM_Latency_SigningStep");
    const double signAndSync = reporter.seconds("BM_Latency_SigningStepAndSync");
    if (floor <= 0 || roundTrip <= 0 || sign <= 0 || signAndSync <= 0) return;
    std::printf("\nThe 1-client floor, %.1f us, beside its parts (medians): TLS round trip %.1f us, "
                "signing step %.1f us, synced audit line %.1f us (sum %.1f us)\n",
                floor * 1e6, roundTrip * 1e6, sign * 1e6, (signAndSync - sign) * 1e6,
                (roundTrip + signAndSync) * 1e6);
    std::fflush(stdout);
}

// The CPU one request takes on both sides (one raw TLS client), and what
// that allows the cores this process may use at most: with its clients on
// the same machine, a server that does at least the floor's work cannot sign
// faster than the cores divided by the floor's CPU per request.
void printCpuPerRequest(const quv_bench::RatioReporter& reporter) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    const double limit = reporter.seconds("BM_Throughput32_SigningStep");  // per signature
    if (cores <= 0 || limit <= 0) return;
    std::printf("\nCPU per request, 1 raw TLS client, both sides (medians), and the most %d cores "
                "allow at that:\n", cores);
    for (const char* what : {"floor", "logged floor", "service"}) {
        std::vector<double> v = cpuPerRequest[what];
        if (v.empty()) continue;
        std::sort(v.begin(), v.end());
        const double cpu = v[v.size() / 2];
        std::printf("  %-13s %7.1f us  at most %6.0f/s: %.2f of the CPU limit (%u threads, "
                    "EVP_DigestSign)\n",
                    what, cpu * 1e6, cores / cpu, cores * limit / cpu, kManyClients);
    }
    std::fflush(stdout);
}

PKey loadKey(const std::string& path) {
    const quv::ossl::File file(std::fopen(path.c_str(), "r"));
    return PKey(file ? PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr) : nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (!quv_bench::initialize(argc, argv)) return 1;
    registerFigures();
    raiseDescriptorLimit();
    quv_service_test::Pki pki;
    // The service as it is run for real: with a transparency log, whose entry
    // goes into the same group commit as each signature's audit line.
    const std::string logKey = pki.dir + "/log-key.pem";
    {
        const PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
        const quv::ossl::File out(std::fopen(logKey.c_str(), "w"));
        if (!key || !out ||
            PEM_write_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
            std::fprintf(stderr, "quv_bench_service: cannot make the log key\n");
            return 1;
        }
    }
    quv_service_test::initTransparencyLog(pki.dir + "/log", "bench.example.com/log",
                                          "bench.example.com/log", logKey);
    quv_service_test::ServiceOptions options;
    options.threads = 32;
    options.editConfig = [&](nlohmann::json& config) {
        config["transparencyLog"] = {{"origin", "bench.example.com/log"},
                                     {"keyName", "bench.example.com/log"},
                                     {"keyFile", logKey},
                                     {"directory", pki.dir + "/log"}};
    };
    quv_service_test::ServiceProcess service(pki, options);
    if (!service.running()) {
        std::fprintf(stderr, "quv_bench_service: the signing service did not start\n");
        return 1;
    }
    servicePort = service.port();
    servicePid = service.pid();
    const std::string floorPath = pki.dir + "/floor.log";
    floorLog = ::open(floorPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // The floor server's audit lines go to the same file system as the
    // service's audit log, beside it.
    quv_bench::FloorServer floor(pki.serverCert, pki.serverKey, pki.caCert, pki.signingKeyA,
                                 pki.dir + "/floor-server.log");
    floorServer = &floor;
    quv_bench::FloorServer roundTrip(pki.serverCert, pki.serverKey, pki.caCert, pki.signingKeyA,
                                     pki.dir + "/round-trip.log", quv_bench::FloorWork::kNone);
    roundTripServer = &roundTrip;
    quv_bench::FloorServer loggedFloor(pki.serverCert, pki.serverKey, pki.caCert, pki.signingKeyA,
                                       pki.dir + "/logged-floor.log",
                                       quv_bench::FloorWork::kSignLogAndSync);
    loggedFloorServer = &loggedFloor;
    quv_bench::FloorServer oneSyncerFloor(pki.serverCert, pki.serverKey, pki.caCert,
                                          pki.signingKeyA, pki.dir + "/one-syncer-floor.log",
                                          quv_bench::FloorWork::kSignLogAndSyncOneSyncer);
    oneSyncerFloorServer = &oneSyncerFloor;
    const quv_bench::SslCtx rawContext = quv_bench::clientContext(pki.caCert, pki.clientA);
    rawClientContext = rawContext.get();

    const PKey key = loadKey(pki.signingKeyA);
    String hexId = kHexId;
    String file1 = pki.clientConfig("bench", service.port(), pki.caCert);
    String file2 = pki.clientA;
    String param = "NOTSET";
    std::int32_t spid = quv_service_test::kSpid;
    std::int32_t keyId = quv_service_test::kKeyA;
    const ServiceParams params{&hexId, &spid, &keyId, &file1, &file2, &param};
    bool ready = key != nullptr && floorLog >= 0 && floor.port() > 0 && roundTrip.port() > 0 &&
                 loggedFloor.port() > 0 && oneSyncerFloor.port() > 0 && rawClientContext != nullptr;
    for (unsigned t = 0; ready && t < kManyClients; ++t) {
        configs.push_back(createQUVSigningConfig());
        keys.emplace_back(EVP_PKEY_dup(key.get()));
        ready = configs.back() != nullptr && keys.back() != nullptr &&
                configs.back()->setServiceParams(&params) == SIGN_OK;
    }
    // The figures are of a host whose files were written long before: the
    // Client layer reads its files again on every call until their times lie
    // kFilesSettle behind (a write within a file system's time tick would
    // not show), as just after the set-up made them.
    std::this_thread::sleep_for(kFilesSettle);
    // The first call makes the Client layer's connection; the figures are
    // of a host that signs again and again.
    ready = ready && serviceSign(configs[0]);
    // And the raw clients work with every server.
    for (const int port :
         {floor.port(), roundTrip.port(), loggedFloor.port(), oneSyncerFloor.port(), servicePort}) {
        if (!ready) break;
        quv_bench::RawTlsClient client(rawClientContext, port, kHexId, spid, keyId, data);
        ready = client.sign();
    }
    if (!ready) {
        std::fprintf(stderr, "quv_bench_service: cannot set up mode 3\n");
        return 1;
    }

    quv_bench::enoughCores(kFewClients, "BM_Throughput8");
    quv_bench::enoughCores(kManyClients, "BM_Throughput32");
    quv_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // The floor of 8 waiting clients as 8 clients of the 1-client floor side
    // by side (what it would be with 8 free cores and no shared file): the
    // time per signature of the one client, divided by 8.
    const double oneClientFloor = reporter.seconds("BM_Latency_Floor");
    if (oneClientFloor > 0) reporter.define("Floor8_Ideal", oneClientFloor / kFewClients);

    using quv_bench::Goal;
    const std::string few = std::to_string(kFewClients);
    const std::string many = std::to_string(kManyClients);
    // Throughput goals bound our calls per second over the limit's; the
    // others time per call (or per signature, all clients together) over it.
    // The service runs with its transparency log, whose entry is synced
    // before the audit line: the floor with a log entry is the same job's
    // limit, and the goals are judged against both floors.
    quv_bench::printRatios(
        reporter, "mode 3",
        {{"latency, 1 client", "BM_Latency_Service", "BM_Latency_Floor",
          "floor: raw TLS + sign + synced line", 1.15},
         {"latency, 1 client, raw TLS client", "BM_Latency_RawClientService", "BM_Latency_Floor",
          "floor: raw TLS + sign + synced line", 0},
         {"latency, 1 client, floor with a log entry", "BM_Latency_LoggedFloor",
          "BM_Latency_Floor", "floor: raw TLS + sign + synced line", 0},
         {"latency, 1 client", "BM_Latency_Service", "BM_Latency_LoggedFloor",
          "floor with a log entry synced first", 1.15},
         {"latency, 1 client", "BM_Latency_Service", "BM_Latency_SigningStep",
          "the service's signing step", 1.3},
         {"latency, 1 client", "BM_Latency_Service", "BM_Latency_SigningStepAndSync",
          "signing step + audit line synced", 0},
         {"throughput, " + few + " waiting clients", "BM_Throughput8_Service",
          "BM_Throughput8_Floor", "floor, " + few + " raw TLS clients", 0.9,
          Goal::kThroughputAtLeast},
         {"throughput, " + few + " waiting clients", "BM_Throughput8_Service", "Floor8_Ideal",
          few + " x the 1-client floor", 0, Goal::kThroughputAtLeast},
         {"throughput, floor with a log entry, " + few + " raw TLS clients",
          "BM_Throughput8_LoggedFloor", "BM_Throughput8_Floor", "floor, " + few + " raw TLS clients",
          0, Goal::kThroughputAtLeast},
         {"throughput, " + few + " waiting clients", "BM_Throughput8_Service",
          "BM_Throughput8_LoggedFloor", "floor with a log entry, " + few + " raw TLS clients", 0.9,
          Goal::kThroughputAtLeast},
         // What that floor gains from syncing one file from several threads
         // at once, which a server that must hear of every failed write
         // cannot do (the service commits each file's lines with one sync).
         {"throughput, floor with a log entry, one sync per file at a time",
          "BM_Throughput8_LoggedFloorOneSyncer", "BM_Throughput8_LoggedFloor",
          "floor with a log entry, " + few + " raw TLS clients", 0, Goal::kThroughputAtLeast},
         {"throughput, " + few + " waiting clients", "BM_Throughput8_Service",
          "BM_Throughput8_LoggedFloorOneSyncer",
          "floor with a log entry, one sync per file at a time", 0, Goal::kThroughputAtLeast},
         {"throughput, " + few + " raw TLS clients", "BM_Throughput8_RawClientService",
          "BM_Throughput8_Floor", "floor, " + few + " raw TLS clients", 0,
          Goal::kThroughputAtLeast},
         {"throughput, " + few + " clients (time per signature)", "BM_Throughput8_Service",
          "BM_Throughput8_SigningStep", few + " threads, EVP_DigestSign", 1.25},
         {"throughput, " + few + " clients (the floor)", "BM_Throughput8_Service",
          "BM_Throughput8_SigningStepAndSync", few + " threads, signing step + synced line", 0},
         {"throughput, " + many + " clients", "BM_Throughput32_Service",
          "BM_Throughput32_SigningStep", "CPU limit: " + many + " threads, EVP_DigestSign", 0.75,
          Goal::kThroughputAtLeast},
         {"throughput, " + many + " raw TLS clients", "BM_Throughput32_RawClientService",
          "BM_Throughput32_SigningStep", "CPU limit: " + many + " threads, EVP_DigestSign", 0,
          Goal::kThroughputAtLeast},
         {"throughput, floor, " + many + " raw TLS clients", "BM_Throughput32_Floor",
          "BM_Throughput32_SigningStep", "CPU limit: " + many + " threads, EVP_DigestSign", 0,
          Goal::kThroughputAtLeast},
         {"slowest of 200, 1,000 idle connections", "BM_Slowest/" + std::to_string(kIdleConnections),
          "BM_Slowest/0", "slowest of 200, none idle", 0},
         {"median latency while " + many + " clients fetch proofs", "BM_Median_ServiceWhileProofsRead",
          "BM_Median_Service", "median latency, nothing else", 1.2}});
    printFloorParts(reporter);
    printCpuPerRequest(reporter);
    floorServer = nullptr;
    roundTripServer = nullptr;
    loggedFloorServer = nullptr;
    oneSyncerFloorServer = nullptr;
    for (ISigningConfig* c : configs) c->release();
    ::close(floorLog);
    return 0;
}
