// Mode 2 on a SoftHSM2 token (made at start-up in a temporary folder) against
// the token's own limit: C_SignInit + C_Sign with CKM_SHA256_RSA_PKCS straight
// through PKCS#11, on a logged-in session of each thread's own with the key's
// handle found once, same key, same bytes; on 1 thread and on 8 at once. After
// the runs, each mode-2 figure is printed as a ratio to that limit with the
// same number of threads (medians of the repetitions). With threads, a figure
// is the real time per call of all threads together (the inverse of the
// throughput); the goal of the library on 8 threads is a throughput at least
// 0.92 of raw C_Sign's.
//
//   ./build/bench/hsm/quv_bench_hsm [--benchmark_repetitions=N ...]
//
// 30 repetitions of at least 0.1 s each unless the command line says otherwise.

#include "header_store.h"
#include "hsm_library.h"
#include "hsmlib2.h"
#include "softhsm_fixture.h"

#include <p11-kit/pkcs11.h>

#include "ratio_table.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using hsmlib2_test::SoftHsm;

constexpr char kToken[] = "bench";
constexpr char kKey[] = "signing-key";
// Bytes signed in every benchmark: the header signs its 128-byte prefix and
// the payload.
constexpr std::size_t kSignedBytes = 1024;
constexpr std::size_t kPayloadBytes = kSignedBytes - quv::layout::kSignedPrefixSize;

// A logged-in session of our own on the token, straight through the module.
class RawSession {
public:
    bool open() {
        module_ = dlopen(hsmlib2_test::kSoftHsmModule, RTLD_NOW | RTLD_LOCAL);
        if (module_ == nullptr) return false;
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module_, "C_GetFunctionList"));
        if (getList == nullptr || getList(&p11_) != CKR_OK) return false;
        CK_C_INITIALIZE_ARGS args;
        std::memset(&args, 0, sizeof args);
        args.flags = CKF_OS_LOCKING_OK;
        const CK_RV init = p11_->C_Initialize(&args);
        if (init != CKR_OK && init != CKR_CRYPTOKI_ALREADY_INITIALIZED) return false;
        CK_SLOT_ID slots[32];
        CK_ULONG count = 32;
        if (p11_->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return false;
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_TOKEN_INFO info;
            if (p11_->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
            std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
            label.erase(label.find_last_not_of(' ') + 1);
            if (label == kToken) slot_ = slots[i];
        }
        if (p11_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session_) != CKR_OK) {
            return false;
        }
        std::string pin = SoftHsm::instance().userPin();
        const CK_RV login = p11_->C_Login(session_, CKU_USER,
                                          reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size());
        if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN) return false;
        CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE query[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                {CKA_LABEL, const_cast<char*>(kKey), std::strlen(kKey)}};
        CK_ULONG found = 0;
        return p11_->C_FindObjectsInit(session_, query, 2) == CKR_OK &&
               p11_->C_FindObjects(session_, &key_, 1, &found) == CKR_OK &&
               p11_->C_FindObjectsFinal(session_) == CKR_OK && found == 1;
    }

    bool sign(std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& signature) {
        CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_ULONG length = signature.size();
        return p11_->C_SignInit(session_, &mechanism, key_) == CKR_OK &&
               p11_->C_Sign(session_, data.data(), data.size(), signature.data(), &length) ==
                   CKR_OK;
    }

private:
    void* module_ = nullptr;  // stays loaded for the life of the program
    CK_FUNCTION_LIST* p11_ = nullptr;
    CK_SLOT_ID slot_ = 0;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE key_ = CK_INVALID_HANDLE;
};

// The most threads a figure runs with: one raw session each.
constexpr int kMostThreads = 8;

std::vector<RawSession>& rawSessions() {
    static std::vector<RawSession> sessions(kMostThreads);
    return sessions;
}

const std::vector<std::uint8_t>& signedData() {
    static const std::vector<std::uint8_t> data(kSignedBytes, 0x5a);
    return data;
}

// The limit: C_SignInit + C_Sign on the thread's own session.
void BM_RawCSign(benchmark::State& state) {
    RawSession& session = rawSessions()[static_cast<std::size_t>(state.thread_index())];
    std::vector<std::uint8_t> data = signedData();
    std::vector<std::uint8_t> signature(256);
    for (auto _ : state) {
        if (!session.sign(data, signature)) {
            state.SkipWithError("C_Sign failed");
            break;
        }
        benchmark::DoNotOptimize(signature.data());
    }
}

// The layer alone: HSM_RSA_Sign_b64 on a session leased from its pool.
void BM_HsmRsaSignB64(benchmark::State& state) {
    const std::vector<std::uint8_t>& data = signedData();
    const std::int32_t mechanism = HSMLIB2_MECHANISM_SHA256_RSA_PKCS;
    const std::uint32_t length = kSignedBytes;
    std::vector<char> text(HSMLIB2_MAX_SIGNATURE_TEXT);
    std::uint32_t textLength = 0;
    for (auto _ : state) {
        if (HSM_RSA_Sign_b64(&mechanism, data.data(), &length, kToken, kKey, text.data(), nullptr,
                             &textLength) != HSM_OK) {
            state.SkipWithError("HSM_RSA_Sign_b64 failed");
            break;
        }
        benchmark::DoNotOptimize(text.data());
    }
}

// The library in mode 2: the layer's signature, decoded and verified with
// the token's public key.
void BM_GetSignatureDataToSign(benchmark::State& state) {
    const quv_hsm_test::Config config = quv_hsm_test::hsmConfig(kToken, kKey);
    const std::vector<std::uint8_t>& data = signedData();
    std::vector<std::uint8_t> signature(256);
    std::uint32_t length = 0;
    for (auto _ : state) {
        if (!config || getSignatureDataToSign(config.get(), data.data(), kSignedBytes,
                                              signature.data(), &length) != SIGN_OK) {
            state.SkipWithError("getSignatureDataToSign failed");
            break;
        }
        benchmark::DoNotOptimize(signature.data());
    }
}

void BM_CreateSigningHeader(benchmark::State& state) {
    const quv_hsm_test::Config config = quv_hsm_test::hsmConfig(kToken, kKey);
    const std::vector<std::uint8_t> prefix(quv::layout::kSignedPrefixSize, 0x3c);
    const std::vector<std::uint8_t> payload(kPayloadBytes, 0x5a);
    for (auto _ : state) {
        state.PauseTiming();  // the host's own work: filling a store
        quv_hsm_test::Blob blob(quv_bench::headerStore(
            prefix, payload.data(), static_cast<std::uint32_t>(payload.size())));
        state.ResumeTiming();
        if (!blob || createSigningHeader(blob.get(), config.get()) != SIGN_OK) {
            state.SkipWithError("createSigningHeader failed");
            break;
        }
        state.PauseTiming();
        blob.reset();
        state.ResumeTiming();
    }
}

void BM_FetchPublicKey(benchmark::State& state) {
    const quv_hsm_test::Config config = quv_hsm_test::hsmConfig(kToken, kKey);
    std::vector<std::uint8_t> key(2048);
    std::uint32_t length = 0;
    for (auto _ : state) {
        if (fetchPublicKey(config.get(), key.data(), &length) != SIGN_OK) {
            state.SkipWithError("fetchPublicKey failed");
            break;
        }
    }
}

void BM_HsmPublicToPem(benchmark::State& state) {
    std::vector<char> pem(HSMLIB2_PEM_BUFFER_SIZE);
    std::uint32_t length = 0;
    for (auto _ : state) {
        if (HSM_publicToPEM(kToken, kKey, pem.data(), &length) != HSM_OK) {
            state.SkipWithError("HSM_publicToPEM failed");
            break;
        }
    }
}

BENCHMARK(BM_HsmPublicToPem)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FetchPublicKey)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CreateSigningHeader)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawCSign)->Threads(1)->Threads(kMostThreads)->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_HsmRsaSignB64)->Threads(1)->Threads(kMostThreads)->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_GetSignatureDataToSign)->Threads(1)->Threads(kMostThreads)
    ->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The token's signatures take about a millisecond and other work on the
    // machine comes and goes: many short repetitions, interleaved, give
    // steadier medians than a few long ones.
    if (!quv_bench::initialize(argc, argv,
                               {"--benchmark_repetitions=30", "--benchmark_min_time=0.1"})) {
        return 1;
    }
    try {
        SoftHsm::instance().createToken(kToken);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    for (RawSession& session : rawSessions()) {
        if (!session.open()) {
            std::fprintf(stderr, "cannot open a session on the benchmark token\n");
            return 1;
        }
    }
    const std::string threads = "threads:" + std::to_string(kMostThreads);
    quv_bench::enoughCores(kMostThreads, ("the " + threads + " figures").c_str());
    quv_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const std::string one = "BM_RawCSign/threads:1";
    const std::string many = "BM_RawCSign/" + threads;
    const std::string oneWhat = "C_Sign, 1 thread, own session";
    const std::string manyWhat = "C_Sign, " + std::to_string(kMostThreads) + " threads, own sessions";
    const std::string at = std::to_string(kMostThreads) + " threads";
    quv_bench::printRatios(
        reporter, "mode 2, " + std::to_string(kSignedBytes) + " bytes signed",
        {{"getSignatureDataToSign, 1 thread", "BM_GetSignatureDataToSign/threads:1", one, oneWhat, 0},
         {"getSignatureDataToSign, " + at, "BM_GetSignatureDataToSign/" + threads, many, manyWhat,
          0.92, quv_bench::Goal::kThroughputAtLeast},
         {"HSM_RSA_Sign_b64, 1 thread", "BM_HsmRsaSignB64/threads:1", one, oneWhat, 0},
         {"HSM_RSA_Sign_b64, " + at, "BM_HsmRsaSignB64/" + threads, many, manyWhat, 0},
         {"createSigningHeader, 1 thread", "BM_CreateSigningHeader", one, oneWhat, 0},
         {"C_Sign, " + at + " (scaling)", many, one, oneWhat, 0}});
    return 0;
}
