// Attacks on the transparency log's directory, under a running service and
// while it is stopped: files replaced or removed under the writer, its lock
// file gone, lines added, the log rolled back, moved away or damaged, another
// origin or key configured. Whatever is done, every answered signature keeps
// its entry, nothing goes into a file no restart would find, a second writer
// never gets in, and a log that is not the one the service answered from
// never opens, and is not changed by the attempt.
#include "log_test_support.h"
#include "service_fixture.h"
#include "test_keys.h"
#include "tool_run.h"

#include "fetch_text.h"
#include "quv/hex.h"
#include "quv/service_status.h"
#include "quv/tlog/note.h"
#include "quv/tlog/proof_file.h"
#include "quv_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quv::service_status::kAuditUnavailable;
using quv::service_status::kOk;
using quv_service_test::Pki;
using quv_service_test::readText;
using quv_service_test::ServiceOptions;
using quv_service_test::ServiceProcess;

constexpr char kOrigin[] = "signing.example.com/quv-log";

Pki& pki() {
    static Pki shared;  // made once per test program, removed at its exit
    return shared;
}

// An Ed25519 log key in the Pki's folder, made at its first use.
std::string logKeyFile(const std::string& name) {
    return log_test::ed25519KeyFile(pki().dir + "/" + name + ".pem");
}

quv::tlog::VerifierKey verifierKeyOf(const std::string& keyFile) {
    std::string why;
    const auto signer = quv::tlog::NoteSigner::fromPemFile(keyFile, kOrigin, why);
    if (!signer) throw std::runtime_error(why);
    return signer->verifierKey();
}

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return quv::hex::encode(digest, length);
}

void writeText(const std::string& path, const std::string& text) { quv_test::writeFile(path, text); }

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

using log_test::sample;
using log_test::waitFor;

// Every file of a log directory but `lock` (which any opener rewrites), by
// name; one pseudo-file when the directory is not there.
std::map<std::string, std::string> filesOf(const std::string& dir) {
    if (!fs::is_directory(dir)) return {{"(no directory)", ""}};
    std::map<std::string, std::string> files;
    for (const auto& item : fs::directory_iterator(dir)) {
        const std::string name = item.path().filename().string();
        if (name != "lock") files[name] = readText(item.path().string());
    }
    return files;
}

// A service on a log of its own, made with log-init as an operator does;
// its output captured, a metrics listener on. Keeps what it answered.
class LoggedService {
public:
    explicit LoggedService(const std::string& name)
        : dir_(pki().dir + "/" + name), keyFile_(logKeyFile("log-key")) {
        quv_service_test::initTransparencyLog(dir_, kOrigin, kOrigin, keyFile_);
        service_ = start();
        if (service_->running()) {
            clientConfig_ = pki().clientConfig(name, service_->port(), pki().caCert);
        }
    }
    LoggedService(const LoggedService&) = delete;
    LoggedService& operator=(const LoggedService&) = delete;

    const std::string& dir() const { return dir_; }
    ServiceProcess& process() { return *service_; }
    bool running() const { return service_->running(); }
    std::string output() const { return service_->errorOutput(); }

    /// Another service configured with the same log.
    std::unique_ptr<ServiceProcess> start() const {
        ServiceOptions options;
        options.threads = 4;
        options.captureErrors = true;
        options.metrics = true;
        const std::string keyFile = keyFile_;
        const std::string directory = dir_;
        options.editConfig = [keyFile, directory](nlohmann::json& config) {
            config["transparencyLog"] = {{"origin", kOrigin},
                                         {"keyName", kOrigin},
                                         {"keyFile", keyFile},
                                         {"directory", directory}};
        };
        return std::make_unique<ServiceProcess>(pki(), options);
    }

    /// Signs data of its own through the Client layer; the status word.
    std::uint32_t sign() {
        const unsigned item = ++signs_;
        const std::string data = dir_ + " item " + std::to_string(item);
        char hexId[32];
        std::snprintf(hexId, sizeof hexId, "%016x%08x", 0xfa17u, item);
        const std::int32_t spid = quv_service_test::kSpid;
        const std::int32_t keyId = quv_service_test::kKeyA;
        const std::uint32_t length = static_cast<std::uint32_t>(data.size());
        std::uint8_t signature[512];
        std::uint32_t size = sizeof signature;
        std::uint32_t status = 0x11111111u;
        const std::int32_t rc =
            sign_binary(hexId, &spid, &keyId, reinterpret_cast<const std::uint8_t*>(data.data()),
                        &length, signature, &size, nullptr, nullptr, clientConfig_.c_str(),
                        "NOTSET", pki().clientA.c_str(), &status);
        const std::uint32_t result = rc == 0 ? kOk : status;
        (result == kOk ? answered_ : refused_).push_back({hexId, sha256Hex(data)});
        return result;
    }

    /// Waits until a kept checkpoint (a whole line) covers `size` entries.
    bool waitCovered(std::uint64_t size) const {
        return waitFor([&] {
            const std::string text = readText(dir_ + "/checkpoints");
            if (text.empty() || text.back() != '\n') return false;
            std::istringstream lines(text);
            std::uint64_t newest = 0;
            for (std::string line; std::getline(lines, line);) newest = std::stoull(line);
            return newest >= size;
        });
    }

    double metric(const std::string& name) const {
        return sample(quv_service_test::metricsText(service_->metricsPort()), name);
    }

    /// The running service's log holds every answered signature's entry
    /// (its Quv-Hex-Id and its data's digest) once, with a proof from the
    /// service that verifies offline with the log's key; no refused
    /// signature has one.
    void expectNothingAnsweredLost() const {
        const std::string entries = readText(dir_ + "/entries");
        const quv::tlog::VerifierKey key = verifierKeyOf(keyFile_);
        for (const auto& [hexId, digest] : answered_) {
            SCOPED_TRACE(hexId);
            EXPECT_EQ(occurrences(entries, " hexId=" + hexId + " data=" + digest + " "), 1u);
            int status = 0;
            std::string proof;
            const std::string target = "/v1/log/proof?sha256=" + digest +
                                       "&spid=" + std::to_string(quv_service_test::kSpid) +
                                       "&keyId=" + std::to_string(quv_service_test::kKeyA);
            ASSERT_EQ(quv_client::fetchText(clientConfig_.c_str(), "NOTSET", pki().clientA.c_str(),
                                            target, status, proof),
                      0u);
            ASSERT_EQ(status, 200) << proof;
            quv::tlog::ProvenEntry proven;
            std::string why;
            EXPECT_TRUE(quv::tlog::verifyEntryProof(proof, key, kOrigin, proven, why)) << why;
            EXPECT_EQ(quv::hex::encode(proven.entry.dataSha256.data(), proven.entry.dataSha256.size()),
                      digest);
        }
        for (const auto& [hexId, digest] : refused_) {
            EXPECT_EQ(entries.find(" hexId=" + hexId + " "), std::string::npos) << hexId;
        }
    }

    /// log-verify of the stopped log with its key: 0 when all of it holds.
    quv_test::ToolRun verify() const {
        return quv_test::runProgram(
            QUV_SIGNING_SERVICE_PATH,
            {"log-verify", dir_, "--log-key", quv::tlog::formatVerifierKey(verifierKeyOf(keyFile_))});
    }

private:
    std::string dir_;
    std::string keyFile_;
    std::unique_ptr<ServiceProcess> service_;
    std::string clientConfig_;
    unsigned signs_ = 0;
    /// Quv-Hex-Id and data digest of each signature.
    std::vector<std::pair<std::string, std::string>> answered_;
    std::vector<std::pair<std::string, std::string>> refused_;
};

void replaceByCopy(const std::string& path) {
    fs::copy_file(path, path + ".copy");
    fs::rename(path + ".copy", path);
}

// While the service runs. After the fault: a second service on the log is
// refused, the next signatures get `signStatus`, health and the metrics say
// `healthy`, the fault is said once and counted. Stopped and started again
// (after `undo`, when a start before it is refused saying `refusedUntilUndone`),
// the service has every answered entry and log-verify passes.
TEST(TransparencyLogFaults, FilesChangedUnderARunningServiceLoseNoAnsweredEntry) {
    struct Case {
        const char* name;
        std::function<void(const std::string& dir)> apply;
        std::uint32_t signStatus;
        bool healthy;
        const char* said;     ///< said once on standard error (null: nothing)
        const char* counted;  ///< the metric that counts the fault (null: none)
        const char* refusedUntilUndone;
        std::function<void(const std::string& dir)> undo;
    };
    const std::vector<Case> cases = {
        {"entries replaced by a copy of itself",
         [](const std::string& dir) { replaceByCopy(dir + "/entries"); }, kAuditUnavailable, false,
         "/entries was replaced or removed while this process held it",
         "quv_tlog_write_failures_total", nullptr, nullptr},
        // A backup link keeps the removed file's lines for the operator to put back.
        {"entries removed",
         [](const std::string& dir) {
             fs::create_hard_link(dir + "/entries", dir + ".entries-backup");
             fs::remove(dir + "/entries");
         },
         kAuditUnavailable, false, "/entries was replaced or removed while this process held it",
         "quv_tlog_write_failures_total", "/entries is missing: the log's record is gone",
         [](const std::string& dir) {
             fs::create_hard_link(dir + ".entries-backup", dir + "/entries");
         }},
        {"lock file removed", [](const std::string& dir) { fs::remove(dir + "/lock"); }, kOk, true,
         nullptr, nullptr, nullptr, nullptr},
        {"checkpoints replaced by a copy of itself",
         [](const std::string& dir) { replaceByCopy(dir + "/checkpoints"); }, kOk, false,
         "/checkpoints was replaced or removed while this process held it",
         "quv_tlog_checkpoint_failures_total", nullptr, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoggedService log("running-" + std::to_string(n++));
        ASSERT_TRUE(log.running()) << log.output();
        for (int i = 0; i < 3; ++i) ASSERT_EQ(log.sign(), kOk);
        c.apply(log.dir());

        // One writer, whatever happened to its files.
        {
            const auto second = log.start();
            EXPECT_FALSE(second->running());
            EXPECT_NE(second->errorOutput().find("is held by another process"), std::string::npos)
                << second->errorOutput();
            const std::string holder = "(pid " + std::to_string(log.process().pid()) + ")";
            EXPECT_NE(second->errorOutput().find(holder), std::string::npos)
                << second->errorOutput();
        }
        for (int i = 0; i < 2; ++i) EXPECT_EQ(log.sign(), c.signStatus);
        const int health = c.healthy ? 200 : 503;
        EXPECT_TRUE(waitFor([&] {
            return quv_service_test::healthStatus(log.process().port()) == health;
        }));
        EXPECT_EQ(log.metric("quv_tlog_healthy"), c.healthy ? 1 : 0);
        // A healthy log goes on keeping checkpoints of what it answers.
        if (c.healthy) {
            EXPECT_TRUE(log.waitCovered(5));
        }
        if (c.counted != nullptr) {
            EXPECT_GT(log.metric(c.counted), 0) << c.counted;
        }
        if (c.said != nullptr) {
            EXPECT_EQ(occurrences(log.output(), c.said), 1u) << log.output();
        }

        log.process().terminate();
        if (c.refusedUntilUndone != nullptr) {
            EXPECT_FALSE(log.process().restart());
            EXPECT_NE(log.output().find(c.refusedUntilUndone), std::string::npos) << log.output();
            c.undo(log.dir());
        }
        ASSERT_TRUE(log.process().restart()) << log.output();
        log.expectNothingAnsweredLost();
        log.process().terminate();
        const quv_test::ToolRun verified = log.verify();
        EXPECT_EQ(verified.exit, 0) << verified.out << verified.err;
    }
}

// While the service is stopped: two signatures, a copy of the log, two more,
// the stop; then the fault and a start. The start says `says`; one refused
// (the case has `undo`) changes no byte of the log, and the service starts
// once `undo` puts the log back. Then `unaudited` entries have no audit
// line, every answered entry is there and log-verify passes.
TEST(TransparencyLogFaults, StoppedLogThatIsNotTheAnsweredOneNeverOpens) {
    struct Case {
        const char* name;
        std::function<void(LoggedService&)> apply;
        const char* says;
        std::function<void(LoggedService&)> undo;  ///< null: the start goes ahead
        int unaudited;
    };
    const auto editConfig = [](LoggedService& log, const std::function<void(nlohmann::json&)>& edit) {
        nlohmann::json config = log.process().config();
        edit(config["transparencyLog"]);
        log.process().rewriteConfig(config);
    };
    const auto configAsStarted = [](LoggedService& log) {
        log.process().rewriteConfig(log.process().config());
    };
    const std::vector<Case> cases = {
        {"an entry line added while stopped",
         [](LoggedService& log) {
             std::string entries = readText(log.dir() + "/entries");
             const std::size_t last = entries.rfind('\n', entries.size() - 2) + 1;
             std::string line = entries.substr(last);
             const std::size_t hexId = line.find(" hexId=") + 7;
             line.replace(hexId, 24, std::string(24, 'e'));
             writeText(log.dir() + "/entries", entries + line);
         },
         "have no audit line", nullptr, 1},
        {"the log rolled back to a copy",
         [](LoggedService& log) {
             fs::rename(log.dir(), log.dir() + ".real");
             fs::rename(log.dir() + ".copy", log.dir());
         },
         "rolled back",
         [](LoggedService& log) {
             fs::remove_all(log.dir());
             fs::rename(log.dir() + ".real", log.dir());
         },
         0},
        {"another origin configured",
         [editConfig](LoggedService& log) {
             editConfig(log, [](nlohmann::json& t) { t["origin"] = "other.example.com/quv-log"; });
         },
         "a log keeps its origin and key for life", configAsStarted, 0},
        {"another log key configured",
         [editConfig](LoggedService& log) {
             editConfig(log, [](nlohmann::json& t) { t["keyFile"] = logKeyFile("other-log-key"); });
         },
         "a log keeps its origin and key for life", configAsStarted, 0},
        {"the directory moved away",
         [](LoggedService& log) { fs::rename(log.dir(), log.dir() + ".old"); },
         "does not exist; make it the log of this configuration with: quv-signing-service log-init",
         [](LoggedService& log) { fs::rename(log.dir() + ".old", log.dir()); }, 0},
        {"tree overwritten with random bytes",
         [](LoggedService& log) {
             const std::string path = log.dir() + "/tree";
             std::string bytes(readText(path).size(), '\0');
             std::mt19937 random(7);
             for (char& b : bytes) b = static_cast<char>(random());
             writeText(path, bytes);
         },
         "/tree disagreed with the entries", nullptr, 0},
        {"a garbage line in the middle of entries",
         [](LoggedService& log) {
             std::string entries = readText(log.dir() + "/entries");
             entries.insert(entries.find('\n') + 1, "garbage\n");
             writeText(log.dir() + "/entries", entries);
         },
         "is not a log entry",
         [](LoggedService& log) {
             std::string entries = readText(log.dir() + "/entries");
             entries.erase(entries.find("garbage\n"), 8);
             writeText(log.dir() + "/entries", entries);
         },
         0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoggedService log("stopped-" + std::to_string(n++));
        ASSERT_TRUE(log.running()) << log.output();
        for (int i = 0; i < 2; ++i) ASSERT_EQ(log.sign(), kOk);
        ASSERT_TRUE(log.waitCovered(2));
        fs::copy(log.dir(), log.dir() + ".copy", fs::copy_options::recursive);
        for (int i = 0; i < 2; ++i) ASSERT_EQ(log.sign(), kOk);
        log.process().terminate();

        c.apply(log);
        const auto faulted = filesOf(log.dir());
        const bool started = log.process().restart();
        EXPECT_EQ(started, c.undo == nullptr);
        EXPECT_NE(log.output().find(c.says), std::string::npos) << log.output();
        if (!started) {
            EXPECT_EQ(filesOf(log.dir()), faulted);
            c.undo(log);
            ASSERT_TRUE(log.process().restart()) << log.output();
        }
        EXPECT_EQ(log.metric("quv_tlog_unaudited_entries"), c.unaudited);
        log.expectNothingAnsweredLost();
        log.process().terminate();
        const quv_test::ToolRun verified = log.verify();
        EXPECT_EQ(verified.exit, 0) << verified.out << verified.err;
    }
}

}  // namespace
