// The library in mode 1 (local PEM key), each figure beside its limit measured
// in the same run: the OpenSSL work the call cannot avoid, with the key
// already loaded (one EVP_DigestSign over the same bytes, from the caller's
// buffer; the key file read and digested and the public key's DER kept from
// before copied; as many threads each with its own loaded key). The
// ratios of the medians, and the peak memory that one signature adds beyond
// its input (each measured in a child process of its own), are printed at the
// end.
#include <quv_image_layout.h>
#include <quv_mobile_signing.h>

#include "header_store.h"

#include "quv/ossl.h"
#include "ratio_table.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <sys/wait.h>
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

// ---- createSigningHeader ----------------------------------------------------

namespace layout = quv::layout;

// The store is the host's work, made and released outside the timed part:
// the figure is createSigningHeader alone.
void BM_Header_Library(benchmark::State& state) {
    const Bytes prefix = pattern(layout::kSignedPrefixSize);
    const Bytes payload = pattern(static_cast<std::size_t>(state.range(0)) + 1);
    const auto payloadSize = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        ISigningBlob* blob = quv_bench::headerStore(prefix, payload.data(), payloadSize);
        require(blob != nullptr, "store");
        state.ResumeTiming();
        const ResultCode rc = createSigningHeader(blob, fixture->config);
        state.PauseTiming();
        blob->release();
        require(rc == SIGN_OK, "createSigningHeader");
        state.ResumeTiming();
    }
}

// The bytes a finished header signs (fields 0-15 and the payload), read
// back from a store the library finished.
Bytes signedBytes(std::uint32_t payloadSize) {
    const Bytes prefix = pattern(layout::kSignedPrefixSize);
    const Bytes payload = pattern(payloadSize + 1);
    ISigningBlob* blob = quv_bench::headerStore(prefix, payload.data(), payloadSize);
    require(blob != nullptr && createSigningHeader(blob, fixture->config) == SIGN_OK, "header");
    Bytes covered;
    for (const layout::Field& f : layout::kFields) {
        if (f.id >= layout::kModulusId && f.id != layout::kPayloadId) continue;
        HeaderField got{};
        require(blob->getField(f.id, &got) == SIGN_OK && got.data != nullptr, "field");
        covered.insert(covered.end(), got.data, got.data + got.size);
    }
    blob->release();
    require(covered.size() == layout::kSignedPrefixSize + payloadSize, "signed bytes");
    return covered;
}

// The limit: one EVP_DigestSign with the loaded key over the same bytes.
void BM_Header_Limit(benchmark::State& state) {
    const Bytes data = signedBytes(static_cast<std::uint32_t>(state.range(0)));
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

// The limit: one EVP_DigestSign with the loaded key, reading the caller's
// buffer in place.
void BM_Sign_Limit(benchmark::State& state) {
    const Bytes data = pattern(static_cast<std::size_t>(state.range(0)));
    std::uint8_t sig[256];
    for (auto _ : state) {
        digestSign(data.data(), data.size(), sig);
        benchmark::DoNotOptimize(sig);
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

// The limit: the work the call must do while the key file stays the same
// (a changed file takes effect at the next call): read the key file whole,
// digest its bytes (SHA-256, fetched once), clear the key text read, and
// copy the public key's DER encoded once before into the caller's buffer.
void BM_PublicKey_Limit(benchmark::State& state) {
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    require(sha256 != nullptr, "SHA-256");
    unsigned char* encoded = nullptr;
    const int encodedSize = i2d_PublicKey(fixture->key.get(), &encoded);
    require(encodedSize > 0, "i2d_PublicKey");
    const Bytes der(encoded, encoded + encodedSize);
    OPENSSL_free(encoded);
    std::uint8_t key[4096];
    Bytes text;
    for (auto _ : state) {
        const quv::ossl::File file(std::fopen(fixture->keyPath.c_str(), "rb"));
        require(file && std::fseek(file.get(), 0, SEEK_END) == 0, "key file");
        const long size = std::ftell(file.get());
        require(size > 0, "key file size");
        std::rewind(file.get());
        text.resize(static_cast<std::size_t>(size) + 1);  // one byte more: a file that grew
        const std::size_t read = std::fread(text.data(), 1, text.size(), file.get());
        std::uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned digestSize = 0;
        require(EVP_Digest(text.data(), read, digest, &digestSize, sha256, nullptr) == 1,
                "SHA-256");
        OPENSSL_cleanse(text.data(), text.size());
        std::memcpy(key, der.data(), der.size());
        benchmark::DoNotOptimize(key);
        benchmark::DoNotOptimize(digest);
    }
}

// ---- 8 threads at once ----------------------------------------------------------

constexpr unsigned kThreads = 8;
constexpr int kSignsPerThread = 8;

void BM_Threads_Library(benchmark::State& state) {
    const Bytes data = pattern(1024);
    std::vector<ISigningConfig*> configs;
    for (unsigned t = 0; t < kThreads; ++t) configs.push_back(fixture->makeConfig());
    auto signMany = [&data](ISigningConfig* config) {
        std::uint8_t sig[256];
        std::uint32_t len = 0;
        for (int i = 0; i < kSignsPerThread; ++i) {
            require(getSignatureDataToSign(config, data.data(),
                                           static_cast<std::uint32_t>(data.size()), sig,
                                           &len) == SIGN_OK,
                    "getSignatureDataToSign");
        }
    };
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < kThreads; ++t) threads.emplace_back(signMany, configs[t]);
        for (std::thread& t : threads) t.join();
    }
    for (ISigningConfig* c : configs) c->release();
}

// The limit: the same threads signing the same bytes with OpenSSL alone, each
// with a key it loaded before.
void BM_Threads_Limit(benchmark::State& state) {
    const Bytes data = pattern(1024);
    std::vector<PKey> keys;
    for (unsigned t = 0; t < kThreads; ++t) {
        keys.emplace_back(EVP_PKEY_dup(fixture->key.get()));
        require(keys.back() != nullptr, "EVP_PKEY_dup");
    }
    auto signMany = [&data](EVP_PKEY* key) {
        std::uint8_t sig[256];
        for (int i = 0; i < kSignsPerThread; ++i) {
            MdCtx ctx(EVP_MD_CTX_new());
            std::size_t sigLen = sizeof sig;
            require(ctx &&
                        EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key,
                                              nullptr) == 1 &&
                        EVP_DigestSign(ctx.get(), sig, &sigLen, data.data(), data.size()) == 1,
                    "EVP_DigestSign");
        }
    };
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < kThreads; ++t) threads.emplace_back(signMany, keys[t].get());
        for (std::thread& t : threads) t.join();
    }
}

constexpr double kMinTime = 0.3;

BENCHMARK(BM_Header_Library)->Arg(0)->Arg(512)->Arg(39355)->MinTime(kMinTime)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Header_Limit)->Arg(0)->Arg(512)->Arg(39355)->MinTime(kMinTime)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sign_Library)->Arg(1 << 10)->Arg(1 << 20)->MinTime(kMinTime)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sign_Library)->Arg(256 << 20)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sign_Limit)->Arg(1 << 10)->Arg(1 << 20)->MinTime(kMinTime)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sign_Limit)->Arg(256 << 20)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublicKey_Library)->MinTime(kMinTime)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublicKey_Limit)->MinTime(kMinTime)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Threads_Library)->MinTime(kMinTime)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Threads_Limit)->MinTime(kMinTime)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- peak memory ------------------------------------------------------------

// A field of /proc/self/status in bytes ("VmRSS:", "VmHWM:"); 0 when absent.
std::size_t statusValue(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0) return std::stoull(line.substr(n)) * 1024;
    }
    return 0;
}

enum class Signer { Library, Limit };

void signOnce(Signer who, const Bytes& data) {
    std::uint8_t sig[256];
    std::uint32_t len = 0;
    if (who == Signer::Library) {
        require(getSignatureDataToSign(fixture->config, data.data(),
                                       static_cast<std::uint32_t>(data.size()), sig,
                                       &len) == SIGN_OK,
                "getSignatureDataToSign");
    } else {
        digestSign(data.data(), data.size(), sig);
    }
}

// The peak resident memory that one signature of `size` bytes adds beyond
// its input, measured in a child process of its own so that nothing else
// this program did is counted: the child makes the input, signs 1 KiB once
// (the key and OpenSSL's state become resident), marks its peak as what is
// resident now, signs the input and reports how far the peak rose. Negative
// when it could not be measured.
double peakGrowthMiB(Signer who, std::size_t size) {
    int fds[2];
    require(pipe(fds) == 0, "pipe");
    std::fflush(nullptr);
    const pid_t child = fork();
    require(child >= 0, "fork");
    if (child == 0) {
        close(fds[0]);
        double growth = -1;
        try {
            const Bytes input = pattern(size);
            signOnce(who, pattern(1024));
            bool reset = false;
            {
                std::ofstream clear("/proc/self/clear_refs");  // "5": peak := resident now
                clear << "5";
                clear.flush();
                reset = clear.good();
            }
            const std::size_t before = statusValue("VmRSS:");
            // Without the reset the peak so far counts as the start, which
            // can only make the growth look larger.
            const std::size_t start = reset ? before : std::max(before, statusValue("VmHWM:"));
            signOnce(who, input);
            const std::size_t peak = statusValue("VmHWM:");
            if (before > 0 && peak > 0) {
                growth = double(peak > start ? peak - start : 0) / (1 << 20);
            }
        } catch (...) {
        }
        const ssize_t written = write(fds[1], &growth, sizeof growth);
        _exit(written == static_cast<ssize_t>(sizeof growth) ? 0 : 1);
    }
    close(fds[1]);
    double growth = -1;
    const ssize_t got = read(fds[0], &growth, sizeof growth);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return got == static_cast<ssize_t>(sizeof growth) ? growth : -1;
}

struct MemoryRow {
    const char* label;
    std::size_t size;
    double libraryMiB = -1;
    double limitMiB = -1;
};

std::vector<MemoryRow> measurePeakMemory() {
    std::vector<MemoryRow> rows = {{"1 KiB", 1u << 10}, {"256 MiB", 256u << 20}};
    for (MemoryRow& row : rows) {
        row.libraryMiB = peakGrowthMiB(Signer::Library, row.size);
        row.limitMiB = peakGrowthMiB(Signer::Limit, row.size);
    }
    return rows;
}

void printRatios(const quv_bench::RatioReporter& reporter, const std::vector<MemoryRow>& memory) {
    std::vector<quv_bench::Ratio> rows;
    for (const char* p : {"0", "512", "39355"}) {
        rows.push_back({std::string("createSigningHeader, payload ") + p,
                        std::string("BM_Header_Library/") + p, std::string("BM_Header_Limit/") + p,
                        "EVP_DigestSign, loaded key", 1.15});
    }
    const std::pair<const char*, const char*> sizes[] = {
        {"1 KiB", "1024"}, {"1 MiB", "1048576"}, {"256 MiB", "268435456"}};
    for (const auto& [label, arg] : sizes) {
        rows.push_back({std::string("getSignatureDataToSign, ") + label,
                        std::string("BM_Sign_Library/") + arg, std::string("BM_Sign_Limit/") + arg,
                        "EVP_DigestSign, caller's buffer", 1.1});
    }
    rows.push_back({"fetchPublicKey", "BM_PublicKey_Library", "BM_PublicKey_Limit",
                    "read + digest key file, copy kept DER", 1.15});
    // Throughput at least 0.8 of the limit's: time at most 1 / 0.8.
    rows.push_back({"8 threads x 8 signatures", "BM_Threads_Library", "BM_Threads_Limit",
                    "same threads, OpenSSL, loaded keys", 1.25});
    quv_bench::printRatios(reporter, "mode 1", rows);
    std::printf("\nPeak memory growth beyond the input (VmHWM, one child process each):\n");
    for (const MemoryRow& row : memory) {
        if (row.libraryMiB < 0 || row.limitMiB < 0) {
            std::printf("  getSignatureDataToSign, %-8s not measured\n", row.label);
            continue;
        }
        std::printf("  getSignatureDataToSign, %-8s %7.2f MiB  EVP_DigestSign, caller's buffer "
                    "%7.2f MiB  goal <= 1 MiB: %s\n",
                    row.label, row.libraryMiB, row.limitMiB, row.libraryMiB <= 1.0 ? "met" : "NOT met");
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Fixture f;
        fixture = &f;
        // Before any benchmark has run (the children are forked from a small
        // process with no threads).
        const std::vector<MemoryRow> memory = measurePeakMemory();
        if (!quv_bench::initialize(argc, argv)) return 1;
        quv_bench::enoughCores(kThreads, "BM_Threads");
        quv_bench::RatioReporter reporter;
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
