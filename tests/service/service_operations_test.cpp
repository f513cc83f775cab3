// The reference service as operators run it: an audit log that never fails
// open, its chain check, log rotation, configuration and CRL reloads under
// load. Each test starts its own service on a free loopback port and talks to
// it through the Client layer.
#include "quv/ossl.h"
#include "quv/service_status.h"
#include "quv_client.h"
#include "process.h"
#include "service_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using quv_service_test::kKeyA;
using quv_service_test::kSpid;
using quv_service_test::Pki;
using quv_service_test::readText;
using quv_service_test::ServiceOptions;
using quv_service_test::ServiceProcess;

using quv::service_status::kAuditUnavailable;
using quv::service_status::kClientCertInvalid;
using quv::service_status::kNotAuthorised;
using quv::service_status::kOk;

Pki& pki() {
    static Pki shared;  // made once per test program, removed at its exit
    return shared;
}

struct Caller {
    std::string clientConfig;
    std::string credentials;
    std::string passphrase = "NOTSET";
};

// `threads` signing workers; standard error to a file when `captureErrors`.
ServiceOptions optionsWith(unsigned threads, bool captureErrors) {
    ServiceOptions options;
    options.threads = threads;
    options.captureErrors = captureErrors;
    return options;
}

Caller callerOf(const ServiceProcess& service, const std::string& credentials,
                const std::string& passphrase = "NOTSET") {
    return {pki().clientConfig("client-" + std::to_string(service.port()), service.port(),
                               pki().caCert),
            credentials, passphrase};
}

// A distinct Quv-Hex-Id per call, so that its audit line can be found.
std::string nextHexId() {
    static std::atomic<unsigned> counter{0};
    char text[32];
    std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(getpid()), ++counter);
    return text;
}

// Signs 64 bytes of 0x5a; 0 or the status word of the failure.
std::uint32_t sign(const Caller& caller, const std::string& hexId, std::int32_t keyId = kKeyA,
                   std::vector<std::uint8_t>* signatureOut = nullptr) {
    const std::int32_t spid = kSpid;
    const std::vector<std::uint8_t> data(64, 0x5a);
    const std::uint32_t length = static_cast<std::uint32_t>(data.size());
    std::vector<std::uint8_t> signature(256);
    std::uint32_t signatureSize = 256;
    std::vector<std::uint8_t> extra(2048);
    std::uint32_t extraSize = 2048;
    std::uint32_t status = 0x11111111u;
    const std::int32_t rc = sign_binary(hexId.c_str(), &spid, &keyId, data.data(), &length,
                                        signature.data(), &signatureSize, extra.data(), &extraSize,
                                        caller.clientConfig.c_str(), caller.passphrase.c_str(),
                                        caller.credentials.c_str(), &status);
    if (rc != 0) return status;
    if (signatureSize != 256) return 0xDEADu;
    if (signatureOut != nullptr) *signatureOut = signature;
    return kOk;
}

std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(readText(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// How many lines of the files name this Quv-Hex-Id.
std::size_t linesFor(const std::vector<std::string>& files, const std::string& hexId) {
    std::size_t n = 0;
    for (const std::string& file : files) {
        for (const std::string& line : linesOf(file)) {
            n += line.find(" hexId=" + hexId + " ") != std::string::npos ? 1 : 0;
        }
    }
    return n;
}

// Runs the service binary with these arguments; its exit code, and what it
// wrote to standard error in `errors`.
int runService(std::vector<std::string> arguments, std::string* errors = nullptr) {
    const std::string errorFile = pki().dir + "/run-" + std::to_string(getpid()) + ".err";
    arguments.insert(arguments.begin(), QUV_SIGNING_SERVICE_PATH);
    quv_test::ProcessOptions options;
    options.err = quv_test::Stream::file(errorFile);
    const int code = quv_test::runToEnd(arguments, options);
    if (errors != nullptr) *errors = readText(errorFile);
    return code;
}

// Runs `quv-signing-service audit-verify FILES...`; its exit code.
int auditVerify(const std::vector<std::string>& files) {
    std::vector<std::string> arguments = {"audit-verify"};
    arguments.insert(arguments.end(), files.begin(), files.end());
    return runService(arguments);
}

bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Client threads that sign until stopped; every call must succeed.
class Load {
public:
    Load(const Caller& caller, int threads) {
        for (int t = 0; t < threads; ++t) {
            threads_.emplace_back([this, caller] {
                while (!stop_) {
                    const std::string hexId = nextHexId();
                    const std::uint32_t status = sign(caller, hexId);
                    const std::lock_guard<std::mutex> lock(mutex_);
                    (status == kOk ? answered_ : failed_).push_back(hexId);
                    if (status != kOk) statuses_.push_back(status);
                }
            });
        }
    }
    ~Load() { finish(); }
    void finish() {
        stop_ = true;
        for (std::thread& t : threads_) {
            if (t.joinable()) t.join();
        }
    }
    std::size_t count() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return answered_.size() + failed_.size();
    }
    const std::vector<std::string>& answered() const { return answered_; }
    const std::vector<std::string>& failed() const { return failed_; }
    std::string statuses() const {
        std::string text;
        for (const std::uint32_t s : statuses_) text += std::to_string(s) + " ";
        return text;
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> answered_;
    std::vector<std::string> failed_;
    std::vector<std::uint32_t> statuses_;
    std::vector<std::thread> threads_;
};

void waitForCalls(Load& load, std::size_t more) {
    const std::size_t target = load.count() + more;
    EXPECT_TRUE(waitFor([&] { return load.count() >= target; }));
}

// Every answered request of a concurrent run has exactly one line, and the
// chain check passes on the real log and catches a line edited, removed or
// moved and a cut file.
TEST(ServiceAudit, ConcurrentRunHasExactlyOneLinePerAnsweredRequestInAnIntactChain) {
    ServiceProcess service(pki(), optionsWith(8, false));
    ASSERT_TRUE(service.running());
    const Caller caller = callerOf(service, pki().clientA);
    std::vector<std::string> hexIds(8 * 20);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                hexIds[t * 20 + i] = nextHexId();
                if (sign(caller, hexIds[t * 20 + i]) != kOk) ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (const std::string& hexId : hexIds) EXPECT_EQ(linesFor({service.auditLog()}, hexId), 1u);
    EXPECT_EQ(auditVerify({service.auditLog()}), 0);

    const auto lines = linesOf(service.auditLog());
    ASSERT_GE(lines.size(), 10u);
    struct Case {
        const char* name;
        std::function<std::string(std::vector<std::string>)> corrupt;
    };
    const auto join = [](const std::vector<std::string>& ls) {
        std::string text;
        for (const std::string& l : ls) text += l + "\n";
        return text;
    };
    const Case cases[] = {
        {"edited", [&](std::vector<std::string> ls) {
             ls[4].replace(ls[4].find("result=0x00000000"), 17, "result=0x00020001");
             return join(ls);
         }},
        {"removed", [&](std::vector<std::string> ls) {
             ls.erase(ls.begin() + 5);
             return join(ls);
         }},
        {"reordered", [&](std::vector<std::string> ls) {
             std::swap(ls[3], ls[6]);
             return join(ls);
         }},
        {"truncated", [&](std::vector<std::string> ls) {
             const std::string text = join(ls);
             return text.substr(0, text.size() - 30);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy = service.auditLog() + "." + c.name;
        {
            std::ofstream out(copy, std::ios::binary | std::ios::trunc);
            out << c.corrupt(lines);
        }
        EXPECT_EQ(auditVerify({copy}), 1);
    }
}

// A log that cannot be written: requests are refused with the service-failure
// word (as not processed, so that the Client tries again and a balancer's
// client may reach another instance), nothing is signed without its line,
// health says unhealthy, and the service recovers by itself when the log is
// writable again.
TEST(ServiceAudit, UnwritableLogRefusesRequestsAndRecoversByItself) {
    const std::string folder = pki().dir + "/audit-folder";
    std::filesystem::create_directories(folder);
    ServiceOptions options;
    options.captureErrors = true;
    options.editConfig = [&](json& config) { config["auditLog"] = folder + "/audit.log"; };
    ServiceProcess service(pki(), options);
    ASSERT_TRUE(service.running());
    const Caller caller = callerOf(service, pki().clientA);
    const std::string before = nextHexId();
    ASSERT_EQ(sign(caller, before), kOk);
    EXPECT_EQ(quv_service_test::healthStatus(service.port()), 200);

    // The folder goes away: the log is gone and cannot be made again.
    ASSERT_EQ(std::rename(folder.c_str(), (folder + ".away").c_str()), 0);
    std::vector<std::string> refused;
    for (int i = 0; i < 5; ++i) {
        refused.push_back(nextHexId());
        EXPECT_EQ(sign(caller, refused.back()), kAuditUnavailable);
    }
    EXPECT_NE(service.errorOutput().find("requests are refused"), std::string::npos)
        << service.errorOutput();
    EXPECT_EQ(quv_service_test::healthStatus(service.port()), 503);
    ASSERT_EQ(std::rename((folder + ".away").c_str(), folder.c_str()), 0);
    // Without any request the service finds the log writable again.
    ASSERT_TRUE(waitFor([&] {
        return service.errorOutput().find("written again") != std::string::npos;
    })) << service.errorOutput();
    const std::string after = nextHexId();
    EXPECT_EQ(sign(caller, after), kOk);
    EXPECT_EQ(quv_service_test::healthStatus(service.port()), 200);
    const std::vector<std::string> files = {service.auditLog()};
    EXPECT_EQ(linesFor(files, before), 1u);
    EXPECT_EQ(linesFor(files, after), 1u);
    for (const std::string& hexId : refused) EXPECT_EQ(linesFor(files, hexId), 0u);
    EXPECT_EQ(auditVerify(files), 0);
    std::filesystem::remove_all(folder);
}

// A full file system (a file-size limit on the service process): every
// request that was answered with a signature has its line; the others are
// refused. Rotation (rename + SIGHUP) makes room, and the service signs again.
TEST(ServiceAudit, FullFileSystemRefusesRequestsUntilTheLogIsRotated) {
    ServiceOptions options;
    options.captureErrors = true;
    options.fileSizeLimit = 4000;  // some fifteen lines
    ServiceProcess service(pki(), options);
    ASSERT_TRUE(service.running());
    const Caller caller = callerOf(service, pki().clientA);
    std::vector<std::string> signedIds;
    std::vector<std::string> refusedIds;
    for (int i = 0; i < 40; ++i) {
        const std::string hexId = nextHexId();
        const std::uint32_t status = sign(caller, hexId);
        ASSERT_TRUE(status == kOk || status == kAuditUnavailable) << status;
        (status == kOk ? signedIds : refusedIds).push_back(hexId);
        if (status == kOk) {
            EXPECT_TRUE(refusedIds.empty()) << "signed again while full";
        }
    }
    ASSERT_FALSE(signedIds.empty());
    ASSERT_FALSE(refusedIds.empty());
    const std::string rotated = service.auditLog() + ".1";
    ASSERT_EQ(std::rename(service.auditLog().c_str(), rotated.c_str()), 0);
    service.signal(SIGHUP);
    ASSERT_TRUE(waitFor([&] { return sign(caller, nextHexId()) == kOk; }))
        << service.errorOutput();
    const std::vector<std::string> files = {rotated, service.auditLog()};
    for (const std::string& hexId : signedIds) EXPECT_EQ(linesFor(files, hexId), 1u);
    for (const std::string& hexId : refusedIds) EXPECT_EQ(linesFor(files, hexId), 0u);
    EXPECT_EQ(auditVerify(files), 0);
    EXPECT_EQ(std::filesystem::file_size(rotated) <= 4000, true);
}

TEST(ServiceAudit, LogOnAFullDeviceRefusesEverySignature) {
    ServiceOptions options;
    options.captureErrors = true;
    options.editConfig = [](json& config) { config["auditLog"] = "/dev/full"; };
    ServiceProcess service(pki(), options);
    ASSERT_TRUE(service.running());
    const Caller caller = callerOf(service, pki().clientA);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sign(caller, nextHexId()), kAuditUnavailable);
}

// Rotation under load: rename the log and SIGHUP, twice; every answered
// request has its line in one of the files, and the files chain one to the next.
TEST(ServiceAudit, RotationByRenameAndSighupLosesNoLine) {
    ServiceProcess service(pki(), optionsWith(8, true));
    ASSERT_TRUE(service.running());
    Load load(callerOf(service, pki().clientA), 4);
    std::vector<std::string> files;
    for (int i = 1; i <= 2; ++i) {
        waitForCalls(load, 30);
        const std::string rotated = service.auditLog() + "." + std::to_string(i);
        ASSERT_EQ(std::rename(service.auditLog().c_str(), rotated.c_str()), 0);
        service.signal(SIGHUP);
        files.push_back(rotated);
    }
    waitForCalls(load, 30);
    load.finish();
    files.push_back(service.auditLog());
    EXPECT_TRUE(load.failed().empty()) << load.statuses();
    std::size_t lines = 0;
    for (const std::string& file : files) lines += linesOf(file).size();
    EXPECT_EQ(lines, load.answered().size());
    for (const std::string& hexId : load.answered()) ASSERT_EQ(linesFor(files, hexId), 1u) << hexId;
    EXPECT_EQ(auditVerify(files), 0);
}

// SIGHUP with a valid, then an invalid configuration while clients sign: no
// call fails; the new rules hold after the reload, and still after the
// refused one.
TEST(ServiceReload, ConcurrentLoadKeepsSigningAcrossAValidAndARefusedReload) {
    ServiceProcess service(pki(), optionsWith(8, true));
    ASSERT_TRUE(service.running());
    const Caller clientB = callerOf(service, pki().clientB);
    ASSERT_EQ(sign(clientB, nextHexId()), kNotAuthorised);
    Load load(callerOf(service, pki().clientA), 4);
    waitForCalls(load, 20);

    json next = service.config();
    next["clients"].push_back({{"cn", "client-b"}, {"keys", json::array({{{"spid", kSpid}, {"keyId", kKeyA}}})}});
    service.rewriteConfig(next);
    service.signal(SIGHUP);
    ASSERT_TRUE(waitFor([&] {
        return service.errorOutput().find("configuration reloaded") != std::string::npos;
    })) << service.errorOutput();
    EXPECT_EQ(sign(clientB, nextHexId()), kOk);
    waitForCalls(load, 20);

    json broken = next;
    broken["clients"][0]["keys"].push_back({{"spid", kSpid}, {"keyId", 99}});
    // --check-config tells the same beforehand, with its exit code.
    std::string errors;
    EXPECT_EQ(runService({"--check-config", service.configFile()}, &errors), 0) << errors;
    service.rewriteConfig(broken);
    EXPECT_EQ(runService({"--check-config", service.configFile()}, &errors), 1);
    EXPECT_NE(errors.find("clients[0].keys: names an unknown key"), std::string::npos) << errors;
    service.signal(SIGHUP);
    ASSERT_TRUE(waitFor([&] {
        return service.errorOutput().find("configuration in force stays") != std::string::npos;
    })) << service.errorOutput();
    EXPECT_NE(service.errorOutput().find("clients[0].keys: names an unknown key"), std::string::npos)
        << service.errorOutput();
    EXPECT_EQ(sign(clientB, nextHexId()), kOk);
    waitForCalls(load, 20);
    load.finish();
    EXPECT_TRUE(load.failed().empty()) << load.statuses();
}

// --check-config checks a file as the service would at start, with an exit
// code: 0 valid, 1 not, the fault named by its JSON path.
TEST(ServiceCheckConfig, ReportsTheFaultWithItsPlaceAndExitCode) {
    ServiceProcess service(pki(), optionsWith(4, true));
    ASSERT_TRUE(service.running());
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        int code;
        const char* message;
    };
    const std::string crl = pki().crl("check", {});
    // A transparency log's key, and folders for it: one to be made, one
    // that exists, one that cannot be made, one that is a file.
    const std::string logKey = pki().dir + "/check-log-key.pem";
    {
        const quv::ossl::PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
        const quv::ossl::File out(std::fopen(logKey.c_str(), "w"));
        ASSERT_TRUE(key && out &&
                    PEM_write_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1);
    }
    const std::string logDir = pki().dir + "/check-log-" + std::to_string(getpid());
    std::filesystem::create_directories(logDir + "-existing");
    const auto logInit = [&](const std::string& directory, const std::string& key) {
        std::string errors;
        ASSERT_EQ(runService({"log-init", directory, "--origin", "signing.example.com/log",
                              "--key-name", "signing.example.com/log", "--key-file", key},
                             &errors),
                  0)
            << errors;
    };
    logInit(logDir + "-made", logKey);
    const std::string otherKey = pki().dir + "/check-other-log-key.pem";
    {
        const quv::ossl::PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
        const quv::ossl::File out(std::fopen(otherKey.c_str(), "w"));
        ASSERT_TRUE(key && out &&
                    PEM_write_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1);
    }
    logInit(logDir + "-other", otherKey);
    const auto withLog = [&](const std::string& directory) {
        return [&, directory](json& c) {
            c["transparencyLog"] = {{"origin", "signing.example.com/log"},
                                    {"keyName", "signing.example.com/log"},
                                    {"keyFile", logKey},
                                    {"directory", directory}};
        };
    };
    const Case cases[] = {
        {"as served", [](json&) {}, 0, ""},
        {"with a CRL", [&](json& c) { c["tls"]["crl"] = crl; }, 0, ""},
        {"a CRL file without a CRL", [](json& c) { c["tls"]["crl"] = pki().caCert; }, 1,
         "tls.crl: holds no CRL"},
        {"a server key that is not the certificate's",
         [](json& c) { c["tls"]["key"] = pki().otherServerKey; }, 1, "tls.key:"},
        {"misspelt entry", [](json& c) { c["auditlog"] = "x.log"; }, 1, "auditlog: unknown entry"},
        // The audit log must open for appending, as at the start.
        {"an audit log in a missing folder",
         [](json& c) { c["auditLog"] = pki().dir + "/no-such-folder/audit.log"; }, 1,
         "no-such-folder/audit.log cannot be created in"},
        {"an audit log that is a folder", [](json& c) { c["auditLog"] = pki().dir; }, 1,
         "cannot be opened for appending"},
        // The transparency log's folder must be a log made for this origin
        // and key (log-init), whose files take appends.
        {"a transparency log made for it", withLog(logDir + "-made"), 0, ""},
        {"a transparency log folder not made yet", withLog(logDir + "-new"), 1,
         "does not exist; make it with: quv-signing-service log-init"},
        {"an empty transparency log folder", withLog(logDir + "-existing"), 1,
         "is not an initialised log; make it with: quv-signing-service log-init"},
        {"a transparency log of another key", withLog(logDir + "-other"), 1,
         "not of this configuration's origin and key"},
        {"a transparency log folder that is a file", withLog(logKey), 1, "not a folder"},
    };
    const std::string file = pki().dir + "/check-" + std::to_string(getpid()) + ".json";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json config = service.config();
        c.edit(config);
        {
            std::ofstream out(file, std::ios::trunc);
            out << config.dump();
        }
        std::string errors;
        EXPECT_EQ(runService({"--check-config", file}, &errors), c.code) << errors;
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    }
    // The check made nothing.
    EXPECT_FALSE(std::filesystem::exists(logDir + "-new"));
}

// SIGTERM with a drain time: health says unhealthy at once, while requests
// are still served (each answer closing its connection); then the service
// stops, and the requests it signed have their lines.
TEST(ServiceStop, DrainSaysUnhealthyWhileItStillServes) {
    ServiceOptions options;
    options.extraArgs = {"--drain-ms", "4000"};
    ServiceProcess service(pki(), options);
    ASSERT_TRUE(service.running());
    const Caller caller = callerOf(service, pki().clientA);
    ASSERT_EQ(sign(caller, nextHexId()), kOk);
    ASSERT_EQ(quv_service_test::healthStatus(service.port()), 200);
    service.signal(SIGTERM);
    ASSERT_TRUE(waitFor([&] { return quv_service_test::healthStatus(service.port()) == 503; }));
    std::vector<std::string> signedIds;
    for (int i = 0; i < 3; ++i) {
        signedIds.push_back(nextHexId());
        EXPECT_EQ(sign(caller, signedIds.back()), kOk);
    }
    // After the drain it no longer answers.
    EXPECT_TRUE(waitFor([&] { return quv_service_test::healthStatus(service.port()) == 0; }));
    for (const std::string& hexId : signedIds) EXPECT_EQ(linesFor({service.auditLog()}, hexId), 1u);
    EXPECT_EQ(auditVerify({service.auditLog()}), 0);
}

// A client revoked in a reloaded CRL is refused at its next request; the
// others go on signing.
TEST(ServiceReload, RevokedClientIsRefusedAfterACrlReload) {
    const std::string crl = pki().dir + "/service-crl.pem";
    std::filesystem::copy_file(pki().crl("none", {}), crl,
                               std::filesystem::copy_options::overwrite_existing);
    ServiceOptions options;
    options.captureErrors = true;
    options.editConfig = [&](json& config) { config["tls"]["crl"] = crl; };
    ServiceProcess service(pki(), options);
    ASSERT_TRUE(service.running()) << service.errorOutput();
    const Caller revoked =
        callerOf(service, pki().clientEnc, quv_service_test::kClientPassphrase);
    ASSERT_EQ(sign(revoked, nextHexId()), kOk);
    Load load(callerOf(service, pki().clientA), 2);

    std::filesystem::copy_file(pki().crl("client-enc", {pki().dir + "/client-enc.pem"}), crl,
                               std::filesystem::copy_options::overwrite_existing);
    service.signal(SIGHUP);
    ASSERT_TRUE(waitFor([&] {
        return service.errorOutput().find("configuration reloaded") != std::string::npos;
    })) << service.errorOutput();
    EXPECT_EQ(sign(revoked, nextHexId()), kClientCertInvalid);
    waitForCalls(load, 10);
    load.finish();
    EXPECT_TRUE(load.failed().empty()) << load.statuses();
}


bool verifies(const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& signature) {
    std::FILE* file = std::fopen(pki().signingPublicA.c_str(), "r");
    if (file == nullptr) return false;
    EVP_PKEY* key = PEM_read_PUBKEY(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = key != nullptr && ctx != nullptr &&
                    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(),
                                     data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// The balancer's configuration that service/README.md shows, with the
// balancer on 127.0.0.1:`port` and the instances on `instances` (loopback);
// empty when the file no longer has the addresses replaced here.
std::string haproxyConfig(int port, const std::vector<int>& instances) {
    std::string config = readText(QUV_HAPROXY_EXAMPLE);
    const auto replace = [&config](const std::string& from, const std::string& to) {
        const std::size_t at = config.find(from);
        if (at == std::string::npos) return false;
        config.replace(at, from.size(), to);
        return true;
    };
    bool ok = replace("bind 0.0.0.0:8443", "bind 127.0.0.1:" + std::to_string(port));
    for (std::size_t i = 0; i < instances.size(); ++i) {
        ok = ok && replace(" 10.0.0.1" + std::to_string(i + 1) + ":8443",
                           " 127.0.0.1:" + std::to_string(instances[i]));
    }
    return ok ? config : std::string();
}

// Three instances with the same keys and clients behind HAProxy in TCP mode,
// as service/haproxy/haproxy.cfg.example sets it up (TLS passed through,
// health checks on GET /v1/health every second, a server taken out after two
// failed checks, calls to a refused instance retried on another); one is
// killed in the middle of a run of 8 signing threads, and no call fails.
TEST(ServiceCluster, ThreeInstancesBehindHaproxySurviveOneKilled) {
    const std::string haproxy = "/usr/sbin/haproxy";
    if (access(haproxy.c_str(), X_OK) != 0) GTEST_SKIP() << "haproxy is not installed";
    std::vector<std::unique_ptr<ServiceProcess>> instances;
    for (int i = 0; i < 3; ++i) {
        instances.push_back(std::make_unique<ServiceProcess>(pki(), optionsWith(8, true)));
        ASSERT_TRUE(instances.back()->running());
    }
    const int port = quv_service_test::closedPort();
    std::vector<int> ports;
    for (const auto& instance : instances) ports.push_back(instance->port());
    const std::string config = haproxyConfig(port, ports);
    ASSERT_FALSE(config.empty()) << "unexpected addresses in " << QUV_HAPROXY_EXAMPLE;
    const std::string configFile = pki().dir + "/haproxy-" + std::to_string(port) + ".cfg";
    {
        std::ofstream out(configFile);
        out << config;
    }
    // Killed at the end of the test, and with this process.
    quv_test::ProcessOptions options;
    options.in = options.out = options.err = quv_test::Stream::inherit();
    options.parentDeathSignal = SIGKILL;
    quv_test::Process balancer({haproxy, "-db", "-q", "-f", configFile}, options);
    const Caller caller = {pki().clientConfig("haproxy", port, pki().caCert), pki().clientA};
    ASSERT_TRUE(waitFor([&] { return sign(caller, nextHexId()) == kOk; })) << "HAProxy did not start";

    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::atomic<int> failures{0};
    std::atomic<int> badSignatures{0};
    std::mutex failedMutex;
    std::vector<std::uint32_t> failedStatuses;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            const std::vector<std::uint8_t> data(64, 0x5a);
            while (!stop) {
                std::vector<std::uint8_t> signature;
                const std::uint32_t status = sign(caller, nextHexId(), kKeyA, &signature);
                ++calls;
                if (status != kOk) {
                    ++failures;
                    const std::lock_guard<std::mutex> lock(failedMutex);
                    failedStatuses.push_back(status);
                } else if (!verifies(data, signature)) {
                    ++badSignatures;
                }
            }
        });
    }
    EXPECT_TRUE(waitFor([&] { return calls.load() >= 100; }));
    kill(instances[1]->pid(), SIGKILL);
    const int atKill = calls.load();
    EXPECT_TRUE(waitFor([&] { return calls.load() >= atKill + 200; }));
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(balancer.running());
    std::ostringstream statuses;
    for (const std::uint32_t status : failedStatuses) statuses << std::hex << " 0x" << status;
    EXPECT_EQ(failures.load(), 0) << "of " << calls.load() << " calls, statuses:" << statuses.str();
    EXPECT_EQ(badSignatures.load(), 0);
}

}  // namespace
