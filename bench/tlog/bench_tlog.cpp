// The transparency log's figures: opening a log of 1,000,000 entries (goal:
// under 2 s) and serving a proof from it (goal: under 1 ms), each beside the
// least the machine can do for the same job: opening the log's files
// without reading them, and the same proof from a tree whose every hash is
// already in memory.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "quv/ossl.h"
#include "quv/tlog/entry.h"
#include "quv/tlog/proof_file.h"
#include "quv/tlog/store.h"
#include "ratio_table.h"

namespace {

constexpr std::uint64_t kEntries = 1000000;
constexpr std::uint64_t kBatch = 10000;
const std::string kOrigin = "bench.example/log";

// A log of kEntries entries in a folder of its own, with a checkpoint, and the
// same tree in memory.
struct Fixture {
    std::filesystem::path dir;
    quv::tlog::MemoryTree tree;
    std::unique_ptr<quv::tlog::NoteSigner> signer;
    std::string checkpoint;

    Fixture() {
        dir = std::filesystem::temp_directory_path() /
              ("quv-bench-tlog-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::string error, notice;
        signer = quv::tlog::NoteSigner::fromPem(makeKey(), kOrigin, error);
        if (!signer) throw std::runtime_error(error);
        quv::tlog::StoreOptions options;
        options.directory = dir.string();
        options.identity = {kOrigin, signer->verifierKey()};
        std::string report;
        if (!quv::tlog::initLogDirectory(options.directory, std::nullopt, options.identity, report,
                                         error)) {
            throw std::runtime_error(error);
        }
        auto store = quv::tlog::Store::open(options, error, notice);
        if (!store) throw std::runtime_error(error);
        std::vector<std::string> lines;
        for (std::uint64_t i = 0; i < kEntries; ++i) {
            lines.push_back(line(i));
            tree.append(quv::tlog::leafHash(lines.back()));
            if (lines.size() == kBatch) {
                std::uint64_t first = 0;
                if (!store->append(lines, first, error)) throw std::runtime_error(error);
                lines.clear();
            }
        }
        if (!store->publishCheckpoint(*signer, kOrigin, checkpoint, error)) {
            throw std::runtime_error(error);
        }
    }
    ~Fixture() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    static std::string makeKey();
    static std::string line(std::uint64_t i) {
        quv::tlog::Entry e;
        e.time = "2026-12-31T15:07:36.123Z";
        e.spid = 7;
        e.keyId = static_cast<std::uint32_t>(i % 4);
        e.hexId = "0a1b2c3d4e5f60718293a4b5";
        const std::string text = std::to_string(i);
        e.dataSha256 = quv::tlog::sha256(text.data(), text.size());
        e.signatureSha256 = quv::tlog::leafHash(text);
        e.certificateSha256 = quv::tlog::sha256("cert", 4);
        std::string out, error;
        quv::tlog::formatEntry(e, out, error);
        return out;
    }
};

Fixture* fixture = nullptr;

std::string Fixture::makeKey() {
    quv::ossl::PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    quv::ossl::Bio bio(BIO_new(BIO_s_mem()));
    if (!key || !bio ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw std::runtime_error("cannot make an Ed25519 key");
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::unique_ptr<quv::tlog::Store> openLog() {
    std::string error, notice;
    quv::tlog::StoreOptions options;
    options.directory = fixture->dir.string();
    options.identity = {kOrigin, fixture->signer->verifierKey()};
    auto store = quv::tlog::Store::open(options, error, notice);
    if (!store) throw std::runtime_error(error);
    return store;
}

// Start-up: the store opened (recovery checks, peaks, newest checkpoint) and closed.
void BM_Open(benchmark::State& state) {
    for (auto _ : state) {
        auto store = openLog();
        benchmark::DoNotOptimize(store->size());
    }
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of any start-up: the folder and the five files opened, locked,
// their sizes read, closed.
void BM_OpenFiles_Limit(benchmark::State& state) {
    const char* names[] = {"lock", "entries", "entries.index", "tree", "checkpoints"};
    for (auto _ : state) {
        const int dir = ::open(fixture->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (const char* name : names) {
            const int fd = ::openat(dir, name, O_RDWR | O_APPEND | O_CLOEXEC);
            benchmark::DoNotOptimize(::lseek(fd, 0, SEEK_END));
            ::close(fd);
        }
        ::close(dir);
    }
}
BENCHMARK(BM_OpenFiles_Limit)->Unit(benchmark::kMillisecond)->UseRealTime();

// A proof as the proof endpoint makes it: the entry read, its inclusion path
// from the files against the newest checkpoint, the proof text.
void BM_Proof(benchmark::State& state) {
    auto store = openLog();
    const std::string checkpoint = store->latestCheckpoint();
    std::mt19937_64 random(1);
    std::vector<std::string> lines;
    std::string error;
    for (auto _ : state) {
        quv::tlog::ProofFile proof;
        proof.index = random() % kEntries;
        if (!store->entries(proof.index, 1, lines, error) ||
            !quv::tlog::inclusionProof(*store, proof.index, kEntries, proof.path)) {
            state.SkipWithError("no proof");
            break;
        }
        proof.extra = lines[0];
        proof.checkpoint = checkpoint;
        benchmark::DoNotOptimize(quv::tlog::formatProof(proof));
    }
}
BENCHMARK(BM_Proof)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same proof with every hash and the entry in memory.
void BM_Proof_InMemory(benchmark::State& state) {
    std::mt19937_64 random(1);
    for (auto _ : state) {
        quv::tlog::ProofFile proof;
        proof.index = random() % kEntries;
        if (!quv::tlog::inclusionProof(fixture->tree, proof.index, kEntries, proof.path)) {
            state.SkipWithError("no proof");
            break;
        }
        proof.extra = Fixture::line(proof.index);
        proof.checkpoint = fixture->checkpoint;
        benchmark::DoNotOptimize(quv::tlog::formatProof(proof));
    }
}
BENCHMARK(BM_Proof_InMemory)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A consistency proof between a random earlier size and the whole log.
void BM_Consistency(benchmark::State& state) {
    auto store = openLog();
    std::mt19937_64 random(2);
    std::vector<quv::tlog::Hash> proof;
    for (auto _ : state) {
        if (!quv::tlog::consistencyProof(*store, 1 + random() % (kEntries - 1), kEntries, proof)) {
            state.SkipWithError("no proof");
            break;
        }
        benchmark::DoNotOptimize(proof.data());
    }
}
BENCHMARK(BM_Consistency)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Consistency_InMemory(benchmark::State& state) {
    std::mt19937_64 random(2);
    std::vector<quv::tlog::Hash> proof;
    for (auto _ : state) {
        if (!quv::tlog::consistencyProof(fixture->tree, 1 + random() % (kEntries - 1), kEntries,
                                         proof)) {
            state.SkipWithError("no proof");
            break;
        }
        benchmark::DoNotOptimize(proof.data());
    }
}
BENCHMARK(BM_Consistency_InMemory)->Unit(benchmark::kMicrosecond)->UseRealTime();

void printGoal(const quv_bench::RatioReporter& reporter, const char* what, const char* name,
               double goalSeconds) {
    const double seconds = reporter.seconds(name);
    if (seconds <= 0) return;
    std::printf("  %-44s %10.3f ms  goal < %g ms: %s\n", what, seconds * 1e3, goalSeconds * 1e3,
                seconds < goalSeconds ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::printf("quv_bench_tlog: writing a log of %llu entries...\n",
                    static_cast<unsigned long long>(kEntries));
        std::fflush(stdout);
        Fixture f;
        fixture = &f;
        if (!quv_bench::initialize(argc, argv)) return 1;
        quv_bench::RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        std::printf("Goals (1,000,000 entries)\n");
        printGoal(reporter, "open the log", "BM_Open", 2.0);
        printGoal(reporter, "serve an entry's proof", "BM_Proof", 1e-3);
        printGoal(reporter, "a consistency proof", "BM_Consistency", 1e-3);
        quv_bench::printRatios(
            reporter, "transparency log",
            {{"open the log", "BM_Open", "BM_OpenFiles_Limit", "its files opened, not read", 0},
             {"an entry's proof", "BM_Proof", "BM_Proof_InMemory", "every hash in memory", 0},
             {"a consistency proof", "BM_Consistency", "BM_Consistency_InMemory",
              "every hash in memory", 0}});
        fixture = nullptr;
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quv_bench_tlog: %s\n", e.what());
        return 1;
    }
}
