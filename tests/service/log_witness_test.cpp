// Witnesses of the service's transparency log: two quv-log-witness processes
// that the configuration's "witnesses" lists. Each new checkpoint goes to
// both; what readers get (GET /v1/log/checkpoint, the log listener's
// /checkpoint, the checkpoint in a proof file) carries their verified
// cosignatures once they arrive. A stopped witness stops neither signatures
// nor checkpoints: it is said once, counted, and the other's cosignatures go
// on arriving.
#include "process.h"
#include "log_test_support.h"
#include "service_fixture.h"
#include "test_keys.h"
#include "tool_run.h"

#include "fetch_text.h"
#include "quv/tlog/checkpoint.h"
#include "quv/tlog/cosignature.h"
#include "quv/tlog/note.h"
#include "quv/tlog/proof_file.h"
#include "quv_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace tlog = quv::tlog;
using quv_service_test::Pki;
using quv_service_test::ServiceOptions;
using quv_service_test::ServiceProcess;

// Serves as the log's origin, its key name in the service's configuration and the name given to
// NoteSigner in Suite. All three must agree, since the key made from it is what the tests and the
// witnesses check the log's signature with.
constexpr char kOrigin[] = "signing.example.com/quv-log";

Pki& pki() {
    static Pki shared;  // made once per test program, removed at its exit
    return shared;
}

// The name becomes the file's stem in the Pki folder, so two callers giving the same name mean the
// same path, as with "log-key" below.
std::string ed25519Key(const std::string& name) {
    return log_test::ed25519KeyFile(pki().dir + "/" + name + ".pem");
}

using log_test::occurrences;
using log_test::sample;
using log_test::waitFor;

// A quv-log-witness on a free loopback port, with a state folder of its own.
struct WitnessProcess {
    // The full name, "witness.example/w1" for instance, since this is what a cosignature line
    // starts with.
    std::string name;
    tlog::VerifierKey key;
    std::string url;
    std::unique_ptr<quv_test::Process> process;

    // Reads the public key in this process from the same PEM file that the witness is given, so
    // cosignatures can be checked without asking the witness for its key. Throws if the key can't
    // be read or the witness doesn't come up.
    WitnessProcess(const std::string& witnessName, const std::string& logKey) : name(witnessName) {
        // Keeps what follows the last slash: "witness.example/w1" gives w1.pem, w1-state and
        // w1.port. Witnesses whose names end alike would share key, state and port file, so the
        // last parts must differ.
        const std::string stem = pki().dir + "/" + fs::path(witnessName).filename().string();
        const std::string keyFile = ed25519Key(fs::path(witnessName).filename().string());
        std::string why;
        const auto cosigner = tlog::Cosigner::fromPemFile(keyFile, witnessName, why);
        if (!cosigner) throw std::runtime_error(why);
        key = cosigner->verifierKey();
        fs::create_directories(stem + "-state");
        const std::string portFile = stem + ".port";
        quv_test::ProcessOptions options;
        // Ties the witness to the test program, so a crashed or killed run leaves no witness
        // behind.
        options.parentDeathSignal = SIGKILL;
        process = std::make_unique<quv_test::Process>(
            std::vector<std::string>{QUV_LOG_WITNESS, "--key", keyFile, "--name", witnessName,
                                     "--state", stem + "-state", "--log", logKey, "--listen",
                                     "127.0.0.1:0", "--port-file", portFile},
            options);
        // The wait also ends when the process dies, so a bad start fails at once and not at the
        // timeout. That is why running() is asked again afterwards: a true result alone doesn't
        // tell which of the two happened.
        if (!waitFor([&] { return fs::exists(portFile) || !process->running(); }) ||
            !process->running()) {
            throw std::runtime_error("the witness " + witnessName + " did not start");
        }
        // The witness was told to listen on port 0, so the port it really got is known from this
        // file alone. stoi stops at the first character that isn't a digit, such as a line end.
        url = "http://127.0.0.1:" + std::to_string(std::stoi(quv_service_test::readText(portFile)));
    }
};

// The names of the witnesses whose cosignature line in `note` is valid for
// its text.
std::vector<std::string> cosignedBy(const std::string& note,
                                    const std::vector<const WitnessProcess*>& witnesses) {
    // Filled in the order of `witnesses`, not in that of the note's lines, so callers can compare
    // the result with a fixed list.
    std::vector<std::string> names;
    const std::size_t blank = note.find("\n\n");
    if (blank == std::string::npos) return names;
    // The signed text includes its own last newline but not the blank line. For "a\nb\n\n" the
    // search finds 3, and the first 4 characters, "a\nb\n", are the text.
    const std::string text = note.substr(0, blank + 1);
    for (const WitnessProcess* w : witnesses) {
        // Starts at the blank line and not after it, because the pattern's own leading newline is
        // the second of those two. The space after the name keeps w1 from matching a line of w10.
        const std::size_t at = note.find("\n\u2014 " + w->name + " ", blank);
        if (at == std::string::npos) continue;
        // Skips the leading newline and keeps the closing one: with `at` 10 and the next newline
        // at 50, it takes 40 characters, 11 to 50. Without a closing newline the length is huge
        // and substr stops at the note's end.
        const std::string line = note.substr(at + 1, note.find('\n', at + 1) - at);
        std::uint64_t time = 0;
        std::string why;
        if (tlog::verifyCosignature(line, text, w->key, time, why)) names.push_back(w->name);
    }
    return names;
}

// Gives 0 for a note that doesn't parse, which includes the empty string that get() returns on
// failure, so 0 can't be told from an empty log.
std::uint64_t sizeOf(const std::string& note) {
    tlog::Checkpoint checkpoint;
    std::string why;
    return tlog::checkpointOfNote(note, checkpoint, why) ? checkpoint.size : 0;
}

// Signs items first to first + count - 1 and returns how many succeeded. Callers use ranges that
// don't overlap (0-4, 50-51, 100-105), so each item has its own data and id and the log's size
// grows by the count.
int signItems(const ServiceProcess& service, int first, int count) {
    const std::string clientConfig = pki().clientConfig("witnessed", service.port(), pki().caCert);
    int answered = 0;
    for (int item = first; item < first + count; ++item) {
        const std::string data = "witnessed item " + std::to_string(item);
        char hexId[32];
        // 16 and 8 hex digits make 24 characters, which fit the buffer with the closing zero. Item
        // 50 ends in 00000032.
        std::snprintf(hexId, sizeof hexId, "%016x%08x", 0x3170u, static_cast<unsigned>(item));
        if (log_test::signThroughClient(pki(), clientConfig, data, hexId)) {
            ++answered;
        }
    }
    return answered;
}

// One log, two witnesses and one service, shared by the tests that call suite(). State carries
// over: the log keeps growing, and a witness killed by one test stays dead for the next. The
// service is declared last, so it is destroyed before the witnesses it talks to.
struct Suite {
    std::string logKey;
    std::unique_ptr<WitnessProcess> first;
    std::unique_ptr<WitnessProcess> second;
    std::unique_ptr<ServiceProcess> service;

    // The order matters: a witness needs the log's public key on its command line, and the service
    // needs the witnesses' URLs, whose ports are known once they run. The log's directory is set
    // up before the service opens it.
    Suite() {
        const std::string keyFile = ed25519Key("log-key");
        std::string why;
        const auto signer = tlog::NoteSigner::fromPemFile(keyFile, kOrigin, why);
        if (!signer) throw std::runtime_error(why);
        logKey = tlog::formatVerifierKey(signer->verifierKey());
        first = std::make_unique<WitnessProcess>("witness.example/w1", logKey);
        second = std::make_unique<WitnessProcess>("witness.example/w2", logKey);
        const std::string directory = pki().dir + "/log-witnessed";
        quv_service_test::initTransparencyLog(directory, kOrigin, kOrigin, keyFile);
        ServiceOptions options;
        options.threads = 2;
        options.metrics = true;
        options.logListener = true;
        // The second URL ends in a slash and the first doesn't, so both spellings are tried
        // against live witnesses.
        const nlohmann::json witnesses = nlohmann::json::array(
            {{{"url", first->url}, {"key", tlog::formatWitnessKey(first->key)}},
             {{"url", second->url + "/"}, {"key", tlog::formatWitnessKey(second->key)}}});
        // Captures by copy, so the function stays usable if it is called after this constructor
        // has returned.
        options.editConfig = [=](nlohmann::json& config) {
            config["transparencyLog"] = {{"origin", kOrigin},
                                         {"keyName", kOrigin},
                                         {"keyFile", keyFile},
                                         {"directory", directory},
                                         {"witnesses", witnesses}};
        };
        service = std::make_unique<ServiceProcess>(pki(), options);
        if (!service->running() || service->logPort() <= 0) {
            throw std::runtime_error("the service did not start: " + service->errorOutput());
        }
    }

    // Fetches over the service's client port with clientA's certificate. A failed request and a
    // status other than 200 both give an empty string, so a waitFor condition just tries again.
    // The port is asked for at each call, which keeps this right after a restart.
    std::string get(const std::string& target) const {
        const std::string config = pki().clientConfig("log-get", service->port(), pki().caCert);
        int status = 0;
        std::string body;
        if (quv_client::fetchText(config.c_str(), "NOTSET", pki().clientA.c_str(), target, status,
                                  body) != 0 ||
            status != 200) {
            return "";
        }
        return body;
    }
    // Reads the log listener's own port over plain HTTP without a client certificate. Failure
    // gives an empty string here too, which then differs from the expected note.
    std::string listenerCheckpoint() const {
        httplib::Client client("127.0.0.1", service->logPort());
        client.set_connection_timeout(std::chrono::seconds(5));
        client.set_read_timeout(std::chrono::seconds(10));
        const httplib::Result res = client.Get("/checkpoint");
        return res && res->status == 200 ? res->body : "";
    }
};

// Built at first use. The constructor calls pki(), so the Pki is complete first and destroyed
// last: its folder outlives the processes that use it. If the constructor throws, the next call
// tries again.
Suite& suite() {
    static Suite shared;
    return shared;
}

// Must be the first test to sign with the shared suite, because it expects exactly 5 entries.
TEST(LogWitnesses, ReadersGetTheCheckpointWithBothWitnessesCosignatures) {
    Suite& s = suite();
    ASSERT_EQ(signItems(*s.service, 0, 5), 5);
    const std::vector<const WitnessProcess*> both = {s.first.get(), s.second.get()};
    const std::vector<std::string> names = {s.first->name, s.second->name};
    std::string note;
    ASSERT_TRUE(waitFor([&] {
        note = s.get("/v1/log/checkpoint");
        // Both conditions are needed: a checkpoint may be read before all five items are in it, or
        // before the cosignatures have arrived. `note` keeps the last one read, and the other
        // readers are compared with it.
        return sizeOf(note) == 5 && cosignedBy(note, both) == names;
    })) << note << s.service->errorOutput();

    // The log's own signature still opens it; the cosignatures are lines of
    // other keys.
    tlog::VerifierKey logKey;
    std::string why;
    ASSERT_TRUE(tlog::parseVerifierKey(s.logKey, logKey, why)) << why;
    std::string text;
    EXPECT_TRUE(tlog::verifyNote(note, logKey, text, why)) << why;

    struct Reader {
        const char* what;
        std::function<std::string()> read;
    };
    const std::vector<Reader> readers = {
        {"the log listener's /checkpoint", [&] { return s.listenerCheckpoint(); }},
        {"a proof file's checkpoint",
         [&] {
             tlog::ProofFile proof;
             std::string error;
             // Entry 3 is one of the five, numbered 0 to 4. If the proof doesn't parse, the error
             // text is returned in place of the checkpoint, so the failed comparison shows the
             // reason.
             const std::string body = s.get("/v1/log/proof?index=3");
             return tlog::parseProof(body, proof, error) ? proof.checkpoint : error;
         }},
    };
    for (const Reader& reader : readers) {
        SCOPED_TRACE(reader.what);
        const std::string got = reader.read();
        // Equal byte for byte, cosignatures included. This holds because nothing is signed after
        // `note` was read.
        EXPECT_EQ(got, note);
        EXPECT_EQ(cosignedBy(got, both), names);
    }
    const std::string metrics = quv_service_test::metricsText(s.service->metricsPort());
    EXPECT_EQ(sample(metrics, "quv_tlog_cosigned_entries"), 5) << metrics;
    EXPECT_EQ(sample(metrics, "quv_tlog_witness_failures_total"), 0) << metrics;
}

// A restarted service knows no witness's size: each answers the first
// checkpoint with 409 and the size it cosigned, and the service sends it
// again with a proof from there. Both witnesses cosign again.
TEST(LogWitnesses, ARestartedServiceCatchesUpWithItsWitnesses) {
    Suite& s = suite();
    const std::vector<const WitnessProcess*> both = {s.first.get(), s.second.get()};
    const std::vector<std::string> names = {s.first->name, s.second->name};
    // Measured and not assumed, but the log must already have entries: the catch-up needs
    // witnesses that have cosigned something. After the test above this is 5, and the two items
    // below make it 7.
    std::uint64_t size = sizeOf(s.get("/v1/log/checkpoint"));
    ASSERT_GT(size, 0u);
    ASSERT_TRUE(s.service->restart()) << s.service->errorOutput();
    ASSERT_EQ(signItems(*s.service, 50, 2), 2);
    size += 2;
    std::string note;
    EXPECT_TRUE(waitFor([&] {
        note = s.get("/v1/log/checkpoint");
        return sizeOf(note) == size && cosignedBy(note, both) == names;
    })) << note << s.service->errorOutput();
    const std::string metrics = quv_service_test::metricsText(s.service->metricsPort());
    // The 409 that starts the catch-up is part of normal work and must not count as a failure.
    EXPECT_EQ(sample(metrics, "quv_tlog_witness_failures_total"), 0) << metrics;
}

// Leaves the second witness dead for the rest of the program, so tests that need both must be
// placed above this one.
TEST(LogWitnesses, AStoppedWitnessStopsNothingAndIsSaidOnce) {
    Suite& s = suite();
    s.second->process->kill();
    const std::vector<const WitnessProcess*> both = {s.first.get(), s.second.get()};
    std::uint64_t size = sizeOf(s.get("/v1/log/checkpoint"));
    // The second round shows that failures go on being counted while the message isn't repeated.
    // The rounds sign items 100-102 and 103-105.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(signItems(*s.service, 100 + 3 * round, 3), 3);
        size += 3;
        std::string note;
        EXPECT_TRUE(waitFor([&] {
            note = s.get("/v1/log/checkpoint");
            // Looks for both witnesses but expects one name, so a valid line from the stopped
            // witness would fail this too.
            return sizeOf(note) == size &&
                   cosignedBy(note, both) == std::vector<std::string>{s.first->name};
        })) << note;
        EXPECT_EQ(s.listenerCheckpoint(), note);
        std::string metrics;
        // Waits separately, since the first witness's cosignature can be visible before the
        // failure of the other is counted. At least, not exactly, round + 1: three items may go
        // out in more than one checkpoint, each failing at the stopped witness.
        EXPECT_TRUE(waitFor([&] {
            metrics = quv_service_test::metricsText(s.service->metricsPort());
            return sample(metrics, "quv_tlog_witness_failures_total") >= round + 1;
        })) << metrics;
        // One witness's cosignature is enough for an entry to count as cosigned.
        EXPECT_EQ(sample(metrics, "quv_tlog_cosigned_entries"), static_cast<double>(size));
        EXPECT_EQ(sample(metrics, "quv_tlog_healthy"), 1);
    }
    // Counted after both rounds, so a message said again in the second would make it 2.
    EXPECT_EQ(occurrences(s.service->errorOutput(), "the witness " + s.second->name + " at "), 1u)
        << s.service->errorOutput();
}

// Runs the service program with --check-config and doesn't touch the shared suite. No witness is
// started here, so the valid case with a URL passes on the form of its entry.
TEST(LogWitnesses, CheckConfigReadsTheWitnessesList) {
    const std::string keyFile = ed25519Key("log-key");
    const std::string logDir = pki().dir + "/log-checked";
    quv_service_test::initTransparencyLog(logDir, kOrigin, kOrigin, keyFile);
    std::string why;
    const auto cosigner =
        tlog::Cosigner::fromPemFile(ed25519Key("checked-witness"), "witness.example/c", why);
    ASSERT_TRUE(cosigner) << why;
    const std::string key = tlog::formatWitnessKey(cosigner->verifierKey());
    // Builds an entry with the two known members; the case with an extra member is written out by
    // hand.
    const auto one = [](const std::string& url, const std::string& witnessKey) {
        return nlohmann::json{{"url", url}, {"key", witnessKey}};
    };
    struct Case {
        const char* name;
        nlohmann::json witnesses;
        int exit;
        const char* said;
    };
    // Refused cases name the entry by its index. 65536 is one above the largest port. The repeated
    // witness has two different URLs, so it is the key that makes it the same, and the second
    // entry, index 1, is blamed.
    const std::vector<Case> cases = {
        {"none", nlohmann::json::array(), 0, "valid"},
        {"one with a path", nlohmann::json::array({one("http://127.0.0.1:9/w", key)}), 0, "valid"},
        {"not a list", one("http://127.0.0.1:9", key), 1, "transparencyLog.witnesses: must be a list"},
        {"https", nlohmann::json::array({one("https://127.0.0.1:9", key)}), 1,
         "witnesses[0].url: must be http://HOST:PORT"},
        {"no port", nlohmann::json::array({one("http://127.0.0.1", key)}), 1, "witnesses[0].url"},
        {"a port too large", nlohmann::json::array({one("http://127.0.0.1:65536", key)}), 1,
         "witnesses[0].url"},
        {"a log key, not a witness key",
         nlohmann::json::array({one("http://127.0.0.1:9", "witness.example/c+00000000+AAAA")}), 1,
         "witnesses[0].key"},
        {"the same witness twice",
         nlohmann::json::array({one("http://127.0.0.1:9", key), one("http://127.0.0.1:10", key)}),
         1, "witnesses[1].key: names the same witness"},
        {"an unknown entry",
         nlohmann::json::array({{{"url", "http://127.0.0.1:9"}, {"key", key}, {"tls", true}}}), 1,
         "tls"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const nlohmann::json config = log_test::checkableConfig(
            pki(), {{"origin", kOrigin},
                    {"keyName", kOrigin},
                    {"keyFile", keyFile},
                    {"directory", logDir},
                    {"witnesses", c.witnesses}});
        // Each case overwrites the same file, which works because runProgram has given its result
        // before the next case is written.
        const std::string file = pki().dir + "/checked.json";
        quv_test::writeFile(file, config.dump());
        const quv_test::ToolRun check =
            quv_test::runProgram(QUV_SIGNING_SERVICE_PATH, {"--check-config", file});
        EXPECT_EQ(check.exit, c.exit) << check.out << check.err;
        // Searches both streams together, so the test doesn't depend on which one carries the
        // message.
        EXPECT_NE((check.out + check.err).find(c.said), std::string::npos)
            << check.out << check.err;
    }
}

}  // namespace
