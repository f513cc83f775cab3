// quv-sign as a whole process against the openssl command doing the same job
// in the same run: `quv-sign header` and `quv-sign sign` against
// `openssl dgst -sha256 -sign` of the same bytes with the same output (the
// signature to a file, or to standard output), `quv-sign verify --pubkey`
// against `openssl dgst -sha256 -verify`, and the start-up floors of a C
// program with OpenSSL and of a C++ program with OpenSSL and the two layers
// (programs that do nothing). Each run starts the program, waits
// for it and checks its exit status. The ratios of the medians, the peak
// resident set of `sign` of 256 MiB and of 1 KiB beside openssl's, and
// the peak anonymous memory of a 256 MiB `quv-sign sign` beyond the tool's own,
// are printed at the end.
//
//   [QUV_BENCH_QUV_SIGN=/installed/bin/quv-sign] ./build-bench/bench/tools/quv_bench_tool
//       [--benchmark_repetitions=N ...]
#include "process.h"
#include "quv/ossl.h"
#include "ratio_table.h"

#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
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

// `size` bytes of pattern() written a MiB at a time, so that this program
// never holds the large input itself.
void writePattern(const std::string& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    Bytes chunk(1u << 20);
    for (std::size_t at = 0; at < size; at += chunk.size()) {
        const std::size_t n = std::min(chunk.size(), size - at);
        for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<std::uint8_t>((at + i) * 131 + 7);
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
    }
    require(out.good(), "write " + path);
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a program (found on PATH) with its output discarded; anything but
// success stops the benchmark.
void run(const std::vector<std::string>& command) {
    require(quv_test::runToEnd(command) == 0, command.at(0) + " failed");
}

// The program's peak resident set (VmHWM, file pages mapped by it included)
// in bytes, read at its exit: it runs traced, stopped once as it exits while
// its memory is still there. (wait4's ru_maxrss would also count this
// program's own peak, which the child's memory was before it called exec.)
std::size_t peakResident(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    require(pid >= 0, "fork");
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(127);
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
        execvp(argv[0], argv.data());  // stops at the exec for the tracer
        _exit(127);
    }
    int status = 0;
    require(waitpid(pid, &status, 0) == pid && WIFSTOPPED(status), "trace " + command[0]);
    ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           reinterpret_cast<void*>(static_cast<long>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL)));
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    std::size_t peak = 0;
    for (;;) {
        require(waitpid(pid, &status, 0) == pid, "wait for " + command[0]);
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        long signal = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/status");
            std::string line;
            while (std::getline(in, line)) {
                if (line.rfind("VmHWM:", 0) == 0) peak = std::stoull(line.substr(6)) * 1024;
            }
        } else if (WSTOPSIG(status) != SIGTRAP) {
            signal = WSTOPSIG(status);  // the program's own signal, passed on
        }
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(signal));
    }
    require(WIFEXITED(status) && WEXITSTATUS(status) == 0, command[0] + " failed");
    return peak;
}

// The median of the peak resident sets of `runs` runs, in MiB.
double medianPeakResidentMiB(const std::vector<std::string>& command, int runs = 5) {
    std::vector<std::size_t> sizes;
    for (int i = 0; i < runs; ++i) sizes.push_back(peakResident(command));
    std::sort(sizes.begin(), sizes.end());
    return double(sizes[sizes.size() / 2]) / (1 << 20);
}

// The largest RssAnon of the program while it runs, sampled every 200 us.
std::size_t peakAnonymous(const std::vector<std::string>& command) {
    quv_test::Process program(command);
    const std::string status = "/proc/" + std::to_string(program.pid()) + "/status";
    std::size_t peak = 0;
    while (program.running()) {
        std::ifstream in(status);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("RssAnon:", 0) == 0) {
                peak = std::max<std::size_t>(peak, std::stoull(line.substr(8)) * 1024);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    require(program.exitCode() == 0, command.at(0) + " failed");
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
        writePattern(large, kLargeBytes);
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
// The quv-sign timed: the build tree's, or the one QUV_BENCH_QUV_SIGN names
// (scripts/bench.sh names an installed copy, whose RUNPATH is the one that
// ships; the build tree's carries a padding that install rewrites).
std::string toolPath() {
    const char* installed = std::getenv("QUV_BENCH_QUV_SIGN");
    return installed != nullptr && *installed != '\0' ? installed : QUV_SIGN_PATH;
}
const std::string tool = toolPath();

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
// The same with the signature to standard output (here /dev/null): without
// the temporary file, its fsync and the rename that a file output gets.
void BM_QuvSign_SignToStdout(benchmark::State& state) {
    timeCommand(state, {tool, "sign", input(state), "-o", "-", "--key", files->key});
}
void BM_OpenSsl_Sign(benchmark::State& state) {
    timeCommand(state,
                {"openssl", "dgst", "-sha256", "-sign", files->key, "-out", files->out, input(state)});
}
// openssl's signature to standard output (the same /dev/null), the same
// 256 bytes that `quv-sign sign -o -` writes.
void BM_OpenSsl_SignToStdout(benchmark::State& state) {
    timeCommand(state, {"openssl", "dgst", "-sha256", "-sign", files->key, input(state)});
}
void BM_QuvSign_Verify(benchmark::State& state) {
    timeCommand(state, {tool, "verify", files->image, "--pubkey", files->pub});
}
void BM_OpenSsl_Verify(benchmark::State& state) {
    timeCommand(state, {"openssl", "dgst", "-sha256", "-verify", files->pub, "-signature",
                        files->signature, files->signedBytes});
}

// Start-up alone: the fixed cost of each program, which the short jobs above
// carry whole (quv-sign is a C++ program with the library and its two layers
// linked; openssl a C program).
void BM_QuvSign_Version(benchmark::State& state) { timeCommand(state, {tool, "--version"}); }
void BM_OpenSsl_Version(benchmark::State& state) { timeCommand(state, {"openssl", "version"}); }
// The start-up floors of both (CMakeLists.txt): programs that do nothing,
// with the shared objects of a C program with OpenSSL and of a C++ program
// with OpenSSL and the two layers.
void BM_Start_COpenSsl(benchmark::State& state) { timeCommand(state, {QUV_START_C_PATH}); }
void BM_Start_CxxLayers(benchmark::State& state) { timeCommand(state, {QUV_START_LAYERS_PATH}); }

BENCHMARK(BM_QuvSign_Version)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSsl_Version)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Start_COpenSsl)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Start_CxxLayers)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuvSign_Header)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSsl_Header)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuvSign_Sign)->Arg(1024)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuvSign_SignToStdout)->Arg(1024)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSsl_Sign)->Arg(1024)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSsl_SignToStdout)->Arg(1024)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuvSign_Sign)->Arg(kLargeBytes)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSsl_Sign)->Arg(kLargeBytes)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuvSign_Verify)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSsl_Verify)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Whole processes feel the machine's other work most: more repetitions.
    if (!quv_bench::initialize(argc, argv, 9)) return 1;
    try {
        std::printf("quv-sign: %s\n", tool.c_str());
        Files f;
        files = &f;
        f.makeImage(tool);
        quv_bench::RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        const std::string large = std::to_string(kLargeBytes);
        // What loading the C++ runtime and the two layers costs beyond
        // OpenSSL alone, before any work: a share of the jobs' time that any
        // C++ host of the layers carries over the openssl command.
        const double startC = reporter.seconds("BM_Start_COpenSsl");
        const double startLayers = reporter.seconds("BM_Start_CxxLayers");
        if (startC > 0 && startLayers > 0) reporter.define("StartExtra", startLayers - startC);
        quv_bench::printRatios(
            reporter, "whole processes",
            {{"quv-sign header, 39 355-byte payload", "BM_QuvSign_Header", "BM_OpenSsl_Header",
              "openssl dgst -sha256 -sign", 1.15},
             {"quv-sign sign, 1 KiB", "BM_QuvSign_Sign/1024", "BM_OpenSsl_Sign/1024",
              "openssl dgst -sha256 -sign", 1.15},
             {"quv-sign sign, 1 KiB, -o - (no file)", "BM_QuvSign_SignToStdout/1024",
              "BM_OpenSsl_SignToStdout/1024", "openssl dgst -sha256 -sign, stdout", 1.05},
             {"quv-sign sign, 1 KiB, -o - (no file)", "BM_QuvSign_SignToStdout/1024",
              "BM_OpenSsl_Sign/1024", "openssl dgst -sha256 -sign -out", 0},
             {"quv-sign sign, 256 MiB", "BM_QuvSign_Sign/" + large, "BM_OpenSsl_Sign/" + large,
              "openssl dgst -sha256 -sign", 1.3},
             {"quv-sign verify --pubkey", "BM_QuvSign_Verify", "BM_OpenSsl_Verify",
              "openssl dgst -sha256 -verify", 1.15},
             {"start-up: quv-sign --version", "BM_QuvSign_Version", "BM_OpenSsl_Version",
              "openssl version", 0},
             {"start-up: C++ program with the layers", "BM_Start_CxxLayers", "BM_Start_COpenSsl",
              "C program with OpenSSL", 0},
             {"start-up: C++ and layers, beyond C", "StartExtra", "BM_OpenSsl_SignToStdout/1024",
              "openssl dgst -sha256 -sign, stdout", 0},
             {"start-up: C++ and layers, beyond C", "StartExtra", "BM_OpenSsl_Verify",
              "openssl dgst -sha256 -verify", 0}});

        // The whole process's peak resident set, the mapped input included:
        // the library takes the data to sign as one buffer.
        const std::vector<std::string> quvLarge = {tool, "sign", f.large, "-o", f.out, "--key", f.key};
        const std::vector<std::string> quvSmall = {tool, "sign", f.small, "-o", f.out, "--key", f.key};
        const std::vector<std::string> sslLarge = {"openssl", "dgst", "-sha256", "-sign", f.key,
                                                   "-out", f.out, f.large};
        const std::vector<std::string> sslSmall = {"openssl", "dgst", "-sha256", "-sign", f.key,
                                                   "-out", f.out, f.small};
        std::printf("\nMax RSS (VmHWM at exit, median of 5 runs), sign:\n");
        std::printf("  256 MiB: quv-sign %.1f MiB  openssl dgst %.1f MiB\n",
                    medianPeakResidentMiB(quvLarge), medianPeakResidentMiB(sslLarge));
        std::printf("  1 KiB:   quv-sign %.1f MiB  openssl dgst %.1f MiB\n",
                    medianPeakResidentMiB(quvSmall), medianPeakResidentMiB(sslSmall));

        // Of that, the anonymous memory (heap, not the mapped file): what
        // holding the input a second time would show.
        const double mib = 1 << 20;
        const double own = double(peakAnonymous(quvSmall));
        const double big = double(peakAnonymous(quvLarge));
        const double openssl = double(peakAnonymous(sslLarge));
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
