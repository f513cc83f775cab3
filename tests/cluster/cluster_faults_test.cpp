// Three service instances behind HAProxy, each in a network namespace of its
// own and the balancer in another, joined by veth pairs, with eight clients
// signing through the balancer while one fault after the other hits the
// cluster: an instance killed, stopped for 5 s, cut off from the balancer for
// 5 s (nftables), 200 ms more on its round trips (wirefilter between two
// virtual hubs: no netem here), its audit file system full, a rolling
// restart, busy cores.
// For each fault: the calls that failed, the slowest call, every signature a
// client received audited in exactly one instance's log, and every log's
// chain whole. Needs root (namespaces, veth, nftables, vde2, a tmpfs); skips
// without.
#include "process.h"
#include "quv/hex.h"
#include "quv/service_status.h"
#include "quv_client.h"
#include "service_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using nlohmann::json;
using quv_service_test::Pki;
using quv_service_test::ServiceOptions;
using quv_service_test::ServiceProcess;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kInstances = 3;
constexpr int kClients = 8;
constexpr int kServicePort = 8443;
// The Client layer's bounds in this test: a failed call ends within their sum.
constexpr int kConnectTimeoutMs = 1000;
constexpr int kTimeoutMs = 3000;
// HAProxy's checks (inter 1 s, fastinter 250 ms, fall 2) take a server out
// well within this.
constexpr milliseconds kDetection{4000};

Pki& pki() {
    static Pki shared;
    return shared;
}

// Runs a command to its end; true when it exits 0.
bool run(const std::vector<std::string>& command) {
    quv_test::ProcessOptions options;
    return quv_test::runToEnd(command, options) == 0;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string sha256Hex(const std::vector<std::uint8_t>& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(data.data(), data.size(), digest);
    return quv::hex::encode(digest, sizeof digest);
}

// The namespaces, links and addresses of the test, removed at destruction:
// the balancer's namespace reaches the test's (10.77.0.1 <-> 10.77.0.2) and
// instance i's (10.77.i.1 <-> 10.77.i.2), on veth pairs; the last instance's
// link instead goes through two virtual hubs (vde_switch, on a tap device in
// each namespace) joined by wirefilter, whose delay the test sets.
class Network {
public:
    explicit Network(std::string folder) : tag_(std::to_string(getpid())), folder_(std::move(folder)) {
        ok_ = addNamespace(lb()) &&
              link("qf" + tag_, "", "10.77.0.1/24", "qfl" + tag_, lb(), "10.77.0.2/24");
        for (int i = 1; ok_ && i <= kInstances; ++i) {
            const std::string n = std::to_string(i);
            ok_ = addNamespace(instance(i)) &&
                  (i == kInstances
                       ? filtered("q" + n + "l" + tag_, lb(), "10.77." + n + ".1/24",
                                  "q" + n + "s" + tag_, instance(i), "10.77." + n + ".2/24")
                       : link("q" + n + "l" + tag_, lb(), "10.77." + n + ".1/24",
                              "q" + n + "s" + tag_, instance(i), "10.77." + n + ".2/24"));
        }
    }
    ~Network() {
        for (const std::string& pidFile : daemons_) {
            const int pid = std::atoi(readAll(pidFile).c_str());
            if (pid > 0) ::kill(pid, SIGTERM);
        }
        for (const std::string& name : namespaces_) run({"ip", "netns", "del", name});
        run({"ip", "link", "del", "qf" + tag_});
    }

    /// Both ways on the last instance's link (0: none).
    bool delay(int ms) {
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = folder_ + "/wirefilter.mgmt";
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        const std::string command = "delay " + std::to_string(ms) + "\n";
        const bool ok = s >= 0 &&
                        ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                        ::write(s, command.data(), command.size()) ==
                            static_cast<ssize_t>(command.size());
        if (s >= 0) {
            char answer[256];
            ::usleep(100000);
            [[maybe_unused]] const ssize_t n = ::read(s, answer, sizeof answer);
            ::close(s);
        }
        return ok;
    }

    bool ok() const { return ok_; }
    std::string lb() const { return "quvf" + tag_ + "-lb"; }
    std::string instance(int i) const { return "quvf" + tag_ + "-s" + std::to_string(i); }
    static std::string address(int i) { return "10.77." + std::to_string(i) + ".2"; }

    /// Drops every packet between the balancer and instance i (or lets them
    /// through again).
    bool partition(int i, bool cut) {
        const std::string table = "quvf" + std::to_string(i);
        if (!cut) return run({"ip", "netns", "exec", lb(), "nft", "delete", "table", "inet", table});
        const std::string rules =
            "table inet " + table + " {\n"
            "  chain in { type filter hook input priority 0; ip saddr " + address(i) + " drop; }\n"
            "  chain out { type filter hook output priority 0; ip daddr " + address(i) + " drop; }\n"
            "}\n";
        const std::string file = pki().dir + "/" + table + ".nft";
        std::ofstream(file) << rules;
        return run({"ip", "netns", "exec", lb(), "nft", "-f", file});
    }

private:
    bool addNamespace(const std::string& name) {
        if (!run({"ip", "netns", "add", name})) return false;
        namespaces_.push_back(name);
        return run({"ip", "-n", name, "link", "set", "lo", "up"});
    }
    // A veth pair: `a` in namespace `nsA` ("" the test's own), `b` in `nsB`.
    static bool link(const std::string& a, const std::string& nsA, const std::string& addressA,
                     const std::string& b, const std::string& nsB, const std::string& addressB) {
        const auto in = [](const std::string& ns, std::vector<std::string> words) {
            if (!ns.empty()) words.insert(words.begin() + 1, {"-n", ns});
            return run(words);
        };
        return run({"ip", "link", "add", a, "type", "veth", "peer", "name", b}) &&
               (nsA.empty() || run({"ip", "link", "set", a, "netns", nsA})) &&
               run({"ip", "link", "set", b, "netns", nsB}) &&
               in(nsA, {"ip", "addr", "add", addressA, "dev", a}) &&
               in(nsB, {"ip", "addr", "add", addressB, "dev", b}) &&
               in(nsA, {"ip", "link", "set", a, "up"}) && in(nsB, {"ip", "link", "set", b, "up"});
    }

    // Tap devices `a` (in `nsA`) and `b` (in `nsB`) on hubs of their own,
    // which wirefilter joins.
    bool filtered(const std::string& a, const std::string& nsA, const std::string& addressA,
                  const std::string& b, const std::string& nsB, const std::string& addressB) {
        const auto hub = [this](const std::string& ns, const std::string& tap) {
            const std::string pidFile = folder_ + "/" + tap + ".pid";
            daemons_.push_back(pidFile);
            return run({"ip", "netns", "exec", ns, "vde_switch", "--hub", "--tap", tap, "--sock",
                        folder_ + "/" + tap + ".ctl", "--daemon", "--pidfile", pidFile});
        };
        const std::string filterPid = folder_ + "/wirefilter.pid";
        if (!hub(nsA, a) || !hub(nsB, b)) return false;
        daemons_.push_back(filterPid);
        return run({"wirefilter", "-v", folder_ + "/" + a + ".ctl:" + folder_ + "/" + b + ".ctl",
                    "-M", folder_ + "/wirefilter.mgmt", "--daemon", "--pidfile", filterPid}) &&
               run({"ip", "-n", nsA, "addr", "add", addressA, "dev", a}) &&
               run({"ip", "-n", nsB, "addr", "add", addressB, "dev", b}) &&
               run({"ip", "-n", nsA, "link", "set", a, "up"}) &&
               run({"ip", "-n", nsB, "link", "set", b, "up"});
    }

    const std::string tag_;
    const std::string folder_;
    std::vector<std::string> namespaces_;
    std::vector<std::string> daemons_;  ///< pid files of the hubs and the filter
    bool ok_ = false;
};

// One client call and what became of it.
struct Call {
    Clock::time_point start;
    milliseconds took{};
    std::uint32_t status = 0;
    std::string hexId;
    std::string digest;  ///< of the signed data
};

// kClients threads signing through the balancer until stopped, each call on
// data of its own.
class Clients {
public:
    explicit Clients(std::string clientConfig) : config_(std::move(clientConfig)) {
        for (int t = 0; t < kClients; ++t) threads_.emplace_back([this, t] { loop(t); });
    }
    ~Clients() { finish(); }

    std::vector<Call> finish() {
        stop_ = true;
        for (std::thread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    int count() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(calls_.size());
    }

private:
    void loop(int thread) {
        const std::int32_t spid = quv_service_test::kSpid;
        const std::int32_t keyId = quv_service_test::kKeyA;
        for (unsigned n = 0; !stop_; ++n) {
            char hexId[32];
            std::snprintf(hexId, sizeof hexId, "%06x%02x%08x", static_cast<unsigned>(getpid()),
                          static_cast<unsigned>(thread), n + 1 + 0x10000000u * round_);
            std::vector<std::uint8_t> data(64);
            for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(hexId[i % 16] + i);
            const auto length = static_cast<std::uint32_t>(data.size());
            std::vector<std::uint8_t> signature(256);
            std::uint32_t signatureSize = 256;
            std::uint32_t extraSize = 0;
            std::uint32_t status = 0;
            Call call;
            call.start = Clock::now();
            const std::int32_t rc =
                sign_binary(hexId, &spid, &keyId, data.data(), &length, signature.data(),
                            &signatureSize, nullptr, &extraSize, config_.c_str(), "NOTSET",
                            pki().clientA.c_str(), &status);
            call.took = std::chrono::duration_cast<milliseconds>(Clock::now() - call.start);
            call.status = rc == 0 ? 0 : status;
            call.hexId = hexId;
            call.digest = sha256Hex(data);
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                calls_.push_back(std::move(call));
            }
            // Some 50 calls a second per client: a steady load, not a CPU burner.
            std::this_thread::sleep_for(milliseconds(20));
        }
    }

    static inline std::atomic<unsigned> round_{0};
    const std::string config_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<std::thread> threads_;

public:
    static void nextRound() { ++round_; }
};

class ClusterFaults : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        for (const char* tool :
             {"/usr/sbin/haproxy", "/usr/sbin/nft", "/usr/bin/vde_switch", "/usr/bin/wirefilter"}) {
            if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
        }
        network_ = std::make_unique<Network>(pki().dir);
        if (!network_->ok()) GTEST_SKIP() << "network namespaces or veth links cannot be made here";
        // Each audit log on a small file system of its own, which a test can fill.
        for (int i = 1; i <= kInstances; ++i) {
            auditDirs_.push_back(pki().dir + "/audit-fs-" + std::to_string(i));
            std::filesystem::create_directories(auditDirs_.back());
            if (::mount("tmpfs", auditDirs_.back().c_str(), "tmpfs", 0, "size=64m") != 0) {
                auditDirs_.pop_back();
                GTEST_SKIP() << "a tmpfs cannot be mounted here";
            }
        }
        const std::string cert = pki().issueServerCert(
            "cluster-server", "quv-signing-service", "subjectAltName=IP:10.77.0.2");
        const std::string key = pki().dir + "/cluster-server.key";
        for (int i = 1; i <= kInstances; ++i) {
            ServiceOptions options;
            options.threads = 4;
            options.captureErrors = true;
            options.listenHost = Network::address(i);
            options.listenPort = kServicePort;
            options.commandPrefix = {"ip", "netns", "exec", network_->instance(i)};
            options.extraArgs = {"--drain-ms", "3000"};
            const std::string log = auditDirs_[i - 1] + "/audit.log";
            options.editConfig = [&, log](json& config) {
                config["tls"]["certificate"] = cert;
                config["tls"]["key"] = key;
                config["auditLog"] = log;
            };
            instances_.push_back(std::make_unique<ServiceProcess>(pki(), options));
            ASSERT_TRUE(instances_.back()->running()) << instances_.back()->errorOutput();
        }
        startBalancer();
        clientConfig_ = pki().clientConfig("cluster-client", kServicePort, pki().caCert,
                                           kConnectTimeoutMs, kTimeoutMs, "10.77.0.2");
        ASSERT_TRUE(signsThroughTheBalancer()) << "HAProxy does not pass calls on";
    }

    void TearDown() override {
        balancer_.reset();
        instances_.clear();
        for (const std::string& dir : auditDirs_) ::umount2(dir.c_str(), MNT_DETACH);
        network_.reset();
    }

    void startBalancer() {
        std::string config = readAll(QUV_HAPROXY_EXAMPLE);
        const auto replace = [&config](const std::string& from, const std::string& to) {
            const std::size_t at = config.find(from);
            ASSERT_NE(at, std::string::npos) << from << " not in " << QUV_HAPROXY_EXAMPLE;
            config.replace(at, from.size(), to);
        };
        replace("bind 0.0.0.0:8443", "bind 10.77.0.2:8443");
        for (int i = 1; i <= kInstances; ++i) {
            replace(" 10.0.0.1" + std::to_string(i) + ":8443", " " + Network::address(i) + ":8443");
        }
        const std::string file = pki().dir + "/cluster-haproxy.cfg";
        std::ofstream(file) << config;
        quv_test::ProcessOptions options;
        options.in = options.out = options.err = quv_test::Stream::inherit();
        options.parentDeathSignal = SIGKILL;
        balancer_ = std::make_unique<quv_test::Process>(
            std::vector<std::string>{"ip", "netns", "exec", network_->lb(), "/usr/sbin/haproxy",
                                     "-db", "-q", "-f", file},
            options);
    }

    bool signsThroughTheBalancer() {
        const auto deadline = Clock::now() + std::chrono::seconds(15);
        while (Clock::now() < deadline) {
            Clients probe(clientConfig_);
            std::this_thread::sleep_for(milliseconds(300));
            const std::vector<Call> calls = probe.finish();
            if (!calls.empty() &&
                std::all_of(calls.begin(), calls.end(), [](const Call& c) { return c.status == 0; })) {
                return true;
            }
        }
        return false;
    }

    // Runs the clients for a second, then `fault`, then for `after`; checks
    // and prints what the fault cost. `mayFail`: calls that were sent before
    // the balancer could notice may fail (each within its bound).
    void underFault(const char* name, const std::function<void()>& fault, milliseconds after,
                    bool mayFail) {
        SCOPED_TRACE(name);
        Clients::nextRound();
        Clients clients(clientConfig_);
        std::this_thread::sleep_for(milliseconds(1000));
        const Clock::time_point faultAt = Clock::now();
        fault();
        std::this_thread::sleep_for(after);
        const std::vector<Call> calls = clients.finish();
        report(name, calls, faultAt, mayFail);
    }

    void report(const char* name, const std::vector<Call>& calls, Clock::time_point faultAt,
                bool mayFail) {
        // How many lines of each instance's log name each signed (hexId, data digest).
        std::unordered_map<std::string, std::vector<int>> lines;
        for (int i = 1; i <= kInstances; ++i) {
            std::istringstream log(readAll(instances_[i - 1]->auditLog()));
            for (std::string line; std::getline(log, line);) {
                const std::size_t at = line.find(" hexId=");
                const std::size_t end = line.find(" result=0x00000000");
                if (at != std::string::npos && end != std::string::npos && end > at) {
                    auto& counts = lines[line.substr(at, end - at)];
                    counts.resize(kInstances);
                    ++counts[i - 1];
                }
            }
        }
        int failed = 0;
        int unaudited = 0;  // no line, or twice in one log
        int twice = 0;      // a line in two logs: processed, the answer lost, tried again
        milliseconds slowest{0};
        std::ostringstream failures;
        for (const Call& call : calls) {
            slowest = std::max(slowest, call.took);
            if (call.status != 0) {
                if (++failed <= 10) failures << std::hex << " 0x" << call.status << std::dec << " after "
                         << call.took.count() << " ms";
                if (!mayFail) continue;
                EXPECT_LE(call.took.count(), kConnectTimeoutMs + kTimeoutMs + 1000);
                EXPECT_LT(call.start, faultAt + kDetection) << "a call failed after the detection window";
                continue;
            }
            // Its line: once in an instance's log. An instance that signed
            // and was cut off before its answer left has one too, and so has
            // the instance that signed again when the Client tried again.
            const auto found = lines.find(" hexId=" + call.hexId + " size=64 sha256=" + call.digest);
            if (found == lines.end() ||
                std::any_of(found->second.begin(), found->second.end(), [](int n) { return n > 1; })) {
                ++unaudited;
            } else if (std::count(found->second.begin(), found->second.end(), 1) > 1) {
                ++twice;
            }
        }
        std::printf("fault %-16s calls %5zu  failed %3d  slowest %5lld ms  unaudited %d  "
                    "audited by two instances %d\n",
                    name, calls.size(), failed, static_cast<long long>(slowest.count()), unaudited,
                    twice);
        std::fflush(stdout);
        EXPECT_GT(calls.size(), 0u);
        if (!mayFail) {
            EXPECT_EQ(failed, 0) << failures.str();
        }
        EXPECT_EQ(unaudited, 0);
        for (int i = 1; i <= kInstances; ++i) {
            const std::vector<std::string> command = {QUV_SIGNING_SERVICE_PATH, "audit-verify",
                                                      instances_[i - 1]->auditLog()};
            EXPECT_TRUE(run(command)) << "audit chain of instance " << i;
        }
    }

    // All instances serve again, and the balancer has seen it (rise 2).
    void recover() {
        for (auto& instance : instances_) {
            if (!instance->running() || instance->pid() <= 0) {
                ASSERT_TRUE(instance->restart()) << instance->errorOutput();
            }
        }
        std::this_thread::sleep_for(milliseconds(3500));
    }

    std::unique_ptr<Network> network_;
    std::vector<std::string> auditDirs_;
    std::vector<std::unique_ptr<ServiceProcess>> instances_;
    std::unique_ptr<quv_test::Process> balancer_;
    std::string clientConfig_;
};

TEST_F(ClusterFaults, EveryFaultInTurn) {
    ServiceProcess& second = *instances_[1];

    underFault("sigkill", [&] { second.kill(); }, milliseconds(3000), false);
    recover();

    underFault("sigstop-5s", [&] {
        second.signal(SIGSTOP);
        std::this_thread::sleep_for(milliseconds(5000));
        second.signal(SIGCONT);
    }, milliseconds(1000), true);
    recover();

    underFault("partition-5s", [&] {
        ASSERT_TRUE(network_->partition(2, true));
        std::this_thread::sleep_for(milliseconds(5000));
        ASSERT_TRUE(network_->partition(2, false));
    }, milliseconds(1000), true);
    recover();

    // 200 ms more on every round trip to the third instance (100 ms each way):
    // its calls are slower, none fails.
    underFault("delay-200ms", [&] {
        ASSERT_TRUE(network_->delay(100));
        std::this_thread::sleep_for(milliseconds(4000));
        ASSERT_TRUE(network_->delay(0));
    }, milliseconds(1000), false);
    recover();

    // The file system of the third instance's log filled up: its requests are
    // refused as not processed, and go elsewhere; room again, it recovers.
    const std::string filler = auditDirs_[2] + "/filler";
    underFault("audit-full", [&] {
        run({"dd", "if=/dev/zero", "of=" + filler, "bs=1M", "count=128"});  // to the end
        std::this_thread::sleep_for(milliseconds(3000));
        std::filesystem::remove(filler);
    }, milliseconds(1000), false);
    recover();

    underFault("rolling-restart", [&] {
        for (auto& instance : instances_) {
            instance->terminate(std::chrono::seconds(10));
            ASSERT_TRUE(instance->restart()) << instance->errorOutput();
            std::this_thread::sleep_for(milliseconds(3000));  // back in the balancer (rise 2)
        }
    }, milliseconds(500), false);
    recover();

    underFault("busy-cores", [&] {
        std::atomic<bool> stop{false};
        std::vector<std::thread> loops;
        for (int i = 0; i < 4; ++i) {
            loops.emplace_back([&stop] {
                volatile unsigned long spin = 0;
                while (!stop.load(std::memory_order_relaxed)) spin = spin + 1;
            });
        }
        std::this_thread::sleep_for(milliseconds(4000));
        stop = true;
        for (std::thread& loop : loops) loop.join();
    }, milliseconds(500), false);
}

}  // namespace
