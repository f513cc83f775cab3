// The transparency log end to end: signatures through the reference service,
// their proofs fetched and checked offline by quv-sign and by the independent
// Python verifier, a monitor that catches a rewritten log, and a service killed
// under load whose every answered signature is in the log after its restart.
#include "service_environment.h"
#include "service_fixture.h"
#include "test_keys.h"
#include "tool_run.h"

#include "fetch_text.h"
#include "quv_client.h"
#include "quv/hex.h"
#include "quv/tlog/note.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using quv_service_test::Pki;
using quv_service_test::ServiceProcess;
using quv_test::ToolRun;

// Serves as both the log's origin and its key name. log-init, the service's configuration, the
// Python verifier and the second signer below must all get the same value, or their checkpoints
// and keys would not match.
constexpr char kOrigin[] = "signing.example.com/quv-log";

// Both are null during static initialisation and are handed to the ServiceEnvironment below;
// nothing else here sets them. Use them only from code that runs once the tests have started.
Pki* pki = nullptr;
ServiceProcess* service = nullptr;

// Makes an Ed25519 key the first time a name is asked for and returns the same file afterwards.
// Logs that share a key name therefore share a verifier key, which the monitor test depends on.
std::string logKeyFile(const Pki& p, const std::string& name) {
    const std::string path = p.dir + "/" + name + ".pem";
    if (!std::filesystem::exists(path)) {
        const ToolRun made =
            quv_test::runProgram("openssl", {"genpkey", "-algorithm", "ed25519", "-out", path});
        // An exception, because the ASSERT macros need a function returning void and a path to a
        // missing key would only fail later and less clearly.
        if (made.exit != 0) throw std::runtime_error("openssl genpkey: " + made.err);
    }
    return path;
}

// A service whose transparency log lives in DIR (under the Pki's folder).
std::unique_ptr<ServiceProcess> serviceWithLog(const Pki& p, const std::string& dir,
                                               const std::string& key = "log-key") {
    quv_service_test::ServiceOptions options;
    options.threads = 8;
    const std::string keyFile = logKeyFile(p, key);
    const std::string directory = p.dir + "/" + dir;
    // Made once, as an operator makes it.
    if (!std::filesystem::exists(directory + "/identity")) {
        // The identity file marks a directory as initialised, so a second call with the same DIR
        // goes on with the existing log and skips log-init.
        const ToolRun made = quv_test::runProgram(
            QUV_SIGNING_SERVICE_PATH, {"log-init", directory, "--origin", kOrigin, "--key-name",
                                       kOrigin, "--key-file", keyFile});
        if (made.exit != 0) throw std::runtime_error("log-init: " + made.err);
    }
    // The strings are captured by copy because the callback is stored in the options and may be
    // called after this function's locals are gone.
    options.editConfig = [keyFile, directory](nlohmann::json& config) {
        config["transparencyLog"] = {
            {"origin", kOrigin}, {"keyName", kOrigin}, {"keyFile", keyFile}, {"directory", directory}};
    };
    return std::make_unique<ServiceProcess>(p, options);
}

// Registered during static initialisation; the callback gets its Pki as an argument and does not
// read the global. The log-main log is shared by the tests that use the global service, so its
// size and indexes depend on which tests ran before. A test that needs exact indexes starts a log
// of its own.
testing::Environment* const environment = testing::AddGlobalTestEnvironment(
    new quv_service_test::ServiceEnvironment(pki, service, [](const Pki& p) {
        return serviceWithLog(p, "log-main");
    }));

ToolRun runTool(const std::vector<std::string>& args) {
    return quv_test::runProgram(QUV_SIGN_TOOL, args);
}

// Takes the head by value and appends to that copy. The subcommand and its operands stay in front,
// with the shared options after them.
std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The port comes from the service passed in, so the same helper reaches the shared service and the
// ones a test starts for itself. The certificates are those of the global Pki in either case.
std::vector<std::string> clientOptions(const ServiceProcess& s) {
    return {"--client-config", pki->clientConfig("log-tool", s.port(), pki->caCert),
            "--client-cert", pki->clientA};
}

// Used by the commands that create a signature. Log queries need no hex id and build on
// clientOptions directly.
std::vector<std::string> signingOptions(const ServiceProcess& s) {
    return with({"--service-hexid", "0123456789abcdef01234567", "--spid",
                 std::to_string(quv_service_test::kSpid), "--keyid",
                 std::to_string(quv_service_test::kKeyA)},
                clientOptions(s));
}

// What --check-config prints as the log's verifier key.
std::string verifierKey(const ServiceProcess& s) {
    // Asks the service program itself, run on this service's own configuration file, so the tests
    // need not work out the key's format. The result is empty when the check fails or prints no
    // such label.
    const ToolRun check = quv_test::runProgram(QUV_SIGNING_SERVICE_PATH, {"--check-config", s.configFile()});
    const std::string label = "transparency log verifier key: ";
    const std::size_t at = check.out.find(label);
    if (check.exit != 0 || at == std::string::npos) return "";
    const std::size_t start = at + label.size();
    // The value runs from the end of the label to the end of its line. Without a newline the count
    // becomes huge and substr stops at the end of the text.
    return check.out.substr(start, check.out.find('\n', start) - start);
}

std::string sha256Hex(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    // Only the length that EVP_Digest reported is encoded, not the whole buffer: 32 bytes for
    // SHA-256, so 64 hex digits.
    return quv::hex::encode(digest, length);
}

std::vector<std::uint8_t> readBytes(const std::string& path) {
    const std::string text = quv_service_test::readText(path);
    // The conversion from char keeps the byte's bits even where char is signed: -1 becomes 255.
    return {text.begin(), text.end()};
}

// Signs `text` through the service; the data file's path.
std::string signData(const ServiceProcess& s, const std::string& name, const std::string& text) {
    // The name is also the file name, so reusing one overwrites the data and its .sig file. Tests
    // whose files must last pick distinct names.
    const std::string data = pki->dir + "/" + name;
    quv_test::writeFile(data, text);
    const ToolRun run = runTool(with({"sign", data, "-o", data + ".sig"}, signingOptions(s)));
    // Not fatal, since a function with a return value cannot use ASSERT; the caller still gets the
    // path and its later checks fail too.
    EXPECT_EQ(run.exit, 0) << run.err;
    return data;
}

// Builds a signed image from a 128-byte prefix and a 200-byte payload. The fill byte is all that
// differs between two images made here, and it is enough to give them different signed digests and
// so different log entries.
std::string makeImage(const std::string& name, std::uint8_t fill) {
    const std::string payload = pki->dir + "/" + name + ".payload";
    const std::string prefix = pki->dir + "/" + name + ".prefix";
    const std::string image = pki->dir + "/" + name + ".img";
    quv_test::writeFile(payload, std::vector<std::uint8_t>(200, fill));
    quv_test::writeFile(prefix, std::vector<std::uint8_t>(128, 1));
    const ToolRun run = runTool(with({"header", "--prefix", prefix, "--payload", payload, "-o", image},
                                     signingOptions(*service)));
    EXPECT_EQ(run.exit, 0) << run.err;
    return image;
}

// Looks the entry up by the image together with SPID and KeyID, which must be the pair makeImage
// signed with. The proof is written beside the image, so proofs of different images do not
// overwrite each other.
std::string fetchProof(const std::string& image) {
    const std::string proof = image + ".tlog-proof";
    const ToolRun run = runTool(with({"log-proof", "--image", image, "--spid",
                                      std::to_string(quv_service_test::kSpid), "--keyid",
                                      std::to_string(quv_service_test::kKeyA), "-o", proof},
                                     clientOptions(*service)));
    EXPECT_EQ(run.exit, 0) << run.err;
    return proof;
}

// A final newline adds no empty line: "a\nb\n" gives two lines and an empty text gives none. Empty
// lines in the middle are kept, which matters when a proof is taken apart and joined again.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The inverse of linesOf for text that ends in a newline; every line gets one back.
std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

TEST(TransparencyLog, ProofOfAnImageVerifiesOfflineAndAnythingElseIsRefused) {
    const std::string vkey = verifierKey(*service);
    ASSERT_FALSE(vkey.empty());
    const std::string image = makeImage("proven", 0x5a);
    const std::string proof = fetchProof(image);

    const ToolRun ok = runTool({"verify", image, "--pubkey", pki->signingPublicA, "--log-proof", proof,
                                "--log-key", vkey, "--json"});
    ASSERT_EQ(ok.exit, 0) << ok.out << ok.err;
    const nlohmann::json doc = nlohmann::json::parse(ok.out);
    const std::uint64_t index = doc.at("proven").at("index");
    // Indexes count from zero, so a checkpoint of size 5 covers indexes 0 to 4 and the index must
    // be strictly below the size.
    EXPECT_LT(index, doc.at("proven").at("checkpoint").at("size").get<std::uint64_t>());

    // The independent verifier: the same proof, the digest of the image's signed bytes.
    const std::vector<std::uint8_t> bytes = readBytes(image);
    // The signature covers the prefix and the payload but not what lies between them. Bytes 0 to
    // 127 are taken, the 516 bytes from 128 to 643 are skipped, and the rest from 644 on is
    // appended, giving 128 + 200 = 328 bytes here.
    std::vector<std::uint8_t> signedBytes(bytes.begin(), bytes.begin() + 128);
    signedBytes.insert(signedBytes.end(), bytes.begin() + 644, bytes.end());
    const ToolRun python = quv_test::runProgram(
        "python3", {QUV_TLOG_VERIFIER, "--proof", proof, vkey, kOrigin, sha256Hex(signedBytes)});
    EXPECT_EQ(python.exit, 0) << python.out << python.err;
    // The exact output is compared, so both verifiers must agree on the index as well as on the
    // validity.
    EXPECT_EQ(python.out, "index " + std::to_string(index) + "\n");

    // What must not verify: another image's proof, a changed entry or path,
    // another key, another origin.
    const std::string otherImage = makeImage("other", 0x33);
    const std::string otherProof = fetchProof(otherImage);
    std::vector<std::string> lines = linesOf(quv_service_test::readText(proof));
    // Fatal, because the lines at indexes 1 and 3 are replaced below.
    ASSERT_GE(lines.size(), 4u);
    std::vector<std::string> changedEntry = lines;
    // The line is taken from another genuine proof, so it is well formed and only belongs to the
    // wrong image.
    changedEntry[1] = linesOf(quv_service_test::readText(otherProof))[1];
    std::vector<std::string> changedPath = lines;
    // 43 characters and one padding sign are valid base64 for 32 bytes, the length of a SHA-256
    // hash. The line thus has the shape of a hash but not the right value.
    changedPath[3] = std::string(43, 'A') + "=";
    quv_test::writeFile(pki->dir + "/changed-entry.tlog-proof", joinLines(changedEntry));
    quv_test::writeFile(pki->dir + "/changed-path.tlog-proof", joinLines(changedPath));
    std::string why;
    // The second key is made under the same name as the first, so the key material is what differs
    // in that case.
    auto other = quv::tlog::NoteSigner::fromPemFile(logKeyFile(*pki, "other-log-key"), kOrigin, why);
    ASSERT_TRUE(other) << why;
    const std::string otherKey = quv::tlog::formatVerifierKey(other->verifierKey());
    struct Case {
        const char* name;
        std::string proof;
        std::string key;
        std::vector<std::string> extra;
    };
    // The image and its signature stay valid in all of these; each case changes one thing about
    // the log proof or what it is checked against.
    const std::vector<Case> cases = {
        {"another image's proof", otherProof, vkey, {}},
        {"a changed entry", pki->dir + "/changed-entry.tlog-proof", vkey, {}},
        {"a changed path", pki->dir + "/changed-path.tlog-proof", vkey, {}},
        {"another log key", proof, otherKey, {}},
        {"another origin", proof, vkey, {"--log-origin", "other.example/log"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = runTool(with({"verify", image, "--pubkey", pki->signingPublicA,
                                          "--log-proof", c.proof, "--log-key", c.key},
                                         c.extra));
        EXPECT_EQ(run.exit, 1) << run.out << run.err;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The prefix shows that the log proof was refused and not the image's signature.
        EXPECT_EQ(run.out.rfind("FAIL: log proof: ", 0), 0u) << run.out;
        EXPECT_EQ(linesOf(run.out).size(), 1u) << run.out;
    }
}

TEST(TransparencyLog, EndpointsRefuseBadParametersAndSizesBeyondTheTree) {
    // An entry that a checkpoint covers (log-proof waits for one).
    const std::string data = signData(*service, "endpoint-data", "endpoint");
    const ToolRun covered = runTool(with({"log-proof", "--data", data, "--spid",
                                          std::to_string(quv_service_test::kSpid), "--keyid",
                                          std::to_string(quv_service_test::kKeyA), "-o",
                                          data + ".tlog-proof"},
                                         clientOptions(*service)));
    ASSERT_EQ(covered.exit, 0) << covered.err;
    const std::string config = pki->clientConfig("log-get", service->port(), pki->caCert);
    // A refusal by the service still counts as a completed exchange: fetchText must return 0 for a
    // 400 or 404 too, and the HTTP status arrives separately. The status is cleared first so that
    // an earlier value cannot pass for this one.
    const auto get = [&](const std::string& credentials, const std::string& target, int& status) {
        std::string body;
        status = 0;
        EXPECT_EQ(quv_client::fetchText(config.c_str(), "NOTSET", credentials.c_str(), target,
                                        status, body),
                  0u)
            << target;
        return body;
    };
    struct Case {
        const char* target;
        int status;
    };
    // 400 is for requests that are wrong whatever the log holds, 404 for well-formed ones that
    // point beyond it. Thus old=2&new=1 is a 400 for its order, while new=99999999 is a 404. The
    // 200 rows need at least one covered entry, which the signature and log-proof above provide
    // even when this test runs alone.
    const std::vector<Case> cases = {
        {"/v1/log/checkpoint", 200},
        {"/v1/log/entries?start=0&count=1", 200},
        {"/v1/log/proof?index=0", 200},
        {"/v1/log/consistency?old=0&new=1", 200},
        {"/v1/log/checkpoint?x=1", 400},
        {"/v1/log/entries?start=0&count=0", 400},
        {"/v1/log/entries?start=0&count=1001", 400},
        {"/v1/log/entries?start=x&count=1", 400},
        {"/v1/log/entries?start=0&count=1&start=0", 400},
        {"/v1/log/entries?start=0", 400},
        {"/v1/log/proof?index=01", 400},
        {"/v1/log/proof?index=0&spid=7", 400},
        {"/v1/log/proof?sha256=12&spid=7&keyId=3", 400},
        {"/v1/log/proof?bogus=1", 400},
        {"/v1/log/consistency?old=2&new=1", 400},
        {"/v1/log/entries?start=99999999&count=1", 404},
        {"/v1/log/proof?index=99999999", 404},
        {"/v1/log/consistency?old=0&new=99999999", 404},
        {"/v1/log/proof?sha256=0000000000000000000000000000000000000000000000000000000000000000&spid=7&keyId=3", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        int status = 0;
        const std::string body = get(pki->clientA, c.target, status);
        EXPECT_EQ(status, c.status) << body;
        if (c.status != 200) {
            EXPECT_FALSE(body.empty());
        }
        if (c.status == 400) {
            EXPECT_EQ(linesOf(body).size(), 1u) << body;  // the reason
        }
    }
    // Any client with a valid certificate may read the log, one not listed too.
    int status = 0;
    const std::string note = get(pki->clientB, "/v1/log/checkpoint", status);
    EXPECT_EQ(status, 200);
    // The newline is part of the comparison, so a longer origin that merely begins with this one
    // does not match.
    EXPECT_EQ(note.rfind(std::string(kOrigin) + "\n", 0), 0u) << note;
}

TEST(TransparencyLog, SignRequestWhoseHexIdNoEntryCanNameIsRefused) {
    // The library sends only 24 or 44 digits; the Client layer takes 1..128.
    const std::string config = pki->clientConfig("odd-hexid", service->port(), pki->caCert);
    const std::int32_t spid = quv_service_test::kSpid;
    const std::int32_t keyId = quv_service_test::kKeyA;
    const std::uint8_t data[] = {1, 2, 3};
    const std::uint32_t length = sizeof data;
    struct Case {
        const char* hexId;
        std::uint32_t status;
    };
    // 26 and 3 digits both lie within what the Client layer takes, so the refusal comes back as a
    // service status. The last case differs only in its 24-digit id and succeeds, which shows that
    // the other arguments are good.
    for (const Case& c : {Case{"0123456789abcdef0123456789", 0x00010002u}, Case{"abc", 0x00010002u},
                          Case{"0123456789abcdef01234567", 0u}}) {
        SCOPED_TRACE(c.hexId);
        std::uint8_t signature[256];
        // The call gets the address of this size, so it is set to the full 256 bytes again on each
        // pass.
        std::uint32_t size = sizeof signature;
        std::uint32_t status = 0;
        const std::int32_t result = sign_binary(c.hexId, &spid, &keyId, data, &length, signature, &size,
                                                nullptr, nullptr, config.c_str(), "NOTSET",
                                                pki->clientA.c_str(), &status);
        // Compares two booleans: the call must report failure exactly when a nonzero status is
        // expected.
        EXPECT_EQ(result != 0, c.status != 0);
        EXPECT_EQ(status, c.status);
    }
}

TEST(TransparencyLog, MonitorFollowsTheLogAndCatchesARewrittenHistory) {
    // A log of its own, so that its sizes are this test's.
    auto watched = serviceWithLog(*pki, "log-watched");
    ASSERT_TRUE(watched->running());
    const std::string vkey = verifierKey(*watched);
    const std::string state = pki->dir + "/monitor-state";
    // The verifier key is fixed to the watched log's. The forged logs below use the same key file
    // and name, so their checkpoints carry valid signatures and only the history can give them
    // away.
    const auto monitor = [&](const ServiceProcess& s, const std::string& dir) {
        return runTool(with({"log-monitor", "--state", dir, "--log-key", vkey, "--entries"},
                            clientOptions(s)));
    };
    std::vector<std::string> data;
    for (int i = 0; i < 3; ++i) data.push_back(signData(*watched, "watched-" + std::to_string(i), "w" + std::to_string(i)));
    // A checkpoint covers them within a second or so; the monitor waits for none.
    ToolRun first;
    // At most 300 pauses of 100 ms, about 30 seconds. An early checkpoint may cover only one or
    // two entries, and the monitor would then remember it and print only the later ones. Removing
    // the state makes each try start from nothing, so one run has to print all three. A failing
    // exit ends the loop at once, leaving its message for the assertion.
    for (int tries = 0; tries < 300; ++tries) {
        first = monitor(*watched, state);
        if (first.exit != 0 || linesOf(first.out).size() == 3) break;
        std::filesystem::remove_all(state);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(first.exit, 0) << first.err;
    ASSERT_EQ(linesOf(first.out).size(), 3u) << first.out;
    const std::string kept = quv_service_test::readText(state + "/checkpoint");

    // More entries: the next run prints just those and keeps the new checkpoint.
    const std::string fourth = signData(*watched, "watched-3", "w3");
    ToolRun next;
    // Here the state must survive between tries: a run that finds nothing new prints nothing, and
    // the first one with output must show the added entry alone.
    for (int tries = 0; tries < 300; ++tries) {
        next = monitor(*watched, state);
        if (next.exit != 0 || !next.out.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(next.exit, 0) << next.err;
    ASSERT_EQ(linesOf(next.out).size(), 1u) << next.out;
    const nlohmann::json entry = nlohmann::json::parse(linesOf(next.out)[0]);
    EXPECT_EQ(entry.at("index"), 3);
    EXPECT_EQ(entry.at("dataSha256"), sha256Hex(readBytes(fourth)));
    const std::string keptFour = quv_service_test::readText(state + "/checkpoint");
    EXPECT_NE(keptFour, kept);

    // Logs under the same key whose history is not the kept one: an entry
    // changed (the same size, other entries), the tail cut and regrown, a
    // smaller tree. Each is refused, and the kept checkpoint stays.
    struct Case {
        const char* name;
        // The size of the forged log, which also names its directory and the copy of the state.
        // Two cases with the same size would share both.
        int entries;
        const char* reason;
    };
    // The kept checkpoint has 4 entries, so the sizes cover an equal, a larger and a smaller tree.
    const std::vector<Case> cases = {
        {"an entry changed", 4, "its history was rewritten or forked"},
        {"the tail cut and regrown", 6, "its history was rewritten or forked"},
        {"a smaller tree", 2, "shrank from 4 to 2"},
    };
    watched->terminate();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto forged = serviceWithLog(*pki, std::string("log-forged-") + std::to_string(c.entries));
        ASSERT_TRUE(forged->running());
        for (int i = 0; i < c.entries; ++i) {
            // The texts begin with f where the watched log's begin with w, so the forged logs
            // differ from the first entry on.
            signData(*forged, "forged-" + std::to_string(i), "f" + std::to_string(i));
        }
        const std::string copy = pki->dir + "/monitor-copy-" + std::to_string(c.entries);
        // Each case gets a fresh copy, so whatever one run does to its state cannot affect the
        // next case.
        std::filesystem::copy(state, copy, std::filesystem::copy_options::recursive);
        ToolRun run;
        // Wait until the message names the full size, as earlier checkpoints cover fewer entries.
        // With 6 entries, one over the first 2 would be refused as a shrunken tree and not for its
        // history. Repeating is possible because a refused run must leave the kept checkpoint as
        // it was.
        for (int tries = 0; tries < 300; ++tries) {
            run = monitor(*forged, copy);
            if (run.err.find("of " + std::to_string(c.entries) + " entries") != std::string::npos ||
                run.err.find("to " + std::to_string(c.entries)) != std::string::npos) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(run.exit, 1) << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        EXPECT_EQ(quv_service_test::readText(copy + "/checkpoint"), keptFour);
    }
}

TEST(TransparencyLog, EveryAnsweredSignatureIsLoggedAfterASigkillUnderLoad) {
    auto crashing = serviceWithLog(*pki, "log-crash");
    ASSERT_TRUE(crashing->running());
    std::mutex mutex;
    std::vector<std::string> answered;
    std::atomic<bool> stop{false};
    std::vector<std::thread> signers;
    for (int t = 0; t < 4; ++t) {
        signers.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i) {
                // Thread and counter make both the file name and the text unique, such as "load 2
                // 5", so each answered signature has an entry of its own to look for.
                const std::string data = pki->dir + "/load-" + std::to_string(t) + "-" + std::to_string(i);
                quv_test::writeFile(data, "load " + std::to_string(t) + " " + std::to_string(i));
                const ToolRun run = runTool(with({"sign", data, "-o", data + ".sig"}, signingOptions(*crashing)));
                if (run.exit != 0) break;  // the service is gone
                const std::lock_guard<std::mutex> lock(mutex);
                // Recorded only after the tool has exited with 0. A request cut off by the kill
                // may or may not be in the log, and the test claims nothing about it.
                answered.push_back(data);
            }
        });
    }
    // The inner block releases the lock before the sleep; holding it would keep the signers from
    // recording their answers.
    while (true) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (answered.size() >= 24) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The kill comes before the stop flag so that it lands while the signers are still sending
    // requests.
    crashing->kill();
    stop = true;
    // Joined before the restart and the loop below, which read the service object and the answered
    // list without a lock.
    for (std::thread& t : signers) t.join();

    // The restarted service goes on with the same log directory, so the proofs below come from
    // what was on disk when it was killed.
    ASSERT_TRUE(crashing->restart());
    for (const std::string& data : answered) {
        const ToolRun run = runTool(with({"log-proof", "--data", data, "--spid",
                                          std::to_string(quv_service_test::kSpid), "--keyid",
                                          std::to_string(quv_service_test::kKeyA), "-o",
                                          data + ".tlog-proof"},
                                         clientOptions(*crashing)));
        EXPECT_EQ(run.exit, 0) << data << ": " << run.err;
    }
    const std::string vkey = verifierKey(*crashing);
    // Stopped first, so that log-verify reads a directory no service is writing to. It checks the
    // stored log as a whole, where the loop above looked up single entries.
    crashing->terminate();
    const ToolRun verified = quv_test::runProgram(
        QUV_SIGNING_SERVICE_PATH, {"log-verify", pki->dir + "/log-crash", "--log-key", vkey});
    EXPECT_EQ(verified.exit, 0) << verified.out << verified.err;
}

}  // namespace
