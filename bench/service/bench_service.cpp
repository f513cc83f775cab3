// Mode 3 against the reference signing service on loopback, each figure beside
// its baseline in the same run:
//   latency:    getSignatureDataToSign (one client thread) vs. the service's own
//               signing step (EVP_DigestSign with the same key, in process);
//   throughput: 8 client threads vs. the same signing step on 8 threads (the
//               service's raw capacity on this machine).
#include "quv_mobile_signing.h"
#include "service_fixture.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kDataSize = 1024;
constexpr int kThreads = 8;

quv_service_test::Pki* pki = nullptr;
quv_service_test::ServiceProcess* service = nullptr;
ISigningConfig* config = nullptr;
EVP_PKEY* serviceKey = nullptr;

const std::vector<std::uint8_t>& data() {
    static const std::vector<std::uint8_t> bytes(kDataSize, 0x5C);
    return bytes;
}

void BM_ServiceSign(benchmark::State& state) {
    std::vector<std::uint8_t> signature(256);
    for (auto _ : state) {
        std::uint32_t length = 0;
        if (getSignatureDataToSign(config, data().data(), kDataSize, signature.data(), &length) !=
                SIGN_OK ||
            length != 256) {
            state.SkipWithError("mode-3 signing failed");
            break;
        }
        benchmark::DoNotOptimize(signature.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ServiceSigningStep(benchmark::State& state) {
    std::vector<std::uint8_t> signature(256);
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        std::size_t length = signature.size();
        const bool ok =
            ctx != nullptr &&
            EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, serviceKey) == 1 &&
            EVP_DigestSign(ctx, signature.data(), &length, data().data(), kDataSize) == 1;
        EVP_MD_CTX_free(ctx);
        if (!ok) {
            state.SkipWithError("signing failed");
            break;
        }
        benchmark::DoNotOptimize(signature.data());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ServiceSign)->Name("latency/service_sign")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServiceSigningStep)->Name("latency/signing_step")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServiceSign)->Name("throughput/service_sign")->Threads(kThreads)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServiceSigningStep)->Name("throughput/signing_step")->Threads(kThreads)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Keeps what the ratios need while printing as usual.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            const std::string name = run.benchmark_name();
            // "group/name/real_time[/threads:8]" -> "group/name"
            const std::string key = name.substr(0, name.find('/', name.find('/') + 1));
            const auto items = run.counters.find("items_per_second");
            if (items != run.counters.end()) rate[key] = items->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rate;  // items per second by "group/name"
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    quv_service_test::Pki keys;
    quv_service_test::ServiceProcess process(keys, 32);
    if (!process.running()) {
        std::fprintf(stderr, "the signing service did not start\n");
        return 1;
    }
    pki = &keys;
    service = &process;

    std::FILE* keyFile = std::fopen(keys.signingKeyA.c_str(), "r");
    serviceKey = keyFile ? PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr) : nullptr;
    if (keyFile) std::fclose(keyFile);

    config = createQUVSigningConfig();
    String hexId = "0123456789abcdef01234567";
    String file1 = keys.clientConfig("bench", process.port(), keys.caCert);
    String file2 = keys.clientA;
    String param = "NOTSET";
    std::int32_t spid = quv_service_test::kSpid;
    std::int32_t keyId = quv_service_test::kKeyA;
    const ServiceParams params{&hexId, &spid, &keyId, &file1, &file2, &param};
    if (serviceKey == nullptr || config->setServiceParams(&params) != SIGN_OK) {
        std::fprintf(stderr, "cannot set up mode 3\n");
        return 1;
    }

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto ratio = [&](const char* a, const char* b) {
        const auto x = reporter.rate.find(a);
        const auto y = reporter.rate.find(b);
        return (x == reporter.rate.end() || y == reporter.rate.end() || x->second <= 0)
                   ? -1.0
                   : y->second / x->second;
    };
    // Latency: time per call relative to the signing step alone (>= 1; the
    // overhead of TLS, HTTP and the round trip). Throughput: the share of the
    // raw signing capacity that 8 clients get (<= 1).
    const double latency = ratio("latency/service_sign", "latency/signing_step");
    const double throughput = ratio("throughput/signing_step", "throughput/service_sign");
    if (latency > 0) {
        std::printf("mode-3 sign latency / service signing time (1 client): %.2f\n", latency);
    }
    if (throughput > 0) {
        std::printf("mode-3 throughput (8 clients) / raw signing capacity (8 threads): %.2f\n",
                    throughput);
    }
    config->release();
    EVP_PKEY_free(serviceKey);
    return latency > 0 && throughput > 0 ? 0 : 1;
}
