// quv-sign as a whole process against the openssl command doing the same job
// in the same run: `quv-sign header` and `quv-sign sign` against
// `openssl dgst -sha256 -sign` of the same bytes, `quv-sign verify --pubkey`
// against `openssl dgst -sha256 -verify`. Each run starts the program, waits
// for it and checks its exit status. The ratios, and the peak anonymous memory
// of a 256 MiB `quv-sign sign` beyond the tool's own, are printed at the end.
//
//   ./build-bench/bench/tools/quv_bench_tool [--benchmark_repetitions=N ...]
#include "quiet_process.h"
#include "quv/ossl.h"
#include "ratio_table.h"

#include <benchmark/benchmark.h>
#include <openssl/pem.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPayloadBytes = 39355;
constexpr std::size_t kLargeBytes = 256u << 20;

void require(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("bench setup: " + what);
}

Bytes pattern(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return b;
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    require(out.good(), "write " + path);
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Starts a program (found on PATH) with its output discarded; its process id.
pid_t start(const std::vector<std::string>& command) {
    const pid_t pid = quv_test::startQuietly(command);
    require(pid > 0, "start " + command.at(0));
    return pid;
}

bool finished(pid_t pid, bool wait) {
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, wait ? 0 : WNOHANG)) < 0) {
    }
    if (done == 0) return false;
    require(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a command failed");
    return true;
}

void run(const std::vector<std::string>& command) { finished(start(command), true); }

// The largest RssAnon of the program while it runs, sampled every 200 us.
std::size_t peakAnonymous(const std::vector<std::string>& command) {
    const pid_t pid = start(command);
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    std::size_t peak = 0;
    while (!finished(pid, false)) {
        std::ifstream in(status);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("RssAnon:", 0) == 0) {
                peak = std::max<std::size_t>(peak, std::stoull(line.substr(8)) * 1024);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return peak;
}

struct Files {
    std::filesystem::path dir;
    std::string key, pub, prefix, payload, signedBytes, image, signature, small, large, out;

    Files() {
        char tmpl[] = "/tmp/quv-bench-tool-XXXXXX";
        require(mkdtemp(tmpl) != nullptr, "temp folder");
        dir = tmpl;
        auto at = [&](const char* name) { return (dir / name).string(); };
        key = at("key.pem");
        pub = at("pub.pem");
        prefix = at("prefix.bin");
        payload = at("payload.bin");
        signedBytes = at("signed.bin");
        image = at("image.bin");
        signature = at("image.sig");
        small = at("small.bin");
        large = at("large.bin");
        out = at("out.bin");

        const quv::ossl::PKey pkey(EVP_RSA_gen(2048));
        require(pkey != nullptr, "key generation");
        const quv::ossl::File keyFile(std::fopen(key.c_str(), "w"));
        require(keyFile && PEM_write_PrivateKey(keyFile.get(), pkey.get(), nullptr, nullptr, 0,
                                                nullptr, nullptr) == 1,
                "key file");
        const quv::ossl::File pubFile(std::fopen(pub.c_str(), "w"));
        require(pubFile && PEM_write_PUBKEY(pubFile.get(), pkey.get()) == 1, "public key file");

        Bytes head(128, 1);
        head[0] = 'Z', head[1] = 'N', head[2] = 'R', head[3] = '0';
        writeFile(prefix, head);
        writeFile(payload, pattern(kPayloadBytes));
        writeFile(small, pattern(1024));
        writeFile(large, pattern(kLargeBytes));
    }
    // The image made by quv-sign, and its signed bytes and signature for openssl.
    void makeImage(const std::string& tool) {
        run({tool, "header", "--prefix", prefix, "--payload", payload, "-o", image, "--key", key});
        const Bytes bytes = readFile(image);
        require(bytes.size() == 644 + kPayloadBytes, "image size");
        Bytes covered(bytes.begin(), bytes.begin() + 128);
        covered.insert(covered.end(), bytes.begin() + 644, bytes.end());
        writeFile(signedBytes, covered);
        writeFile(signature, Bytes(bytes.begin() + 388, bytes.begin() + 644));
    }
    ~Files() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

Files* files = nullptr;
const std::string tool = QUV_SIGN_PATH;

void timeCommand(benchmark::State& state, const std::vector<std::string>& command) {
    for (auto _ : state) run(command);
}

void BM_QuvSign_Header(benchmark::State& state) {
    timeCommand(state, {tool, "header", "--prefix", files->prefix, "--payload", files->payload,
                        "-o", files->out, "--key", files->key});
}
void BM_OpenSsl_Header(benchmark::State& state) {
    timeCommand(state, {"openssl", "dgst", "-sha256", "-sign", files->key, "-out", files->out,
                        files->signedBytes});
}
const std::string& input(const benchmark::State& state) {
    return state.range(0) == static_cast<std::int64_t>(kLargeBytes) ? files->large : files->small;
}
void BM_QuvSign_Sign(benchmark::State& state) {
    timeCommand(state, {tool, "sign", input(state), "-o", files->out, "--key", files->key});
}
void BM_OpenSsl_Sign(benchmark::State& state) {
    timeCommand(state,
                {"openssl", "dgst", "-sha256", "-sign", files->key, "-out", files->out, input(state)});
}
void BM_QuvSign_Verify(benchmark::State& state) {
    timeCommand(state, {tool, "verify", files->image, "--pubkey", files->pub});
}
void BM_OpenSsl_Verify(benchmark::State& state) {
    timeCommand(state, {"openssl", "dgst", "-sha256", "-verify", files->pub, "-signature",
                        files->signature, files->signedBytes});
}

BENCHMARK(BM_QuvSign_Header)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSsl_Header)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuvSign_Sign)->Arg(1024)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSsl_Sign)->Arg(1024)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuvSign_Sign)->Arg(kLargeBytes)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSsl_Sign)->Arg(kLargeBytes)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuvSign_Verify)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSsl_Verify)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!quv_bench::initialize(argc, argv)) return 1;
    try {
        Files f;
        files = &f;
        f.makeImage(tool);
        quv_bench::RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        const std::string large = std::to_string(kLargeBytes);
        quv_bench::printRatios(
            reporter, "whole processes",
            {{"quv-sign header, 39 355-byte payload", "BM_QuvSign_Header", "BM_OpenSsl_Header",
              "openssl dgst -sha256 -sign", 1.15},
             {"quv-sign sign, 1 KiB", "BM_QuvSign_Sign/1024", "BM_OpenSsl_Sign/1024",
              "openssl dgst -sha256 -sign", 1.15},
             {"quv-sign sign, 256 MiB", "BM_QuvSign_Sign/" + large, "BM_OpenSsl_Sign/" + large,
              "openssl dgst -sha256 -sign", 1.3},
             {"quv-sign verify --pubkey", "BM_QuvSign_Verify", "BM_OpenSsl_Verify",
              "openssl dgst -sha256 -verify", 1.1}});

        const double mib = 1 << 20;
        const double own = double(peakAnonymous({tool, "sign", f.small, "-o", f.out, "--key", f.key}));
        const double big = double(peakAnonymous({tool, "sign", f.large, "-o", f.out, "--key", f.key}));
        const double openssl = double(peakAnonymous(
            {"openssl", "dgst", "-sha256", "-sign", f.key, "-out", f.out, f.large}));
        std::printf("\nPeak anonymous memory (RssAnon, sampled), sign of 256 MiB:\n");
        std::printf("  quv-sign %.1f MiB (%.1f MiB beyond its own %.1f MiB for 1 KiB)  "
                    "openssl dgst %.1f MiB  goal <= 16 MiB beyond its own: %s\n",
                    big / mib, (big - own) / mib, own / mib, openssl / mib,
                    big - own <= 16 * mib ? "met" : "NOT met");
        files = nullptr;
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quv_bench_tool: %s\n", e.what());
        return 1;
    }
}
