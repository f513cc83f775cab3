// Mode 2 on a SoftHSM2 token (made at start-up in a temporary folder) against
// the token's own limit: C_SignInit + C_Sign with CKM_SHA256_RSA_PKCS on an
// open, logged-in session, same key, same bytes. After the runs, each mode-2
// figure is printed as a ratio to that limit.
//
//   ./build/bench/hsm/quv_bench_hsm [--benchmark_repetitions=N ...]

#include "header_store.h"
#include "hsm_library.h"
#include "hsmlib2.h"
#include "softhsm_fixture.h"

#include <p11-kit/pkcs11.h>

#include "ratio_table.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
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

RawSession& rawSession() {
    static RawSession session;
    return session;
}

void BM_RawCSign(benchmark::State& state) {
    std::vector<std::uint8_t> data(kSignedBytes, 0x5a);
    std::vector<std::uint8_t> signature(256);
    for (auto _ : state) {
        if (!rawSession().sign(data, signature)) {
            state.SkipWithError("C_Sign failed");
            break;
        }
        benchmark::DoNotOptimize(signature.data());
    }
}

void BM_GetSignatureDataToSign(benchmark::State& state) {
    const quv_hsm_test::Config config = quv_hsm_test::hsmConfig(kToken, kKey);
    const std::vector<std::uint8_t> data(kSignedBytes, 0x5a);
    std::vector<std::uint8_t> signature(256);
    std::uint32_t length = 0;
    for (auto _ : state) {
        if (getSignatureDataToSign(config.get(), data.data(), kSignedBytes, signature.data(),
                                   &length) != SIGN_OK) {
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

// ---- 8 threads on one token ---------------------------------------------------

constexpr unsigned kThreads = 8;
constexpr int kSignsPerThread = 16;

// The limit: a raw C_Sign on one session of its own per thread.
void BM_Threads_RawCSign(benchmark::State& state) {
    static std::vector<RawSession> sessions(kThreads);
    static const bool opened = [] {
        for (RawSession& session : sessions) {
            if (!session.open()) return false;
        }
        return true;
    }();
    if (!opened) {
        state.SkipWithError("cannot open the sessions");
        return;
    }
    auto signMany = [](RawSession* session, bool* ok) {
        std::vector<std::uint8_t> data(kSignedBytes, 0x5a);
        std::vector<std::uint8_t> signature(256);
        for (int i = 0; i < kSignsPerThread; ++i) *ok = session->sign(data, signature) && *ok;
    };
    for (auto _ : state) {
        bool ok[kThreads];
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < kThreads; ++t) {
            ok[t] = true;
            threads.emplace_back(signMany, &sessions[t], &ok[t]);
        }
        for (std::thread& t : threads) t.join();
        if (!std::all_of(ok, ok + kThreads, [](bool b) { return b; })) {
            state.SkipWithError("C_Sign failed");
            break;
        }
    }
}

void BM_Threads_GetSignatureDataToSign(benchmark::State& state) {
    std::vector<quv_hsm_test::Config> configs;
    for (unsigned t = 0; t < kThreads; ++t) configs.push_back(quv_hsm_test::hsmConfig(kToken, kKey));
    auto signMany = [](ISigningConfig* config, bool* ok) {
        const std::vector<std::uint8_t> data(kSignedBytes, 0x5a);
        std::vector<std::uint8_t> signature(256);
        std::uint32_t length = 0;
        for (int i = 0; i < kSignsPerThread; ++i) {
            *ok = getSignatureDataToSign(config, data.data(), kSignedBytes, signature.data(),
                                         &length) == SIGN_OK && *ok;
        }
    };
    for (auto _ : state) {
        bool ok[kThreads];
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < kThreads; ++t) {
            ok[t] = true;
            threads.emplace_back(signMany, configs[t].get(), &ok[t]);
        }
        for (std::thread& t : threads) t.join();
        if (!std::all_of(ok, ok + kThreads, [](bool b) { return b; })) {
            state.SkipWithError("getSignatureDataToSign failed");
            break;
        }
    }
}

BENCHMARK(BM_HsmPublicToPem)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FetchPublicKey)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK(BM_RawCSign)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GetSignatureDataToSign)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CreateSigningHeader)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Threads_RawCSign)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Threads_GetSignatureDataToSign)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (!quv_bench::initialize(argc, argv)) return 1;
    try {
        SoftHsm::instance().createToken(kToken);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    if (!rawSession().open()) {
        std::fprintf(stderr, "cannot open a session on the benchmark token\n");
        return 1;
    }
    quv_bench::enoughCores(kThreads, "BM_Threads");
    quv_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const std::string limit = "C_Sign on an open session";
    // Throughput at least 0.8 of the limit's: time at most 1 / 0.8.
    quv_bench::printRatios(
        reporter, "mode 2, " + std::to_string(kSignedBytes) + " bytes signed",
        {{"getSignatureDataToSign", "BM_GetSignatureDataToSign", "BM_RawCSign", limit, 0},
         {"createSigningHeader", "BM_CreateSigningHeader", "BM_RawCSign", limit, 0},
         {"8 threads x 16 getSignatureDataToSign", "BM_Threads_GetSignatureDataToSign",
          "BM_Threads_RawCSign", "8 threads, C_Sign on a session each", 1.25}});
    return 0;
}
