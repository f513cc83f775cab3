// The library in mode 1 (local PEM key), each figure beside its limit measured
// in the same run: the OpenSSL work the call cannot avoid, with the key
// already loaded. The ratios are printed at the end.
#include <quv_mobile_signing.h>

#include "quv/ossl.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

using quv::ossl::MdCtx;
using quv::ossl::PKey;

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("bench setup: ") + what);
}

// The key and the library configuration shared by every benchmark.
struct Fixture {
    std::filesystem::path dir;
    std::string keyPath;
    PKey key;
    ISigningConfig* config = nullptr;

    Fixture() {
        char tmpl[] = "/tmp/quv-bench-XXXXXX";
        require(mkdtemp(tmpl) != nullptr, "temp folder");
        dir = tmpl;
        keyPath = (dir / "key.pem").string();
        key.reset(EVP_RSA_gen(2048));
        require(key != nullptr, "key generation");
        std::FILE* f = std::fopen(keyPath.c_str(), "w");
        require(f && PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
                "key file");
        std::fclose(f);
        config = makeConfig();
    }
    ~Fixture() {
        if (config) config->release();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    ISigningConfig* makeConfig() const {
        ISigningConfig* c = createQUVSigningConfig();
        String file = keyPath;
        String pass = "NOTSET";
        LocalKeyParams params{&file, &pass};
        require(c && c->setLocalKeyParams(&params) == SIGN_OK, "configuration");
        return c;
    }
};

Fixture* fixture = nullptr;

Bytes pattern(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return b;
}

// One EVP_DigestSign (SHA-256, RSA PKCS#1 v1.5) with the loaded key.
void digestSign(const std::uint8_t* data, std::size_t size, std::uint8_t* sig) {
    MdCtx ctx(EVP_MD_CTX_new());
    std::size_t sigLen = 256;
    require(ctx && EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr,
                                         fixture->key.get(), nullptr) == 1 &&
                EVP_DigestSign(ctx.get(), sig, &sigLen, data, size) == 1,
            "EVP_DigestSign");
}

void sha256(const std::uint8_t* data, std::size_t size, std::uint8_t* out) {
    unsigned int len = 0;
    require(EVP_Digest(data, size, out, &len, EVP_sha256(), nullptr) == 1, "EVP_Digest");
}

// ---- createSigningHeader ----------------------------------------------------

const std::uint32_t kFields[15][3] = {  // id, offset, size
    {0, 0, 4},   {1, 4, 4},   {2, 8, 4},   {3, 12, 4},  {4, 16, 4},
    {5, 20, 4},  {7, 28, 4},  {8, 32, 4},  {9, 36, 4},  {10, 40, 4},
    {11, 44, 4}, {12, 48, 8}, {13, 56, 64}, {14, 120, 4}, {15, 124, 4},
};

void BM_Header_Library(benchmark::State& state) {
    const Bytes prefix = pattern(128);
    Bytes payload = pattern(static_cast<std::size_t>(state.range(0)) + 1);
    for (auto _ : state) {
        ISigningBlob* blob = createQUVSigningBlob();
        require(blob && blob->setType(0) == SIGN_OK, "blob");
        for (const auto& f : kFields) {
            require(blob->addFieldValues(f[0], f[2], f[1], prefix.data() + f[1]) == SIGN_OK, "field");
        }
        require(blob->addFieldValues(19, static_cast<std::uint32_t>(state.range(0)), 644,
                                     payload.data()) == SIGN_OK, "payload");
        ResultCode rc = createSigningHeader(blob, fixture->config);
        blob->release();
        require(rc == SIGN_OK, "createSigningHeader");
    }
}

void BM_Header_Limit(benchmark::State& state) {
    const Bytes data = pattern(128 + static_cast<std::size_t>(state.range(0)));
    std::uint8_t sig[256];
    for (auto _ : state) {
        digestSign(data.data(), data.size(), sig);
        benchmark::DoNotOptimize(sig);
    }
}

// ---- getSignatureDataToSign ---------------------------------------------------

void BM_Sign_Library(benchmark::State& state) {
    const Bytes data = pattern(static_cast<std::size_t>(state.range(0)));
    std::uint8_t sig[256];
    std::uint32_t len = 0;
    for (auto _ : state) {
        require(getSignatureDataToSign(fixture->config, data.data(),
                                       static_cast<std::uint32_t>(data.size()), sig, &len) == SIGN_OK,
                "getSignatureDataToSign");
        benchmark::DoNotOptimize(sig);
    }
}

// The data limit: one copy of the data plus two SHA-256 passes over it (one
// to sign, one to check the signature).
void BM_Sign_DataLimit(benchmark::State& state) {
    const Bytes data = pattern(static_cast<std::size_t>(state.range(0)));
    std::uint8_t md[32];
    for (auto _ : state) {
        Bytes copy(data);
        sha256(copy.data(), copy.size(), md);
        sha256(copy.data(), copy.size(), md);
        benchmark::DoNotOptimize(md);
        benchmark::DoNotOptimize(copy.data());
    }
}

// A second, fuller limit: the copy, one EVP_DigestSign and one
// EVP_DigestVerify of the signature, with the key already loaded.
void BM_Sign_FullLimit(benchmark::State& state) {
    const Bytes data = pattern(static_cast<std::size_t>(state.range(0)));
    std::uint8_t sig[256];
    for (auto _ : state) {
        Bytes copy(data);
        digestSign(copy.data(), copy.size(), sig);
        MdCtx ctx(EVP_MD_CTX_new());
        require(ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr,
                                               fixture->key.get(), nullptr) == 1 &&
                    EVP_DigestVerify(ctx.get(), sig, sizeof sig, copy.data(), copy.size()) == 1,
                "EVP_DigestVerify");
    }
}

// ---- fetchPublicKey -------------------------------------------------------------

void BM_PublicKey_Library(benchmark::State& state) {
    std::uint8_t key[4096];
    std::uint32_t len = 0;
    for (auto _ : state) {
        require(fetchPublicKey(fixture->config, key, &len) == SIGN_OK, "fetchPublicKey");
        benchmark::DoNotOptimize(key);
    }
}

// The limit: read the PEM key file and encode its public half.
void BM_PublicKey_Limit(benchmark::State& state) {
    for (auto _ : state) {
        std::FILE* f = std::fopen(fixture->keyPath.c_str(), "r");
        require(f != nullptr, "open key");
        PKey k(PEM_read_PrivateKey(f, nullptr, nullptr, const_cast<char*>("")));
        std::fclose(f);
        unsigned char* der = nullptr;
        int len = k ? i2d_PublicKey(k.get(), &der) : -1;
        require(len > 0, "i2d_PublicKey");
        OPENSSL_free(der);
    }
}

// ---- 4 threads at once ----------------------------------------------------------

constexpr int kThreads = 4;
constexpr int kSignsPerThread = 8;

void signMany(ISigningConfig* config, const Bytes& data) {
    std::uint8_t sig[256];
    std::uint32_t len = 0;
    for (int i = 0; i < kSignsPerThread; ++i) {
        require(getSignatureDataToSign(config, data.data(), static_cast<std::uint32_t>(data.size()),
                                       sig, &len) == SIGN_OK,
                "getSignatureDataToSign");
    }
}

void BM_Threads_FourAtOnce(benchmark::State& state) {
    const Bytes data = pattern(1024);
    std::vector<ISigningConfig*> configs;
    for (int t = 0; t < kThreads; ++t) configs.push_back(fixture->makeConfig());
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back(signMany, configs[t], std::cref(data));
        for (std::thread& t : threads) t.join();
    }
    for (ISigningConfig* c : configs) c->release();
}

void BM_Threads_FourTimesOne(benchmark::State& state) {
    const Bytes data = pattern(1024);
    for (auto _ : state) {
        for (int t = 0; t < kThreads; ++t) signMany(fixture->config, data);
    }
}

// The same four threads doing, with OpenSSL alone, the work a mode-1 call
// cannot avoid: read the key file, sign, check the signature. It shows how
// much of the threads' slowdown is OpenSSL's own.
void opensslSignMany(const Bytes& data) {
    for (int i = 0; i < kSignsPerThread; ++i) {
        std::FILE* f = std::fopen(fixture->keyPath.c_str(), "r");
        require(f != nullptr, "open key");
        PKey k(PEM_read_PrivateKey(f, nullptr, nullptr, const_cast<char*>("")));
        std::fclose(f);
        require(k != nullptr, "read key");
        std::uint8_t sig[256];
        std::size_t sigLen = sizeof sig;
        MdCtx sctx(EVP_MD_CTX_new());
        MdCtx vctx(EVP_MD_CTX_new());
        require(sctx && vctx &&
                    EVP_DigestSignInit_ex(sctx.get(), nullptr, "SHA256", nullptr, nullptr, k.get(),
                                          nullptr) == 1 &&
                    EVP_DigestSign(sctx.get(), sig, &sigLen, data.data(), data.size()) == 1 &&
                    EVP_DigestVerifyInit_ex(vctx.get(), nullptr, "SHA256", nullptr, nullptr,
                                            k.get(), nullptr) == 1 &&
                    EVP_DigestVerify(vctx.get(), sig, sigLen, data.data(), data.size()) == 1,
                "sign and verify");
    }
}

void BM_Threads_OpenSslFourAtOnce(benchmark::State& state) {
    const Bytes data = pattern(1024);
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back(opensslSignMany, std::cref(data));
        for (std::thread& t : threads) t.join();
    }
}

constexpr double kMinTime = 0.3;

BENCHMARK(BM_Header_Library)->Arg(0)->Arg(512)->Arg(39355)->MinTime(kMinTime)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Header_Limit)->Arg(0)->Arg(512)->Arg(39355)->MinTime(kMinTime)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sign_Library)->Arg(1 << 10)->Arg(1 << 20)->MinTime(kMinTime)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sign_Library)->Arg(256 << 20)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sign_DataLimit)->Arg(1 << 10)->Arg(1 << 20)->MinTime(kMinTime)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sign_DataLimit)->Arg(256 << 20)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sign_FullLimit)->Arg(1 << 10)->Arg(1 << 20)->MinTime(kMinTime)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sign_FullLimit)->Arg(256 << 20)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublicKey_Library)->MinTime(kMinTime)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublicKey_Limit)->MinTime(kMinTime)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Threads_FourAtOnce)->MinTime(kMinTime)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Threads_FourTimesOne)->MinTime(kMinTime)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Threads_OpenSslFourAtOnce)->MinTime(kMinTime)->UseRealTime()->Unit(benchmark::kMillisecond);

// Console output as usual, and every run's real time per iteration kept (in
// seconds, by function name and argument) for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            std::string key = run.run_name.function_name;
            if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
            seconds[key] =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

// ---- peak memory ------------------------------------------------------------

// Resident set size and its peak, in bytes, from /proc/self/status.
std::size_t statusValue(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0) return std::stoull(line.substr(n + 1)) * 1024;
    }
    return 0;
}

// Extra peak resident memory of `work` above what was resident before it.
template <typename F>
std::size_t extraPeak(F work) {
    {
        std::ofstream reset("/proc/self/clear_refs");  // "5" resets the peak
        reset << "5";
    }
    const std::size_t before = statusValue("VmRSS:");
    work();
    const std::size_t peak = statusValue("VmHWM:");
    return peak > before ? peak - before : 0;
}

struct Memory {
    double libraryMiB = 0;
    double limitMiB = 0;
};

Memory measurePeakMemory() {
    const std::size_t size = 256u << 20;
    const Bytes data = pattern(size);
    Memory m;
    std::uint8_t sig[256];
    std::uint32_t len = 0;
    m.libraryMiB = double(extraPeak([&] {
                       require(getSignatureDataToSign(fixture->config, data.data(),
                                                      static_cast<std::uint32_t>(size), sig, &len) ==
                                   SIGN_OK,
                               "getSignatureDataToSign");
                   })) / (1 << 20);
    m.limitMiB = double(extraPeak([&] {
                     Bytes copy(data);
                     std::uint8_t md[32];
                     sha256(copy.data(), copy.size(), md);
                     sha256(copy.data(), copy.size(), md);
                     benchmark::DoNotOptimize(copy.data());
                 })) / (1 << 20);
    return m;
}

void printRatios(const RatioReporter& r, const Memory& memory) {
    auto t = [&](const std::string& name) {
        auto it = r.seconds.find(name);
        return it == r.seconds.end() ? 0.0 : it->second;
    };
    auto row = [&](const std::string& what, const std::string& lib, const std::string& base,
                   const char* baseName) {
        const double a = t(lib), b = t(base);
        if (a <= 0 || b <= 0) return;
        std::printf("  %-44s %11.1f us  %-28s %11.1f us  ratio %8.2f\n", what.c_str(), a * 1e6,
                    baseName, b * 1e6, a / b);
    };
    std::printf("\nRatios (library / limit, real time per call):\n");
    for (const char* p : {"0", "512", "39355"}) {
        row(std::string("createSigningHeader, payload ") + p, std::string("BM_Header_Library/") + p,
            std::string("BM_Header_Limit/") + p, "EVP_DigestSign");
    }
    const std::pair<const char*, const char*> sizes[] = {
        {"1 KiB", "1024"}, {"1 MiB", "1048576"}, {"256 MiB", "268435456"}};
    for (const auto& [label, arg] : sizes) {
        row(std::string("getSignatureDataToSign, ") + label, std::string("BM_Sign_Library/") + arg,
            std::string("BM_Sign_DataLimit/") + arg, "copy + 2 x SHA-256");
        row(std::string("getSignatureDataToSign, ") + label, std::string("BM_Sign_Library/") + arg,
            std::string("BM_Sign_FullLimit/") + arg, "copy + sign + verify");
    }
    row("fetchPublicKey", "BM_PublicKey_Library", "BM_PublicKey_Limit", "PEM read + i2d_PublicKey");
    row("4 threads x 8 signs at once", "BM_Threads_FourAtOnce", "BM_Threads_FourTimesOne",
        "4 x (8 signs, one thread)");
    row("4 threads x 8 signs at once", "BM_Threads_FourAtOnce", "BM_Threads_OpenSslFourAtOnce",
        "same, OpenSSL alone");
    std::printf("  (a threads ratio of 0.25 would be a perfect overlap of the four; %u cores)\n",
                std::thread::hardware_concurrency());
    std::printf("\nPeak memory above the input, getSignatureDataToSign of 256 MiB:\n");
    std::printf("  library %.1f MiB, limit (one copy) %.1f MiB, ratio %.2f\n", memory.libraryMiB,
                memory.limitMiB, memory.limitMiB > 0 ? memory.libraryMiB / memory.limitMiB : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Fixture f;
        fixture = &f;
        // First, before any benchmark has grown the heap.
        const Memory memory = measurePeakMemory();
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        printRatios(reporter, memory);
        fixture = nullptr;
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quv_bench_local: %s\n", e.what());
        return 1;
    }
}
