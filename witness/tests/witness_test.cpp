// quv-log-witness over HTTP: checkpoints of logs made here, submitted in a
// sequence whose every step names what it checks: the first checkpoint and
// its extensions are cosigned (the line verifies against the key the witness
// printed), a wrong old size is a conflict that reports the cosigned size,
// bad proofs, forks and trees that do not extend are refused and never
// cosigned, and so are unknown logs and notes the log did not sign. The
// cosigned sizes survive a restart; state that is not the witness's own
// keeps it from starting.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "process.h"
#include "tlog_test_support.h"
#include "quv/ossl.h"
#include "quv/tlog/checkpoint.h"
#include "quv/tlog/cosignature.h"
#include "quv/tlog/merkle.h"
#include "quv/tlog/note.h"

namespace {

namespace fs = std::filesystem;
using quv::tlog::Hash;
using quv::tlog::MemoryTree;
using quv::tlog::NoteSigner;

const std::string kWitnessName = "witness.example/w1";
const std::string kOrigin = "signing.example/log";
// The UTF-8 em dash that opens each signature line of a note; a response body without it carries
// no cosignature.
const std::string kDash = "\xE2\x80\x94";

using tlog_test::newEd25519Pem;

// Makes a fresh key on each call, so two signers with the same name have different keys. The check
// here does not stop the test and null may be returned, so callers assert the result.
std::unique_ptr<NoteSigner> newLogSigner(const std::string& name) {
    std::string error;
    auto signer = NoteSigner::fromPem(newEd25519Pem(), name, error);
    EXPECT_TRUE(signer) << error;
    return signer;
}

// Gives an empty string when the file cannot be opened.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Leaf i hashes the prefix followed by i, so trees with the same prefix agree on their common
// leaves and the larger extends the smaller. Another prefix gives a tree that shares no leaf data,
// which serves as a fork.
MemoryTree treeOf(const std::string& prefix, std::uint64_t size) {
    MemoryTree tree;
    for (std::uint64_t i = 0; i < size; ++i) tree.append(quv::tlog::leafHash(prefix + std::to_string(i)));
    return tree;
}

// The signed checkpoint of the first `size` leaves of `tree`.
std::string checkpointNote(const MemoryTree& tree, std::uint64_t size, const NoteSigner& signer,
                           const std::string& origin = kOrigin) {
    quv::tlog::Checkpoint checkpoint;
    checkpoint.origin = origin;
    checkpoint.size = size;
    std::string note, error;
    // The root covers just the first `size` leaves, so one tree of 8 can supply the checkpoints of
    // sizes 3, 5 and 8.
    EXPECT_TRUE(quv::tlog::rootHash(tree, size, checkpoint.root));
    EXPECT_TRUE(quv::tlog::signCheckpoint(checkpoint, signer, note, error)) << error;
    return note;
}

// Each hash line ends in its own newline, so the extra one forms the blank line. Without hashes
// the body starts "old 0\n\n", followed by the note.
std::string requestBody(std::uint64_t oldSize, const std::vector<Hash>& proof,
                        const std::string& note) {
    return "old " + std::to_string(oldSize) + "\n" + quv::tlog::formatHashLines(proof) + "\n" +
           note;
}

// The note's text: what a cosignature signs.
std::string noteText(const std::string& note) {
    // The last blank line separates the text from the signatures. Adding 1 keeps the newline that
    // ends the text, which is part of what is signed: "a\n\nsig" gives "a\n".
    return note.substr(0, note.rfind("\n\n") + 1);
}

// A scratch folder, removed afterwards.
class ScratchDir {
public:
    ScratchDir() {
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a mutable string.
        std::string pattern = (fs::temp_directory_path() / "quv-witness-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~ScratchDir() {
        // The overload with an error code does not report file system errors by throwing, which
        // would be fatal in a destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// One witness process on a free loopback port.
class WitnessProcess {
public:
    WitnessProcess(const fs::path& scratch, const fs::path& key, const fs::path& state,
                   const std::vector<std::string>& logs, const std::string& run) {
        // The run name keeps each process's files apart; a restart would otherwise find the port
        // file of the run before it and use an old port.
        const fs::path portFile = scratch / (run + ".port");
        std::vector<std::string> command = {QUV_LOG_WITNESS_PATH, "--key", key.string(), "--name",
                                            kWitnessName, "--state", state.string(),
                                            "--listen", "127.0.0.1:0", "--port-file",
                                            portFile.string()};
        for (const std::string& log : logs) {
            command.push_back("--log");
            command.push_back(log);
        }
        quv_test::ProcessOptions options;
        stdoutPath_ = scratch / (run + ".out");
        options.out = quv_test::Stream::file(stdoutPath_.string());
        options.err = quv_test::Stream::file((scratch / (run + ".err")).string());
        // Ties the child to the test process, so a crashed test run does not leave a witness
        // serving.
        options.parentDeathSignal = SIGKILL;
        process_ = std::make_unique<quv_test::Process>(command, options);
        // The port file appears once the witness listens (or never, if it exits).
        for (int i = 0; i < 2000 && process_->running() && !fs::exists(portFile); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Without a port file port_ stays 0, which is what listening() reports as not started.
        if (fs::exists(portFile)) port_ = std::stoi(readFile(portFile));
    }

    bool listening() const { return port_ != 0; }
    quv_test::Process& process() { return *process_; }
    // The line it printed: "quv-log-witness: verifier key VKEY".
    std::string printedKey() const {
        std::string out = readFile(stdoutPath_);
        const std::string prefix = "quv-log-witness: verifier key ";
        if (out.rfind(prefix, 0) != 0 || out.back() != '\n') return {};
        return out.substr(prefix.size(), out.size() - prefix.size() - 1);
    }

    // Uses a new client for each request. The result is false when no HTTP response came back, so
    // tests check it before reading the status.
    httplib::Result post(const std::string& body) {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(std::chrono::seconds(20));
        return client.Post("/add-checkpoint", body, "text/plain");
    }
    httplib::Result get(const std::string& path) {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(std::chrono::seconds(20));
        return client.Get(path);
    }
    // Ending the process also releases its lock on the state directory, so a test calls this
    // before it starts another witness on the same state.
    void stop() { EXPECT_TRUE(process_->terminate(std::chrono::seconds(10)).has_value()); }

private:
    std::unique_ptr<quv_test::Process> process_;
    fs::path stdoutPath_;
    int port_ = 0;
};

class WitnessTest : public ::testing::Test {
protected:
    void SetUp() override {
        keyPem_ = newEd25519Pem();
        keyFile_ = scratch_.path() / "witness.pem";
        writeFile(keyFile_, keyPem_);
        state_ = scratch_.path() / "state";
        // The witness opens the state directory but does not create it, so it has to exist before
        // start().
        fs::create_directory(state_);
        std::string error;
        // Derives the expected key from the same PEM inside the test, so cosignatures are checked
        // independently of what the witness prints.
        auto cosigner = quv::tlog::Cosigner::fromPem(keyPem_, kWitnessName, error);
        ASSERT_TRUE(cosigner) << error;
        witnessKey_ = cosigner->verifierKey();
        log_ = newLogSigner(kOrigin);
        ASSERT_TRUE(log_);
    }

    std::unique_ptr<WitnessProcess> start(const std::vector<std::string>& logs,
                                          const fs::path& key) {
        // Counting the runs gives each process of a test its own output and port files.
        auto witness = std::make_unique<WitnessProcess>(scratch_.path(), key, state_, logs,
                                                        "run" + std::to_string(++runs_));
        EXPECT_TRUE(witness->listening());
        return witness;
    }

    // A 200 answer: one cosignature line by the witness over `note`'s text.
    void expectCosigned(const httplib::Result& result, const std::string& note) {
        ASSERT_TRUE(result);
        ASSERT_EQ(result->status, 200) << result->body;
        const std::string& line = result->body;
        // The first newline must also be the last character, so a second line or trailing text
        // fails.
        ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line, with its newline";
        std::uint64_t time = 0;
        std::string error;
        EXPECT_TRUE(quv::tlog::verifyCosignature(line, noteText(note), witnessKey_, time, error))
            << error;
        EXPECT_GT(time, 0u);
    }

    ScratchDir scratch_;
    std::string keyPem_;
    fs::path keyFile_, state_;
    quv::tlog::VerifierKey witnessKey_;
    std::unique_ptr<NoteSigner> log_;
    int runs_ = 0;
};

TEST_F(WitnessTest, CosignsOnlyWhatExtendsTheCosignedTree) {
    // Signs under the known origin with a different key, so the witness finds the log and must
    // then refuse the signature with 403.
    const auto otherKey = newLogSigner(kOrigin);   // the log's name, not its key
    const auto unknown = newLogSigner("other.example/log");
    ASSERT_TRUE(otherKey && unknown);
    auto witness = start({quv::tlog::formatVerifierKey(log_->verifierKey())}, keyFile_);
    ASSERT_TRUE(witness->listening());
    EXPECT_EQ(witness->printedKey(), quv::tlog::formatWitnessKey(witnessKey_));

    const MemoryTree tree = treeOf("entry ", 8);
    const MemoryTree fork = treeOf("fork ", 8);
    // Right is the real proof for the step's sizes, Damaged the same with one bit flipped, None an
    // empty list.
    enum class Proof { Right, Damaged, None };
    struct Step {
        const char* name;
        std::uint64_t oldSize;
        const MemoryTree* tree;
        std::uint64_t size;
        Proof proof;
        const NoteSigner* signer;
        std::string origin;
        int status;
        std::string conflictSize;  // the 409 body
    };
    // The order is part of the test, as all steps share one witness. The first step sets the
    // cosigned size to 3, and the later 409 bodies and old sizes rely on it staying 3 through
    // every refusal. The extension moves it to 8, which the last step and the status page then
    // use.
    const std::vector<Step> steps = {
        {"the first checkpoint, from 0", 0, &tree, 3, Proof::Right, log_.get(), kOrigin, 200, ""},
        {"old 0 once a tree is cosigned", 0, &tree, 5, Proof::Right, log_.get(), kOrigin, 409, "3\n"},
        {"an old size that is not the cosigned", 4, &tree, 5, Proof::Right, log_.get(), kOrigin,
         409, "3\n"},
        {"an old size beyond the checkpoint's", 6, &tree, 5, Proof::None, log_.get(), kOrigin, 400,
         ""},
        {"a damaged proof", 3, &tree, 5, Proof::Damaged, log_.get(), kOrigin, 422, ""},
        {"no proof", 3, &tree, 5, Proof::None, log_.get(), kOrigin, 422, ""},
        {"a fork at the cosigned size", 3, &fork, 3, Proof::None, log_.get(), kOrigin, 422, ""},
        {"a tree that does not extend the cosigned one", 3, &fork, 6, Proof::Right, log_.get(),
         kOrigin, 422, ""},
        {"an unknown log", 3, &tree, 5, Proof::Right, unknown.get(), "other.example/log", 404, ""},
        {"the log's name under another key", 3, &tree, 5, Proof::Right, otherKey.get(), kOrigin,
         403, ""},
        {"the cosigned checkpoint again", 3, &tree, 3, Proof::None, log_.get(), kOrigin, 200, ""},
        {"an extension", 3, &tree, 8, Proof::Right, log_.get(), kOrigin, 200, ""},
        {"an older checkpoint", 8, &tree, 5, Proof::None, log_.get(), kOrigin, 400, ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        std::vector<Hash> proof;
        // No proof is requested when the old size is beyond the new one or the step sends none;
        // the other steps need a real one, even if it is damaged afterwards.
        ASSERT_TRUE(step.proof == Proof::None || step.oldSize > step.size ||
                    quv::tlog::consistencyProof(*step.tree, step.oldSize, step.size, proof));
        if (step.proof == Proof::None) proof.clear();
        if (step.proof == Proof::Damaged) {
            ASSERT_FALSE(proof.empty());
            // Flipping one bit keeps the line valid base64 of a hash, so the request parses and
            // fails in the consistency check with 422 instead of 400.
            proof.back()[0] ^= 1;
        }
        const std::string note = checkpointNote(*step.tree, step.size, *step.signer, step.origin);
        const httplib::Result result = witness->post(requestBody(step.oldSize, proof, note));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, step.status) << result->body;
        if (step.status == 200) {
            expectCosigned(result, note);
        } else {
            // Checks the body as well as the status: a refusal must not contain a signature line.
            EXPECT_EQ(result->body.find(kDash), std::string::npos) << "never cosigned";
        }
        if (step.status == 409) {
            EXPECT_EQ(result->body, step.conflictSize);
            EXPECT_EQ(result->get_header_value("Content-Type"), "text/x.tlog.size");
        }
    }
    const httplib::Result page = witness->get("/");
    ASSERT_TRUE(page);
    // The page must show the size of the last accepted step, so the refused older checkpoint did
    // not move it back.
    EXPECT_NE(page->body.find("log " + kOrigin + " 8\n"), std::string::npos) << page->body;
}

TEST_F(WitnessTest, RefusesMalformedRequests) {
    auto witness = start({quv::tlog::formatVerifierKey(log_->verifierKey())}, keyFile_);
    ASSERT_TRUE(witness->listening());
    const MemoryTree tree = treeOf("entry ", 2);
    const std::string note = checkpointNote(tree, 2, *log_);
    // One well-formed hash line. It parses, so the case that uses it reaches the rule that a proof
    // from size 0 is empty and gets 422, not 400.
    const std::string empty = quv::tlog::formatHashLines({quv::tlog::emptyRoot()});
    // Most cases use a validly signed note, so the damaged part decides the answer. The one
    // without a blank line cuts the note before its own separator, since the parser would
    // otherwise take that for the end of the proof. The 413 is not among addCheckpoint()'s
    // statuses: the server refuses that body before the parser sees it.
    const struct {
        const char* name;
        std::string body;
        int status;
    } cases[] = {
        {"no old line", "\n" + note, 400},
        {"a leading zero", "old 00\n\n" + note, 400},
        {"no blank line", "old 0\n" + note.substr(0, note.find("\n\n")), 400},
        {"a proof line that is not a hash", "old 0\nnot base64\n\n" + note, 400},
        {"not a checkpoint", "old 0\n\nhello\n\n" + kDash + " x AAAA\n", 400},
        {"a proof from size 0", "old 0\n" + empty + "\n" + note, 422},
        {"too large", "old 0\n\n" + std::string(400 * 1024, 'a'), 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const httplib::Result result = witness->post(c.body);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status) << result->body;
    }
    // A known path with the wrong method gives 405, an unknown path 404.
    const httplib::Result get = witness->get("/add-checkpoint");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
    const httplib::Result other = witness->get("/checkpoint");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404);
    // Nothing was cosigned: the first checkpoint is still taken from 0.
    expectCosigned(witness->post(requestBody(0, {}, note)), note);
}

// Cosigns size 4, shows that a second process cannot share the state, then restarts and continues
// from 4. It also checks that progress in one log leaves the other at size 0.
TEST_F(WitnessTest, KeepsEachLogsSizeAcrossARestart) {
    const auto second = newLogSigner("second.example/log");
    ASSERT_TRUE(second);
    const std::vector<std::string> logs = {quv::tlog::formatVerifierKey(log_->verifierKey()),
                                           quv::tlog::formatVerifierKey(second->verifierKey())};
    const MemoryTree tree = treeOf("entry ", 6);
    auto witness = start(logs, keyFile_);
    ASSERT_TRUE(witness->listening());
    const std::string four = checkpointNote(tree, 4, *log_);
    expectCosigned(witness->post(requestBody(0, {}, four)), four);

    // A second witness on the same state is refused while the first runs.
    WitnessProcess rival(scratch_.path(), keyFile_, state_, logs, "rival");
    EXPECT_FALSE(rival.listening());
    ASSERT_TRUE(rival.process().waitFor(std::chrono::seconds(10)).has_value());
    EXPECT_EQ(rival.process().exitCode(), 3);
    // Has to come before the restart: the new process is started before the assignment below
    // destroys the old object, and it would find the directory still locked.
    witness->stop();

    witness = start(logs, keyFile_);
    ASSERT_TRUE(witness->listening());
    // An old size of 0 would be accepted had the state been lost; the conflict with "4\n" shows
    // that it was read back from disk.
    const httplib::Result conflict = witness->post(requestBody(0, {}, four));
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->status, 409);
    EXPECT_EQ(conflict->body, "4\n");
    std::vector<Hash> proof;
    // The proof runs from the size cosigned before the restart, so the restored root has to match
    // too, not only the size.
    ASSERT_TRUE(quv::tlog::consistencyProof(tree, 4, 6, proof));
    const std::string six = checkpointNote(tree, 6, *log_);
    expectCosigned(witness->post(requestBody(4, proof, six)), six);
    // The other log has its own state, still empty.
    const MemoryTree other = treeOf("second ", 2);
    const std::string secondNote = checkpointNote(other, 2, *second, "second.example/log");
    // Accepted from 0 although the first log is at 6, since size and root are kept per origin.
    expectCosigned(witness->post(requestBody(0, {}, secondNote)), secondNote);
    witness->stop();
}

TEST_F(WitnessTest, DoesNotStartWithoutItsKeyLogsAndState) {
    const std::string logKey = quv::tlog::formatVerifierKey(log_->verifierKey());
    {
        // Leaves a state file cosigned by this witness's key.
        auto witness = start({logKey}, keyFile_);
        ASSERT_TRUE(witness->listening());
        const std::string note = checkpointNote(treeOf("entry ", 1), 1, *log_);
        expectCosigned(witness->post(requestBody(0, {}, note)), note);
        // Releases the lock, so the cases below fail for their own reason and not because the
        // directory is held, which also exits with 3.
        witness->stop();
    }
    const fs::path otherKey = scratch_.path() / "other.pem";
    writeFile(otherKey, newEd25519Pem());
    const fs::path damagedState = scratch_.path() / "damaged";
    fs::create_directory(damagedState);
    for (const auto& file : fs::directory_iterator(state_)) {
        // Dropping the first byte alters the signed text, so the log's signature no longer fits.
        // The file name is kept, because the witness looks for the state under exactly that name.
        writeFile(damagedState / file.path().filename(), readFile(file.path()).substr(1));
    }
    // Exit code 2 is expected for arguments that are missing or do not parse, 3 when the arguments
    // are well formed but the key or the state cannot be used. The other witness key goes with the
    // same witness name, so the name alone must not be enough to accept the stored cosignature.
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int exitCode;
    } cases[] = {
        {"no --log", {"--key", keyFile_.string(), "--name", kWitnessName, "--state", state_.string()}, 2},
        {"a --log that is not a verifier key",
         {"--key", keyFile_.string(), "--name", kWitnessName, "--state", state_.string(), "--log",
          "signing.example/log+00000000+AAAA"},
         2},
        {"a key file that is not there",
         {"--key", (scratch_.path() / "none.pem").string(), "--name", kWitnessName, "--state",
          state_.string(), "--log", logKey},
         3},
        {"a state cosigned by another witness key",
         {"--key", otherKey.string(), "--name", kWitnessName, "--state", state_.string(), "--log",
          logKey},
         3},
        {"a damaged state file",
         {"--key", keyFile_.string(), "--name", kWitnessName, "--state", damagedState.string(),
          "--log", logKey},
         3},
        {"a state directory that is not there",
         {"--key", keyFile_.string(), "--name", kWitnessName, "--state",
          (scratch_.path() / "none").string(), "--log", logKey},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> command = {QUV_LOG_WITNESS_PATH};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        // Added to every case so that a missing listen address is not what makes the witness exit.
        command.insert(command.end(), {"--listen", "127.0.0.1:0"});
        quv_test::Process process(command);
        // A witness that starts after all would serve until killed.
        ASSERT_TRUE(process.waitFor(std::chrono::seconds(10)).has_value());
        EXPECT_EQ(process.exitCode(), c.exitCode);
    }
}

}  // namespace
