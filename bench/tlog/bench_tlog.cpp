// The transparency log's figures: opening a log of 1,000,000 entries (goal:
// under 2 s) and serving a proof from it (goal: under 1 ms), each beside the
// least the machine can do for the same job: reading the log's files and
// hashing every line and node once (what an open that checks the derived
// files against the lines must do), and the same proof from a tree whose
// every hash is already in memory.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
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
// Has to divide kEntries: the fixture appends full batches only, so a remainder would reach the
// tree in memory but not the store.
constexpr std::uint64_t kBatch = 10000;
const std::string kOrigin = "bench.example/log";

// A log of kEntries entries in a folder of its own, with a checkpoint, and the
// same tree in memory.
struct Fixture {
    std::filesystem::path dir;
    quv::tlog::MemoryTree tree;
    std::unique_ptr<quv::tlog::NoteSigner> signer;
    std::string checkpoint;

    // Builds the log through the store's own interface and throws at the first failure. The
    // process id in the folder's name keeps runs at the same time apart, and remove_all clears
    // what an earlier process with the same id left.
    Fixture() {
        dir = std::filesystem::temp_directory_path() /
              ("quv-bench-tlog-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::string error, notice;
        // The signer comes before the directory, because its verifier key is part of the identity
        // the log is created with. openLog has to give the same identity.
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
        // Local to the constructor, so this store is closed before any benchmark opens the log
        // again.
        auto store = quv::tlog::Store::open(options, error, notice);
        if (!store) throw std::runtime_error(error);
        std::vector<std::string> lines;
        for (std::uint64_t i = 0; i < kEntries; ++i) {
            lines.push_back(line(i));
            // The tree hashes the same bytes that go to the store, so leaf i is the same in both
            // and proofs from either can be compared.
            tree.append(quv::tlog::leafHash(lines.back()));
            if (lines.size() == kBatch) {
                std::uint64_t first = 0;
                if (!store->append(lines, first, error)) throw std::runtime_error(error);
                lines.clear();
            }
        }
        // Published after the last batch, so the checkpoint covers all kEntries entries, the size
        // the proof benchmarks ask for.
        if (!store->publishCheckpoint(*signer, kOrigin, checkpoint, error)) {
            throw std::runtime_error(error);
        }
    }
    ~Fixture() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    static std::string makeKey();
    // Depends on i alone, so an entry can be made again from its index without reading the store;
    // BM_Proof_InMemory relies on this.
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

// Benchmark functions receive just their state, so they reach the log through this pointer. main
// sets it before they run, and it does not own the fixture.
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
    // The bytes belong to the memory BIO, so they are copied into the string before the BIO is
    // freed on return.
    return std::string(data, static_cast<std::size_t>(length));
}

// A failure throws rather than returning null, so callers use the store unchecked; main catches
// the exception.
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
        // Destroyed at the end of each round, so closing is timed as well and no two stores of
        // this loop are open at once.
        auto store = openLog();
        benchmark::DoNotOptimize(store->size());
    }
}
// Wall time, because time spent waiting for files is part of the cost and processor time would
// leave it out.
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of a start-up that checks the derived files against the lines:
// the three files read from the page cache, one SHA-256 of every line as a
// leaf and of every node its leaf completes (OpenSSL alone, the algorithm
// fetched once), and the stored hashes and records compared with them.
void BM_OpenFiles_Limit(benchmark::State& state) {
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    const auto readAll = [](const std::filesystem::path& path) {
        // Sized and zero-filled first. If a read fails or ends early the rest stays zero, and the
        // checks below then find a mismatch or too few lines.
        std::string bytes(static_cast<std::size_t>(std::filesystem::file_size(path)), '\0');
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::size_t at = 0;
        while (at < bytes.size()) {
            // A read may return less than was asked for, so the loop goes on from where it
            // stopped.
            const ssize_t n = ::read(fd, bytes.data() + at, bytes.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::close(fd);
        return bytes;
    };
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Hashes a prefix byte and one or two pieces with a reused context: a leaf has prefix 0x00 and
    // one piece, a node has 0x01 and its two children. The differing prefixes keep a leaf's hash
    // from passing for a node's.
    const auto digest = [&](unsigned char prefix, const void* a, std::size_t aLength, const void* b,
                            std::size_t bLength, unsigned char* out) {
        unsigned int length = 0;
        EVP_DigestInit_ex2(ctx, sha256, nullptr);
        EVP_DigestUpdate(ctx, &prefix, 1);
        EVP_DigestUpdate(ctx, a, aLength);
        if (bLength != 0) EVP_DigestUpdate(ctx, b, bLength);
        EVP_DigestFinal_ex(ctx, out, &length);
    };
    for (auto _ : state) {
        const std::string entries = readAll(fixture->dir / "entries");
        const std::string index = readAll(fixture->dir / "entries.index");
        const std::string tree = readAll(fixture->dir / "tree");
        // Roots of the complete subtrees so far, largest first, one for each set bit of n. After 6
        // lines (binary 110) they cover 4 and 2 leaves.
        std::vector<std::array<unsigned char, 32>> peaks;
        std::size_t at = 0;
        // Position in the tree file, counted in hashes. The file holds them in the order they are
        // completed: each leaf, then the parents it completes.
        std::size_t hashAt = 0;
        std::uint64_t n = 0;
        bool same = true;
        while (at < entries.size()) {
            const char* begin = entries.data() + at;
            const auto* end = static_cast<const char*>(std::memchr(begin, '\n', entries.size() - at));
            if (end == nullptr) break;
            std::uint64_t offset = 0;
            // Record n is the 8-byte offset just past line n's newline: if the first line takes
            // 300 bytes with its newline, record 0 holds 300. It is copied out so that alignment
            // does not matter.
            std::memcpy(&offset, index.data() + 8 * n, 8);
            same = same && offset == static_cast<std::uint64_t>(end + 1 - entries.data());
            std::array<unsigned char, 32> hash{};
            // The length stops before the newline, so the newline is not part of the leaf's hash.
            digest(0x00, begin, static_cast<std::size_t>(end - begin), nullptr, 0, hash.data());
            same = same && std::memcmp(tree.data() + 32 * hashAt++, hash.data(), 32) == 0;
            // Each trailing one bit of n is a peak that the new leaf completes. With n = 3 (binary
            // 11), leaf 3 joins leaf 2, then that pair joins the pair of leaves 0 and 1, which
            // leaves a single peak over 4 leaves. The older peak is the left child, so it is
            // hashed first.
            for (std::uint64_t size = n; (size & 1) != 0; size >>= 1) {
                std::array<unsigned char, 32> parent{};
                digest(0x01, peaks.back().data(), 32, hash.data(), 32, parent.data());
                peaks.pop_back();
                hash = parent;
                same = same && std::memcmp(tree.data() + 32 * hashAt++, hash.data(), 32) == 0;
            }
            peaks.push_back(hash);
            at = static_cast<std::size_t>(end + 1 - entries.data());
            ++n;
        }
        // A time counts only if every comparison held and the whole log was walked; a file cut
        // short would otherwise look fast.
        if (!same || n != kEntries) {
            state.SkipWithError("the floor's log does not check");
            break;
        }
        benchmark::DoNotOptimize(peaks.data());
    }
    EVP_MD_CTX_free(ctx);
}
BENCHMARK(BM_OpenFiles_Limit)->Unit(benchmark::kMillisecond)->UseRealTime();

// A proof as the proof endpoint makes it: the entry read, its inclusion path
// from the files against the newest checkpoint, the proof text.
void BM_Proof(benchmark::State& state) {
    // Opened outside the timed loop, as is the checkpoint read, so the figure is for a server that
    // is already running.
    auto store = openLog();
    const std::string checkpoint = store->latestCheckpoint();
    // A fixed seed, the same as in BM_Proof_InMemory, so both benchmarks ask for the same sequence
    // of entries and their ratio compares like with like.
    std::mt19937_64 random(1);
    std::vector<std::string> lines;
    std::string error;
    for (auto _ : state) {
        quv::tlog::ProofFile proof;
        proof.index = random() % kEntries;
        // One entry is read into lines, which is reused between rounds; lines[0] is valid once
        // this has succeeded.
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
        // The entry is made afresh here, so its hashing and formatting are part of the measured
        // time, in place of a read from the store.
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
        // The earlier size runs from 1 to 999,999: a remainder of 0 gives 1 and the largest,
        // 999,998, gives 999,999. It is therefore neither an empty log nor the whole one.
        if (!quv::tlog::consistencyProof(*store, 1 + random() % (kEntries - 1), kEntries, proof)) {
            state.SkipWithError("no proof");
            break;
        }
        benchmark::DoNotOptimize(proof.data());
    }
}
BENCHMARK(BM_Consistency)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Consistency_InMemory(benchmark::State& state) {
    // The same seed as BM_Consistency, so both prove the same sequence of earlier sizes.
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

// Prints nothing for a name without a positive time. A time equal to the goal does not meet it:
// 0.0015 s against a goal of 0.001 s prints 1.500 ms, goal < 1 ms, NOT MET.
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
        // Flushed so that the message shows before the long write, even when output goes to a pipe
        // or file.
        std::fflush(stdout);
        // A local object, so the log's folder is removed on each way out of this block, whether by
        // return or by exception.
        Fixture f;
        fixture = &f;
        if (!quv_bench::initialize(argc, argv)) return 1;
        quv_bench::RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        std::printf("Goals (1,000,000 entries)\n");
        // Goals are in seconds, as the reporter's times are; printGoal turns both into
        // milliseconds.
        printGoal(reporter, "open the log", "BM_Open", 2.0);
        printGoal(reporter, "serve an entry's proof", "BM_Proof", 1e-3);
        printGoal(reporter, "a consistency proof", "BM_Consistency", 1e-3);
        // Each row sets a benchmark beside its lower bound by name, so renaming a benchmark
        // function means changing its string here and in the goals above.
        quv_bench::printRatios(
            reporter, "transparency log",
            {{"open the log", "BM_Open", "BM_OpenFiles_Limit", "files read, lines and nodes hashed", 0},
             {"an entry's proof", "BM_Proof", "BM_Proof_InMemory", "every hash in memory", 0},
             {"a consistency proof", "BM_Consistency", "BM_Consistency_InMemory",
              "every hash in memory", 0}});
        // Cleared while f still exists, so the pointer does not outlive the fixture on the normal
        // way out.
        fixture = nullptr;
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quv_bench_tlog: %s\n", e.what());
        return 1;
    }
}
