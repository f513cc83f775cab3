// Mode 3 inside a host that keeps SIGPIPE at its default disposition, while
// the reference service is killed and started again under eight signing
// threads, and after the service's keep-alive has run out. A program of its
// own: no in-process server here changes a disposition.
#include "header_fixture.h"
#include "quv_mobile_signing.h"
#include "quv_signing_ptr.h"
#include "service_environment.h"
#include "service_fixture.h"
#include "test_keys.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using quv_service_test::kKeyA;
using quv_service_test::kSpid;
using quv_service_test::Pki;
using quv_service_test::ServiceProcess;
using Clock = std::chrono::steady_clock;

Pki* pki = nullptr;
ServiceProcess* service = nullptr;

testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new quv_service_test::ServiceEnvironment(pki, service));

constexpr int kConnectTimeoutMs = 2000;
constexpr int kTimeoutMs = 3000;
// One exchange with its retry, the library's own work and a loaded machine.
constexpr auto kCallBound = std::chrono::milliseconds(kConnectTimeoutMs + kTimeoutMs + 2000);
const std::string kPrefix = "[ERROR]Signing server says: ";

quv::ConfigPtr modeThree() {
    quv::ConfigPtr config(createQUVSigningConfig());
    String hexId = "00112233445566778899aabb";
    String file1 = pki->clientConfig("restart", service->port(), pki->caCert, kConnectTimeoutMs,
                                     kTimeoutMs);
    String file2 = pki->clientA;
    String param = "NOTSET";
    std::int32_t spid = kSpid;
    std::int32_t keyId = kKeyA;
    const ServiceParams params{&hexId, &spid, &keyId, &file1, &file2, &param};
    EXPECT_EQ(config->setServiceParams(&params), SIGN_OK);
    return config;
}

struct CallRecord {
    Clock::time_point start;
    Clock::duration took;
    ResultCode rc;
    bool verified;
};

CallRecord signOnce(ISigningConfig* config, const std::string& publicPem, std::uint8_t seed) {
    std::vector<std::uint8_t> data(512, seed);
    std::vector<std::uint8_t> signature(256);
    std::uint32_t length = 0;
    const Clock::time_point start = Clock::now();
    const ResultCode rc = getSignatureDataToSign(
        config, data.data(), static_cast<std::uint32_t>(data.size()), signature.data(), &length);
    const Clock::duration took = Clock::now() - start;
    signature.resize(rc == SIGN_OK ? length : 0);
    return {start, took, rc, rc == SIGN_OK && quv_test::verifiesWith(publicPem, data, signature)};
}

// Every disposition of the process, and SIGPIPE neither blocked nor pending.
std::vector<std::string> signalState() {
    std::vector<std::string> out;
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action {};
        sigaction(signal, nullptr, &action);
        std::ostringstream line;
        line << signal << ":" << reinterpret_cast<void*>(action.sa_handler) << "/"
             << action.sa_flags;
        out.push_back(line.str());
    }
    sigset_t mask;
    sigset_t pending;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigpending(&pending);
    out.push_back("pipe blocked " + std::to_string(sigismember(&mask, SIGPIPE)) + " pending " +
                  std::to_string(sigismember(&pending, SIGPIPE)));
    return out;
}

std::size_t countLines(const std::string& text, const std::string& prefix) {
    std::size_t count = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) ++count;
    }
    return count;
}

class HostSignals : public testing::Test {
protected:
    void SetUp() override {
        struct sigaction defaultAction {};
        defaultAction.sa_handler = SIG_DFL;
        sigemptyset(&defaultAction.sa_mask);
        ASSERT_EQ(sigaction(SIGPIPE, &defaultAction, &saved_), 0);
        before_ = signalState();
    }
    void TearDown() override {
        EXPECT_EQ(signalState(), before_);
        sigaction(SIGPIPE, &saved_, nullptr);
    }

private:
    struct sigaction saved_ {};
    std::vector<std::string> before_;
};

// The service closes the idle pooled connection after its keep-alive (one
// second in the fixture's service): the next call still succeeds.
TEST_F(HostSignals, ACallAfterTheServicesKeepAliveSucceeds) {
    const quv::ConfigPtr config = modeThree();
    const std::string publicPem = quv_service_test::readText(pki->signingPublicA);
    testing::internal::CaptureStdout();
    const CallRecord first = signOnce(config.get(), publicPem, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    const CallRecord second = signOnce(config.get(), publicPem, 2);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(first.verified);
    EXPECT_TRUE(second.verified);
    EXPECT_EQ(out, "");
}

TEST_F(HostSignals, ConcurrentSigningWhileTheServiceIsKilledAndRestarted) {
    const quv::ConfigPtr config = modeThree();
    const std::string publicPem = quv_service_test::readText(pki->signingPublicA);
    constexpr int kThreads = 8;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<CallRecord> calls;
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!stop) {
                const CallRecord call =
                    signOnce(config.get(), publicPem, static_cast<std::uint8_t>(t));
                const std::lock_guard<std::mutex> lock(mutex);
                calls.push_back(call);
            }
        });
    }
    std::vector<Clock::time_point> restarted;
    for (int round = 0; round < 2; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(service->restart()) << "the service did not start again";
        restarted.push_back(Clock::now());
    }
    // Until calls begun after the last start have come back (a few hundred
    // milliseconds on an idle machine; on a busy one the service's start and
    // the calls in flight take longer), within a bound.
    const auto finishedAfterRestart = [&] {
        const std::lock_guard<std::mutex> lock(mutex);
        return std::count_if(calls.begin(), calls.end(), [&](const CallRecord& call) {
                   return call.start > restarted.back();
               }) >= kThreads;
    };
    const Clock::time_point waitEnd = Clock::now() + std::chrono::seconds(60);
    while (!finishedAfterRestart() && Clock::now() < waitEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop = true;
    for (std::thread& thread : threads) thread.join();
    const std::string out = testing::internal::GetCapturedStdout();

    std::size_t failed = 0;
    std::size_t afterRestart = 0;
    for (const CallRecord& call : calls) {
        EXPECT_LT(call.took, kCallBound);
        if (call.rc == SIGN_OK) {
            EXPECT_TRUE(call.verified);
        } else {
            EXPECT_EQ(call.rc, SIGN_ERR_SIGNING);
            ++failed;
        }
        // A call begun once the service runs again meets no stale connection.
        if (call.start > restarted.back()) {
            ++afterRestart;
            EXPECT_EQ(call.rc, SIGN_OK);
        }
    }
    EXPECT_EQ(countLines(out, kPrefix), failed);
    EXPECT_EQ(countLines(out, ""), failed) << out;
    EXPECT_GT(afterRestart, 0u);
    std::printf("%zu calls, %zu failed while the service was down\n", calls.size(), failed);
}

}  // namespace
