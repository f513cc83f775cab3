// The log's storage: what is appended reads back after a restart, proofs
// from the files equal the in-memory tree's, the entry lines are the record
// (damaged derived files are made again from them, damaged records refuse the
// open before a byte changes), one writer, a fixed identity, nothing
// acknowledged is lost, and the offline check finds a changed entry, hash or
// checkpoint.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "quv/tlog/checkpoint.h"
#include "quv/tlog/layout.h"
#include "quv/tlog/store.h"
#include "tlog_test_support.h"

namespace {

using quv::tlog::Hash;
using quv::tlog::OpenFailure;
using quv::tlog::Store;

using tlog_test::kOrigin;

// The tests' log key: one for the whole suite (key generation is not what is tested).
const quv::tlog::NoteSigner& logKey() {
    // Made at the first call and kept until the program ends, so the reference stays valid for the
    // verifier keys and options that the tests take from it.
    static const auto signer = tlog_test::newSigner(kOrigin);
    return *signer;
}

// Opens an existing log that is expected to open. On failure it records the error and returns
// null, so callers check the pointer before using it where a failure is plausible.
std::unique_ptr<Store> openStore(const std::string& dir, std::string* notice = nullptr) {
    std::string error;
    std::string note;
    auto store = Store::open(tlog_test::storeOptions(dir, logKey()), error, note);
    EXPECT_TRUE(store) << error;
    // Assigned even when the open had nothing to report, so a caller reusing the same string does
    // not see the notice of an earlier open.
    if (notice != nullptr) *notice = note;
    return store;
}

// Makes the log first.
std::unique_ptr<Store> newStore(const std::string& dir) {
    const std::string error = tlog_test::initLog(dir, logKey());
    EXPECT_EQ(error, "");
    // Opening comes second because a directory that has not been initialised is refused by the
    // open.
    return openStore(dir);
}

// The counterpart of openStore for opens that must be refused: returns the error text for the
// caller to search. The options can be replaced to open under another identity. If the open
// succeeded after all, the store would be closed again at the end of the EXPECT.
std::string openError(const std::string& dir, OpenFailure* failure = nullptr,
                      const quv::tlog::StoreOptions* with = nullptr) {
    std::string error;
    std::string notice;
    const quv::tlog::StoreOptions options =
        with != nullptr ? *with : tlog_test::storeOptions(dir, logKey());
    EXPECT_FALSE(Store::open(options, error, notice, failure));
    return error;
}

// Appends the numbered entries from `from` up to but not including `to`, as one batch. The first
// index handed out must equal `from`, so the caller has to pass the log's current size. A failed
// ASSERT leaves only this helper, not the calling test.
void appendNumbers(Store& store, std::uint64_t from, std::uint64_t to) {
    std::vector<std::string> lines;
    for (std::uint64_t i = from; i < to; ++i) lines.push_back(tlog_test::lineNumber(i));
    std::uint64_t first = 0;
    std::string error;
    ASSERT_TRUE(store.append(lines, first, error)) << error;
    EXPECT_EQ(first, from);
}

// Signs a checkpoint of what the log holds now and returns its note.
std::string publish(Store& store) {
    std::string note;
    std::string error;
    EXPECT_TRUE(store.publishCheckpoint(logKey(), kOrigin, note, error)) << error;
    return note;
}

// The same numbered entries in a tree kept in memory, used as the reference for what the store
// computes from its files.
quv::tlog::MemoryTree memoryTree(std::uint64_t n) {
    quv::tlog::MemoryTree tree;
    for (std::uint64_t i = 0; i < n; ++i) tree.append(quv::tlog::leafHash(tlog_test::lineNumber(i)));
    return tree;
}

std::uint64_t fileSize(const std::string& path) { return std::filesystem::file_size(path); }

// Cuts bytes off the end, as an interrupted write would leave a file. The subtraction is unsigned,
// so `by` must not exceed the file's size.
void cutFile(const std::string& path, std::uint64_t by) {
    std::filesystem::resize_file(path, fileSize(path) - by);
}

// Reads the file as raw bytes. A file that cannot be opened gives an empty text and no failure.
std::string readFile(const std::string& path) {
    std::stringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of this statement, so the next open of
    // the log sees the new bytes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void changeByte(const std::string& path, std::uint64_t at) {
    std::string bytes = readFile(path);
    // Flips the lowest bit, so the byte is certain to differ. A '0' becomes '1' and a '4' becomes
    // '5', while a space becomes '!', so the position decides whether an entry line stays readable
    // or not.
    bytes[static_cast<std::size_t>(at)] ^= 0x01;
    writeFile(path, bytes);
}

// `length` bytes at `at` replaced by `with` (a lost page reads as zeros).
void overwrite(const std::string& path, std::uint64_t at, std::uint64_t length, char with) {
    std::string bytes = readFile(path);
    // Stops at the end of the file, so the file keeps its length even when the range reaches past
    // it.
    for (std::uint64_t i = at; i < at + length && i < bytes.size(); ++i) {
        bytes[static_cast<std::size_t>(i)] = with;
    }
    writeFile(path, bytes);
}

void randomise(const std::string& path) {
    std::string bytes = readFile(path);
    // A fixed seed gives the same bytes in each run, so a failure can be repeated. The length of
    // the file does not change.
    std::mt19937 random(7);
    for (char& c : bytes) c = static_cast<char>(random());
    writeFile(path, bytes);
}

// Every file of a log directory but its lock file, by name.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& item : std::filesystem::directory_iterator(dir)) {
        const std::string name = item.path().filename().string();
        // The lock file is no part of the log's contents, so a comparison of two snapshots speaks
        // only of records and derived files.
        if (name != quv::tlog::layout::kLock) files[name] = readFile(item.path().string());
    }
    return files;
}

// Runs the offline check on the files themselves, without a Store. It returns 0 when the log is
// intact. A null key leaves the checkpoint signatures unchecked but still compares the checkpoints
// with the tree.
int logVerify(const std::string& dir, const quv::tlog::VerifierKey* key, std::string& report) {
    return quv::tlog::verifyLogDirectory(dir, key, kOrigin, report);
}

// Compares the tree read from files with the one in memory after writes in batches of 1, 19 and 3,
// a restart, and a further batch of 18. Then come reads at the edges of the log, lookups and
// refused appends.
TEST(Store, EntriesAndProofsReadBackAfterRestart) {
    tlog_test::ScratchDir scratch;
    const std::string dir = scratch.path("log");
    {
        auto store = newStore(dir);
        ASSERT_TRUE(store);
        EXPECT_EQ(store->size(), 0u);
        appendNumbers(*store, 0, 1);
        appendNumbers(*store, 1, 20);
        appendNumbers(*store, 20, 23);
    }
    // The first store has gone out of scope by now. That is required, as the directory admits one
    // open store at a time.
    auto store = openStore(dir);
    ASSERT_TRUE(store);
    ASSERT_EQ(store->size(), 23u);
    appendNumbers(*store, 23, 41);
    const quv::tlog::MemoryTree tree = memoryTree(41);
    // Each earlier size is tried too, since a log must be able to prove its past states and not
    // just the newest. For 41 entries that makes 861 pairs of m and n, each with an inclusion and
    // a consistency proof.
    for (std::uint64_t n = 1; n <= 41; ++n) {
        Hash ours{};
        Hash expected{};
        ASSERT_TRUE(quv::tlog::rootHash(*store, n, ours));
        ASSERT_TRUE(quv::tlog::rootHash(tree, n, expected));
        ASSERT_EQ(ours, expected) << n;
        for (std::uint64_t m = 0; m < n; ++m) {
            std::vector<Hash> a, b;
            ASSERT_TRUE(quv::tlog::inclusionProof(*store, m, n, a));
            ASSERT_TRUE(quv::tlog::inclusionProof(tree, m, n, b));
            ASSERT_EQ(a, b) << m << " of " << n;
            ASSERT_TRUE(quv::tlog::consistencyProof(*store, m, n, a));
            ASSERT_TRUE(quv::tlog::consistencyProof(tree, m, n, b));
            ASSERT_EQ(a, b) << m << " to " << n;
        }
    }
    std::vector<std::string> lines;
    std::string error;
    // Entries 18 to 22 cross the border between the second and third batch, which lies at 20.
    ASSERT_TRUE(store->entries(18, 5, lines, error)) << error;
    ASSERT_EQ(lines.size(), 5u);
    for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(lines[i], tlog_test::lineNumber(18 + i));
    // A count beyond the end is cut to what exists: from 39 only entries 39 and 40 are left.
    ASSERT_TRUE(store->entries(39, 1000, lines, error));
    EXPECT_EQ(lines.size(), 2u);
    // Starting exactly at the size is allowed and gives nothing, and it also clears the two lines
    // of the call before. Starting one further, at 42, is an error.
    ASSERT_TRUE(store->entries(41, 1, lines, error));
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(store->entries(42, 1, lines, error));
    std::vector<Hash> path;
    EXPECT_FALSE(quv::tlog::inclusionProof(*store, 41, 42, path));

    // The newest entry of that data and key; entries 10 and 13 share a key.
    const quv::tlog::Entry e = tlog_test::entryNumber(13);
    EXPECT_EQ(store->findNewest(e.dataSha256, e.spid, e.keyId), std::optional<std::uint64_t>(13));
    // Data, spid and key id must all match: changing either of the last two by one finds nothing.
    EXPECT_EQ(store->findNewest(e.dataSha256, e.spid, e.keyId + 1), std::nullopt);
    EXPECT_EQ(store->findNewest(e.dataSha256, e.spid + 1, e.keyId), std::nullopt);

    // Only entries go in.
    std::uint64_t first = 0;
    EXPECT_FALSE(store->append({"not an entry"}, first, error));
    // A valid line with a newline in it must be refused, because the entries file separates
    // entries by newlines and the log would gain a line that nobody appended.
    EXPECT_FALSE(store->append({tlog_test::lineNumber(41) + "\n"}, first, error));
    EXPECT_EQ(store->size(), 41u);
}

// One writer: the directory itself is locked, so removing the lock file lets
// no second opener in; the refusal names the holder.
TEST(Store, OneWriterLockedOnTheDirectory) {
    tlog_test::ScratchDir scratch;
    const std::string dir = scratch.path("log");
    auto store = newStore(dir);
    ASSERT_TRUE(store);
    // The second open happens in this same process, so the holder named is the test's own pid. It
    // shows that the lock also keeps out a second store within one process.
    const std::string holder = "(pid " + std::to_string(::getpid()) + ")";
    EXPECT_NE(openError(dir).find("is held by another process " + holder), std::string::npos);
    std::filesystem::remove(dir + "/lock");
    OpenFailure failure = OpenFailure::kNone;
    EXPECT_NE(openError(dir, &failure).find("is held by another process " + holder),
              std::string::npos);
    // Told apart from a directory that is not a log: this one exists and is initialised, but may
    // not be opened now.
    EXPECT_EQ(failure, OpenFailure::kRefused);
    std::string report, error;
    // Initialising goes by the same lock, so it cannot touch a log that is in use.
    EXPECT_FALSE(quv::tlog::initLogDirectory(dir, std::nullopt, {kOrigin, logKey().verifierKey()},
                                             report, error));
    // Closing the store gives up the lock, and the open that follows needs nothing else.
    store.reset();
    EXPECT_TRUE(openStore(dir));
}

// A log is made once, with its origin and key, and opens only as that log.
TEST(Store, IdentityMadeByInitAndFixedForLife) {
    // The same origin with another key, so the cases below can vary one half of the identity at a
    // time.
    const auto other = tlog_test::newSigner(kOrigin);
    tlog_test::ScratchDir scratch;
    const std::string dir = scratch.path("log");
    {
        auto store = newStore(dir);
        appendNumbers(*store, 0, 5);
        publish(*store);
    }
    // Kept to put the file back before each case and, at the end, to compare the identity that
    // log-init records.
    const std::string identity = readFile(dir + "/identity");
    const struct {
        const char* name;
        // Prepares the directory for the case. It runs after the identity file has been restored,
        // so its change is the one that the open meets.
        std::function<void()> before;
        std::string directory;
        quv::tlog::layout::Identity identity;
        OpenFailure failure;
        const char* says;
    } cases[] = {
        {"a missing directory", [] {}, scratch.path("moved-away"), {kOrigin, logKey().verifierKey()},
         OpenFailure::kNotInitialised, "does not exist"},
        {"an empty directory", [&] { std::filesystem::create_directories(scratch.path("empty")); },
         scratch.path("empty"), {kOrigin, logKey().verifierKey()}, OpenFailure::kNotInitialised,
         "is not an initialised log"},
        {"another origin", [] {}, dir, {"other.example/log", logKey().verifierKey()},
         OpenFailure::kRefused, "a log keeps its origin and key for life"},
        {"another key", [] {}, dir, {kOrigin, other->verifierKey()}, OpenFailure::kRefused,
         "a log keeps its origin and key for life"},
        {"its identity rewritten to another key", [&] {
             // Here the file and the options agree with each other, so comparing those two would
             // let it through. The refusal has to come from the kept checkpoint, which the other
             // key did not sign.
             writeFile(dir + "/identity",
                       quv::tlog::layout::formatIdentity({kOrigin, other->verifierKey()}));
         },
         dir, {kOrigin, other->verifierKey()}, OpenFailure::kRefused,
         "is not one of this log's key and origin"},
        {"its identity removed", [&] { std::filesystem::remove(dir + "/identity"); }, dir,
         {kOrigin, logKey().verifierKey()}, OpenFailure::kNotInitialised,
         "whose identity (origin and key) is not recorded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the previous case did to the identity. The case that removes the file stands
        // last, and the part after the loop relies on finding it gone.
        writeFile(dir + "/identity", identity);
        c.before();
        quv::tlog::StoreOptions options = tlog_test::storeOptions(c.directory, logKey());
        options.identity = c.identity;
        OpenFailure failure = OpenFailure::kNone;
        const std::string error = openError(c.directory, &failure, &options);
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(failure, c.failure);
    }
    // A log made before identities were recorded gets one from log-init,
    // only for the key and origin its checkpoints carry.
    std::string report, error;
    // With the file missing, the checkpoints are the remaining evidence of whose log this is.
    // Another key is refused, and the refusal must not leave an identity behind.
    EXPECT_FALSE(quv::tlog::initLogDirectory(dir, std::nullopt, {kOrigin, other->verifierKey()},
                                             report, error));
    EXPECT_NE(error.find("does not check with that key"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(dir + "/identity"));
    ASSERT_TRUE(quv::tlog::initLogDirectory(dir, std::nullopt, {kOrigin, logKey().verifierKey()},
                                            report, error))
        << error;
    EXPECT_NE(report.find("recorded the identity of the existing log"), std::string::npos) << report;
    // Byte for byte the file of the first initialisation, so a log given its identity later looks
    // like one that had it from the start.
    EXPECT_EQ(readFile(dir + "/identity"), identity);
    auto store = openStore(dir);
    ASSERT_TRUE(store);
    // Recording the identity did not touch the five entries.
    EXPECT_EQ(store->size(), 5u);
    // Made once: a second log-init refuses, and so does a folder of other files.
    store.reset();
    EXPECT_FALSE(quv::tlog::initLogDirectory(dir, std::nullopt, {kOrigin, logKey().verifierKey()},
                                             report, error));
    EXPECT_NE(error.find("is already a log"), std::string::npos) << error;
    writeFile(scratch.path("other/notes.txt"), "");
    std::filesystem::create_directories(scratch.path("other"));
    writeFile(scratch.path("other/notes.txt"), "x");
    // A directory with unrelated files is refused, so initialising by mistake cannot mix a log
    // into someone's folder.
    EXPECT_FALSE(quv::tlog::initLogDirectory(scratch.path("other"), std::nullopt,
                                             {kOrigin, logKey().verifierKey()}, report, error));
    EXPECT_NE(error.find("holds files that are not a log's"), std::string::npos) << error;
}

TEST(Store, CheckpointsKeptAndRecoveredAtOpen) {
    tlog_test::ScratchDir scratch;
    const std::string dir = scratch.path("log");
    std::string first, second, error;
    {
        auto store = newStore(dir);
        ASSERT_TRUE(store);
        EXPECT_EQ(store->latestCheckpoint(), "");
        appendNumbers(*store, 0, 5);
        first = publish(*store);
        // Publishing again without new entries returns the same note and adds no line. That is why
        // the file holds 2 lines below after three calls.
        EXPECT_EQ(publish(*store), first);  // nothing new to cover
        appendNumbers(*store, 5, 9);
        second = publish(*store);
        EXPECT_NE(second, first);
    }
    quv::tlog::Checkpoint checkpoint;
    // The note is checked as an outsider would, with the public key and the origin, and covers 5 +
    // 4 = 9 entries.
    ASSERT_TRUE(quv::tlog::verifyCheckpoint(second, logKey().verifierKey(), kOrigin, checkpoint, error));
    EXPECT_EQ(checkpoint.size, 9u);
    const std::string kept = readFile(dir + "/checkpoints");
    EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 2);
    {
        auto store = openStore(dir);
        EXPECT_EQ(store->latestCheckpoint(), second);
    }
    // A checkpoint line cut by a crash is dropped; the one before is the newest.
    cutFile(dir + "/checkpoints", 10);
    std::string notice;
    auto store = openStore(dir, &notice);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->latestCheckpoint(), first);
    // Dropping the line is reported and not done silently, so an operator learns that the newest
    // checkpoint on file is an older one.
    EXPECT_NE(notice.find("checkpoints ended in a cut line"), std::string::npos) << notice;
    std::string report;
    // The check passes although the store still holds the directory, and it shows that the cut
    // line is gone from the file and not just skipped in memory.
    EXPECT_EQ(logVerify(dir, &logKey().verifierKey(), report), 0) << report;
}

// What damage to a stopped log does at open. The log: 100 entries, a
// checkpoint of the first 96, four answered entries after it. Derived files
// (index, tree) that disagree with the lines are made again from them,
// whatever the damage; only an unterminated last line is dropped. Records that
// disagree with each other or with a kept checkpoint refuse the open, and then
// not a byte has changed.
TEST(Store, DamageWhileStoppedIsMendedFromTheLinesOrRefusedUnchanged) {
    // An entry's line with its newline. Numbered entries are taken to have equal length, so entry
    // i starts at byte i * lineLength. The damages below use this to hit a chosen entry.
    const std::uint64_t lineLength = tlog_test::lineNumber(0).size() + 1;
    const auto other = tlog_test::newSigner(kOrigin);
    // The checkpoint line of a note signed by `signer` for `size` entries,
    // with their real root.
    const auto checkpointLine = [](const quv::tlog::NoteSigner& signer, std::uint64_t size) {
        // A genuine checkpoint in all but the signer or the size, so the open has to refuse it for
        // exactly the property the case varies.
        quv::tlog::Checkpoint cp{kOrigin, size, {}};
        quv::tlog::rootHash(memoryTree(size), size, cp.root);
        std::string note, error;
        quv::tlog::signCheckpoint(cp, signer, note, error);
        return quv::tlog::layout::checkpointLine(size, note);
    };
    const auto replaceLine = [&](const std::string& d, std::uint64_t i, const std::string& line) {
        std::string bytes = readFile(d + "/entries");
        // Exchanges the line in place. The newline stays, and the new line must be as long as the
        // old one or the lines behind it would shift.
        bytes.replace(static_cast<std::size_t>(i * lineLength), line.size(), line);
        writeFile(d + "/entries", bytes);
    };
    enum Outcome { kMended, kRefused };
    // The tree file holds 32 bytes a hash, inner nodes included: 100 entries make 197 hashes, or
    // 6304 bytes. Cutting it to 4096 keeps 128 hashes, and zeroing the last 4096 damages it from
    // hash 69 on. The index has 8 bytes a record, 800 in all, so losing its one page loses
    // everything. Entries 96 to 99 are not covered by the checkpoint, so a readable change there
    // is accepted from the lines. The same change at entry 10 contradicts the checkpoint and is
    // refused.
    const struct {
        const char* name;
        std::function<void(const std::string& d)> damage;
        Outcome outcome;
        // For a refused case the number is unused and stands at 0.
        std::uint64_t size;  ///< entries after a mended open
        const char* says;    ///< in the notice, or the refusal
    } cases[] = {
        {"tree overwritten with random bytes", [](const std::string& d) { randomise(d + "/tree"); },
         kMended, 100, "tree disagreed with the entries from hash 0 on"},
        {"one byte of the last hash changed",
         [](const std::string& d) { changeByte(d + "/tree", fileSize(d + "/tree") - 1); }, kMended,
         100, "tree disagreed"},
        {"the last 4 KiB of the tree zeroed",
         [](const std::string& d) { overwrite(d + "/tree", fileSize(d + "/tree") - 4096, 4096, 0); },
         kMended, 100, "tree disagreed"},
        {"the tree's last page lost",
         [](const std::string& d) { std::filesystem::resize_file(d + "/tree", 4096); }, kMended, 100,
         "tree lacked the last"},
        {"the tree longer than the entries",
         [](const std::string& d) { std::ofstream(d + "/tree", std::ios::app) << std::string(32, 'x'); },
         kMended, 100, "bytes past the entries"},
        {"the index overwritten with random bytes",
         [](const std::string& d) { randomise(d + "/entries.index"); }, kMended, 100,
         "entries.index disagreed with the entries from record 0 on"},
        {"the index's last page lost",
         [](const std::string& d) { std::filesystem::resize_file(d + "/entries.index", 0); }, kMended,
         100, "entries.index lacked the last 100 records"},
        {"index and tree removed",
         [](const std::string& d) {
             // Both derived files can go at once, because each is computed from the entry lines
             // and not from the other.
             std::filesystem::remove(d + "/entries.index");
             std::filesystem::remove(d + "/tree");
         },
         kMended, 100, "tree lacked the last"},
        {"an unterminated last line", [](const std::string& d) { cutFile(d + "/entries", 7); },
         kMended, 99, "bytes of an unfinished line, never acknowledged; removed"},
        {"an answered line changed into another entry",
         [&](const std::string& d) { replaceLine(d, 98, tlog_test::lineNumber(500)); }, kMended, 100,
         "tree disagreed"},
        {"a line appended while stopped",
         [](const std::string& d) {
             // Complete with its newline, so it counts as entry 100 although neither index nor
             // tree knows it yet. This is the state a writer leaves when it stops after writing
             // the line, and the log then holds 101 entries.
             std::ofstream(d + "/entries", std::ios::app) << tlog_test::lineNumber(100) << '\n';
         },
         kMended, 101, "entries.index lacked the last 1 records"},
        {"a cut checkpoint line", [](const std::string& d) { cutFile(d + "/checkpoints", 10); },
         kMended, 100, "checkpoints ended in a cut line"},
        {"a line that is no entry inserted",
         [&](const std::string& d) {
             std::string bytes = readFile(d + "/entries");
             // The insertion starts at a line border and brings its own newline, so entries 0 to
             // 49 stay readable and the fault is found at 50.
             bytes.insert(static_cast<std::size_t>(50 * lineLength), "not an entry\n");
             writeFile(d + "/entries", bytes);
         },
         kRefused, 0, "entry 50 of "},
        {"an answered line made into no entry",
         [&](const std::string& d) { changeByte(d + "/entries", 98 * lineLength + 1); }, kRefused, 0,
         "entry 98 of "},
        {"a covered entry changed",
         [&](const std::string& d) { replaceLine(d, 10, tlog_test::lineNumber(600)); }, kRefused, 0,
         "checkpoint line 1 of "},
        {"covered entries removed",
         [&](const std::string& d) { cutFile(d + "/entries", 5 * lineLength); }, kRefused, 0,
         "holds 95 entries, but its checkpoint line 1 covers 96"},
        {"the entries emptied", [](const std::string& d) { std::filesystem::resize_file(d + "/entries", 0); },
         kRefused, 0, "entries that a checkpoint covered are gone"},
        {"the entries removed", [](const std::string& d) { std::filesystem::remove(d + "/entries"); },
         kRefused, 0, "entries is missing"},
        {"the newest checkpoint of another key",
         [&](const std::string& d) { writeFile(d + "/checkpoints", checkpointLine(*other, 96)); },
         kRefused, 0, "is not one of this log's key and origin"},
        {"the checkpoints shrink",
         [&](const std::string& d) { std::ofstream(d + "/checkpoints", std::ios::app) << checkpointLine(logKey(), 50); },
         kRefused, 0, "covers fewer entries than the one before it"},
    };
    // The log every case starts from, made once.
    tlog_test::ScratchDir scratch;
    // Built once and copied for each case, so the cases start from equal bytes and cannot
    // influence each other.
    const std::string pristine = scratch.path("pristine");
    {
        auto store = newStore(pristine);
        // The order gives the log its two zones: 96 entries under a checkpoint and four after it,
        // which only their lines and the derived files vouch for.
        appendNumbers(*store, 0, 96);
        publish(*store);
        appendNumbers(*store, 96, 100);
    }
    const auto original = snapshot(pristine);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The position in the table names the directory. The loop variable must be a reference, or
        // the pointer difference would mean nothing.
        const std::string dir = scratch.path(std::string("case-") + std::to_string(&c - cases));
        std::filesystem::copy(pristine, dir);
        c.damage(dir);
        // Taken after the damage and before the open, so the comparison below is about what the
        // open did.
        const auto damaged = snapshot(dir);
        if (c.outcome == kRefused) {
            OpenFailure failure = OpenFailure::kNone;
            const std::string error = openError(dir, &failure);
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
            EXPECT_EQ(failure, OpenFailure::kRefused);
            // The message also tells the operator which command to run on which directory.
            EXPECT_NE(error.find("log-verify " + dir), std::string::npos) << error;
            // Compared inside EXPECT_TRUE, so a mismatch does not print whole binary files.
            EXPECT_TRUE(snapshot(dir) == damaged) << "a refused open changed the log";
            std::string report;
            // The offline check must agree with the refusal. A log that fails to open but passes
            // the check would leave the operator without a reason.
            EXPECT_NE(logVerify(dir, &logKey().verifierKey(), report), 0) << report;
            continue;
        }
        std::string notice;
        {
            auto store = openStore(dir, &notice);
            ASSERT_TRUE(store);
            EXPECT_NE(notice.find(c.says), std::string::npos) << notice;
            EXPECT_EQ(store->size(), c.size);
            // Every line read back; the tree is the lines' tree.
            std::vector<std::string> lines;
            std::string error;
            ASSERT_TRUE(store->entries(0, c.size, lines, error)) << error;
            const std::string entries = readFile(dir + "/entries");
            quv::tlog::MemoryTree tree;
            // Does two things in one pass: compares each line returned with the bytes in the file,
            // and builds a fresh tree from those lines. The mended tree is then held against that
            // tree and not against the one from before the damage, which differs where a line was
            // changed.
            for (std::uint64_t i = 0; i < c.size; ++i) {
                ASSERT_EQ(lines[i] + "\n", entries.substr(i * lineLength, lineLength)) << i;
                tree.append(quv::tlog::leafHash(lines[i]));
            }
            Hash ours{}, expected{};
            ASSERT_TRUE(quv::tlog::rootHash(*store, c.size, ours));
            ASSERT_TRUE(quv::tlog::rootHash(tree, c.size, expected));
            EXPECT_EQ(ours, expected);
            // A mended log must accept new entries at the right index, so three more go in before
            // the second open.
            appendNumbers(*store, c.size, c.size + 3);
        }
        // Nothing left to mend; every answered line is still there.
        {
            auto store = openStore(dir, &notice);
            // An empty notice shows that the mending reached the files. Had it been done in memory
            // alone, this open would report it again.
            EXPECT_EQ(notice, "");
        }
        const std::string entries = readFile(dir + "/entries");
        const std::string before = original.at("entries");
        // The log from before the damage has 100 lines, so the case that ends with 101 is compared
        // on the first 100, and the case that lost its unfinished line on 99.
        const std::uint64_t kept = std::min<std::uint64_t>(c.size, 100);
        if (std::string(c.name) != "an answered line changed into another entry") {
            EXPECT_EQ(entries.substr(0, kept * lineLength), before.substr(0, kept * lineLength));
        }
        // Picks the cases that damaged derived files alone. The others of size 100 have "line" in
        // their name, so renaming a case can change which checks it gets.
        if (c.size == 100 && std::string(c.name).find("line") == std::string::npos) {
            // Derived files made again byte for byte.
            const auto mended = snapshot(dir);
            // Only the beginning is compared, since three entries were appended after the mending.
            // The tree file grows at its end, so the earlier bytes must still be its first part.
            EXPECT_EQ(mended.at("tree").substr(0, original.at("tree").size()), original.at("tree"));
            EXPECT_EQ(mended.at("entries.index").substr(0, original.at("entries.index").size()),
                      original.at("entries.index"));
        }
        std::string report;
        EXPECT_EQ(logVerify(dir, &logKey().verifierKey(), report), 0) << report;
    }
}

// While the log is open, a file replaced or removed (or the directory moved)
// is never written: the write fails, the log says why and stays unwritable,
// and the real files keep every acknowledged entry.
TEST(Store, FilesReplacedWhileOpenAreNeverWritten) {
    // The copy has the same contents but is a different file, and the rename puts it under the old
    // name. The store still has the former file open, so comparing contents would not notice. It
    // has to see that the name no longer leads to its own file.
    const auto replaceByCopy = [](const std::string& path) {
        std::filesystem::copy_file(path, path + ".copy");
        std::filesystem::rename(path + ".copy", path);
    };
    const struct {
        const char* name;
        // Applied while the store is open, unlike the damages to a stopped log.
        std::function<void(const std::string& d)> fault;
        bool appends;   ///< entries still go in
        bool publishes; ///< checkpoints still go in
        const char* says;
    } cases[] = {
        {"entries replaced by a copy", [&](const std::string& d) { replaceByCopy(d + "/entries"); },
         false, true, "entries was replaced or removed"},
        {"entries removed", [](const std::string& d) { std::filesystem::remove(d + "/entries"); },
         false, true, "entries was replaced or removed"},
        {"tree replaced by a copy", [&](const std::string& d) { replaceByCopy(d + "/tree"); }, false,
         true, "tree was replaced or removed"},
        {"index removed", [](const std::string& d) { std::filesystem::remove(d + "/entries.index"); },
         false, true, "entries.index was replaced or removed"},
        {"the directory moved away",
         [](const std::string& d) { std::filesystem::rename(d, d + ".old"); }, false, false,
         "was moved, replaced or removed"},
        {"checkpoints replaced by a copy",
         [&](const std::string& d) { replaceByCopy(d + "/checkpoints"); }, true, false,
         "checkpoints was replaced or removed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own log, since a fault can leave the store unwritable and can even
        // move the directory.
        tlog_test::ScratchDir scratch;
        const std::string dir = scratch.path("log");
        auto store = newStore(dir);
        appendNumbers(*store, 0, 10);
        publish(*store);
        // Two entries beyond the checkpoint, so the publish attempted later has something new to
        // cover even where the append fails.
        appendNumbers(*store, 10, 12);
        c.fault(dir);
        std::uint64_t first = 0;
        std::string error;
        const bool appended = store->append({tlog_test::lineNumber(12)}, first, error);
        EXPECT_EQ(appended, c.appends) << error;
        // Only the files that an append writes decide this. With the checkpoints replaced, entries
        // still go in and the log stays writable.
        EXPECT_EQ(store->writable(), c.appends);
        if (!c.appends) {
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
            // The failed entry is not counted: the size stays at the 12 acknowledged ones.
            EXPECT_EQ(store->size(), 12u);
            EXPECT_EQ(store->writeFailures(), 1u);
            // Probing does not bring the log back while the fault lasts.
            EXPECT_FALSE(store->probe(error));
        }
        std::string note;
        // The append may have left its message here, which must not be taken for the publish's
        // own.
        error.clear();
        // Checkpoints go to a file of their own, so they can be published while entries are
        // blocked, covering the entries acknowledged before the fault. Only a fault of that file
        // or of the directory stops them.
        EXPECT_EQ(store->publishCheckpoint(logKey(), kOrigin, note, error), c.publishes) << error;
        if (!c.publishes) {
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
        }
        // Gives up the lock, which the reopening below needs.
        store.reset();
        // What a restart finds where the log was: every acknowledged entry.
        const std::string real = std::filesystem::exists(dir + ".old") ? dir + ".old" : dir;
        if (!std::filesystem::exists(real + "/entries")) continue;  // removed: the operator's doing
        std::string notice;
        quv::tlog::StoreOptions options = tlog_test::storeOptions(real, logKey());
        std::string openFault;
        auto reopened = Store::open(options, openFault, notice);
        ASSERT_TRUE(reopened) << openFault;
        // Ten and two entries from before the fault, and one more where the append went through.
        EXPECT_EQ(reopened->size(), c.appends ? 13u : 12u);
        std::string report;
        // Closed before the check, so it reads a log at rest, after any mending by the open.
        reopened.reset();
        EXPECT_EQ(logVerify(real, &logKey().verifierKey(), report), 0) << report;
    }
}

// A lookup by digest goes through the index: the newest entry of that data
// and key, found again after a restart, nothing for an absent one.
TEST(Store, LookupByDigestFindsTheNewestEntry) {
    tlog_test::ScratchDir scratch;
    const std::string dir = scratch.path("log");
    // Entries 0..29; 40 and 41 repeat entry 7's data and key with other signatures.
    const auto repeat = [](std::uint64_t i) {
        quv::tlog::Entry e = tlog_test::entryNumber(7);
        // The argument only varies the signature's digest, so that the repeated lines differ from
        // each other and from entry 7. It is not an index in the log.
        e.signatureSha256 = quv::tlog::sha256(&i, sizeof i);
        std::string line, error;
        quv::tlog::formatEntry(e, line, error);
        return line;
    };
    {
        auto store = newStore(dir);
        appendNumbers(*store, 0, 30);
        std::uint64_t first = 0;
        std::string error;
        // The log holds 30 entries here, so the three lines get indices 30, 31 and 32. The last
        // one repeats entry 7, which is why the lookup below expects 32. An unrelated entry lies
        // between the two repeats.
        ASSERT_TRUE(store->append({repeat(40), tlog_test::lineNumber(31), repeat(41)}, first, error));
    }
    const quv::tlog::Entry seven = tlog_test::entryNumber(7);
    const quv::tlog::Entry eight = tlog_test::entryNumber(8);
    // The first round looks up in an index just loaded from disk. The second opens again and
    // appends entry 33, so the lookup must also be right after the index has grown. Entry 33 has
    // other data, so the answer stays 32.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "after a restart" : "after an append");
        auto store = openStore(dir);
        ASSERT_TRUE(store);
        if (run == 1) appendNumbers(*store, 33, 34);
        EXPECT_EQ(store->findNewest(seven.dataSha256, seven.spid, seven.keyId),
                  std::optional<std::uint64_t>(32));
        // An entry without repeats is found at its own index, so the search does not simply return
        // the latest of everything.
        EXPECT_EQ(store->findNewest(eight.dataSha256, eight.spid, eight.keyId),
                  std::optional<std::uint64_t>(8));
        EXPECT_EQ(store->findNewest(seven.dataSha256, seven.spid + 1, seven.keyId), std::nullopt);
        // Same spid and key but a digest that no entry has.
        EXPECT_EQ(store->findNewest(quv::tlog::sha256("absent", 6), seven.spid, seven.keyId),
                  std::nullopt);
    }
}

// A child process appends without end and reports through a pipe what was acknowledged. The parent
// kills it in the middle of its work and checks that the log holds at least that much. SIGKILL
// cannot be caught, so no destructor or handler gets to tidy the files.
TEST(Store, EveryAcknowledgedEntrySurvivesSigkill) {
    tlog_test::ScratchDir scratch;
    const std::string dir = scratch.path("log");
    // Only the directory is prepared before the fork. The store is opened in the child, so the
    // lock belongs to the child and is gone when it dies.
    ASSERT_EQ(tlog_test::initLog(dir, logKey()), "");
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(acks[0]);
        std::string error, notice;
        auto store = Store::open(tlog_test::storeOptions(dir, logKey()), error, notice);
        // The child leaves by _exit in each failure, so it never returns into the test framework
        // it was forked from. The codes 3, 4 and 5 tell the parent's message which step failed.
        if (!store) ::_exit(3);
        // Has no end of its own: the loop is left by a failure or by the kill.
        for (std::uint64_t i = 0;; i += 3) {
            std::vector<std::string> lines = {tlog_test::lineNumber(i), tlog_test::lineNumber(i + 1),
                                              tlog_test::lineNumber(i + 2)};
            std::uint64_t first = 0;
            if (!store->append(lines, first, error)) ::_exit(4);
            const std::uint64_t acknowledged = first + 3;
            // Sent only after append has returned, so a number in the pipe never promises more
            // than the store acknowledged. It is a count, not an index: after the batch at first =
            // 57 it reads 60.
            if (::write(acks[1], &acknowledged, sizeof acknowledged) != sizeof acknowledged) ::_exit(5);
        }
    }
    ::close(acks[1]);
    // The highest count reported so far. The parent waits for 60, which is 20 batches, before it
    // kills. Having closed its own writing end, it sees the end of the pipe if the child stops
    // early. Reports still in the pipe after the kill are read too, because they were acknowledged
    // as well.
    std::uint64_t acknowledged = 0;
    std::uint64_t value = 0;
    while (acknowledged < 60 && ::read(acks[0], &value, sizeof value) == sizeof value) acknowledged = value;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    while (::read(acks[0], &value, sizeof value) == sizeof value) acknowledged = value;
    ::close(acks[0]);
    // A child that left by _exit was not killed, so the test would have shown nothing about a
    // crash.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    ASSERT_GE(acknowledged, 60u);
    auto store = openStore(dir);
    ASSERT_TRUE(store);
    // More is allowed: a batch can be stored when the kill comes before its report is sent. Fewer
    // would mean that an acknowledged entry was lost.
    EXPECT_GE(store->size(), acknowledged);
    std::vector<std::string> lines;
    std::string error;
    ASSERT_TRUE(store->entries(0, store->size(), lines, error)) << error;
    // Also covers the entries beyond the last report: whatever the log kept must be the right
    // lines in the right order.
    for (std::uint64_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], tlog_test::lineNumber(i));
    store.reset();
    std::string report;
    // No checkpoint was published in this test, so there is no signature to check and no key to
    // give.
    EXPECT_EQ(logVerify(dir, nullptr, report), 0) << report;
}

// Each case spoils a closed log of 30 entries with checkpoints at 20 and 30, and the check has to
// name the first thing that is wrong.
TEST(LogVerify, FindsAChangedEntryHashOrCheckpoint) {
    const quv::tlog::NoteSigner* const signer = &logKey();
    const auto other = tlog_test::newSigner(kOrigin);
    const auto lineLength = tlog_test::lineNumber(0).size() + 1;
    // The tree file lists leaves and inner nodes in the order they are completed, so a leaf's
    // position is ahead of its entry number: entry 5 is hash 8 and entry 6 is hash 10. Byte 32 *
    // 10 is therefore the first of entry 6's hash. Index records take 8 bytes, so byte 8 * 7
    // belongs to entry 7. Cutting three lines leaves entries 0 to 26, and 27 is the first one
    // missing.
    const struct {
        const char* name;
        std::function<void(const std::string&)> spoil;
        // Null asks for the check without signatures.
        const quv::tlog::VerifierKey* key;
        int code;
        std::string says;
    } cases[] = {
        {"intact", [](const std::string&) {}, &signer->verifierKey(), 0,
         "30 entries, tree intact, 2 checkpoints signed and matching"},
        {"intact, signatures not checked", [](const std::string&) {}, nullptr, 0,
         "2 checkpoints matching (signatures not checked)"},
        {"an entry changed", [&](const std::string& d) { changeByte(d + "/entries", 5 * lineLength + 32); },
         &signer->verifierKey(), 1, "the tree's hash 8 (of entry 5) differs"},
        {"an entry made invalid", [&](const std::string& d) { changeByte(d + "/entries", 5 * lineLength + 2); },
         &signer->verifierKey(), 1, "entry 5 is not an entry"},
        {"a hash changed", [](const std::string& d) { changeByte(d + "/tree", 32 * 10); },
         &signer->verifierKey(), 1, "the tree's hash 10 (of entry 6) differs"},
        {"the wrong key", [](const std::string&) {}, &other->verifierKey(), 1,
         "checkpoint line 1: the note carries no signature"},
        {"the history rewritten under its checkpoints", [](const std::string& d) {
             // Entries and tree made again, consistent with each other, with
             // entry 3 changed; the genuine checkpoints kept.
             std::stringstream kept;
             // The signed checkpoints are read into memory first, because the next statement
             // deletes the whole directory.
             kept << std::ifstream(d + "/checkpoints").rdbuf();
             std::filesystem::remove_all(d);
             auto store = newStore(d);
             std::vector<std::string> lines;
             // Entry 3 gets the contents of number 99, and the other 29 stay as they were.
             // Entries, index and tree then agree with each other, so only the kept checkpoints
             // can give the change away. The first of them, of 20 entries, already covers entry 3.
             for (int i = 0; i < 30; ++i) lines.push_back(tlog_test::lineNumber(i == 3 ? 99 : i));
             std::uint64_t first = 0;
             std::string error;
             ASSERT_TRUE(store->append(lines, first, error)) << error;
             // Closed first, so that the checkpoints are put back into a log no store has open.
             store.reset();
             std::ofstream(d + "/checkpoints", std::ios::trunc) << kept.str();
         },
         &signer->verifierKey(), 1, "checkpoint line 1 does not match the tree of its 20 entries"},
        {"an index record changed", [](const std::string& d) { changeByte(d + "/entries.index", 8 * 7); },
         &signer->verifierKey(), 1, "the index of entry 7 does not match"},
        {"entries removed", [&](const std::string& d) { cutFile(d + "/entries", 3 * lineLength); },
         &signer->verifierKey(), 1, "entry 27 is missing or cut"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tlog_test::ScratchDir scratch;
        const std::string dir = scratch.path("log");
        {
            auto store = newStore(dir);
            std::string note, error;
            appendNumbers(*store, 0, 20);
            // Published between the two batches, so there is a checkpoint of an earlier size, 20,
            // which has to be checked against the first part of the tree.
            ASSERT_TRUE(store->publishCheckpoint(*signer, kOrigin, note, error)) << error;
            appendNumbers(*store, 20, 30);
            ASSERT_TRUE(store->publishCheckpoint(*signer, kOrigin, note, error)) << error;
        }
        // Runs after the block has closed the store, so the damage meets complete files and the
        // last case can make the log anew.
        c.spoil(dir);
        std::string report;
        EXPECT_EQ(logVerify(dir, c.key, report), c.code) << report;
        EXPECT_NE(report.find(c.says), std::string::npos) << report;
    }
}

}  // namespace

namespace {

// Eight threads add 25 entries each through the single-entry call, which may gather waiting
// entries into one batch. Whatever the grouping, each caller must get the index of its own line.
TEST(Store, ConcurrentAddsEachGetTheirOwnDurableEntry) {
    tlog_test::ScratchDir scratch;
    auto store = newStore(scratch.path("log"));
    ASSERT_TRUE(store);
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    // One list for each thread, all made before the threads start. A thread writes to its own list
    // only, so the test needs no lock.
    std::vector<std::vector<std::uint64_t>> indices(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, because the loop goes on changing it while the
        // threads run.
        threads.emplace_back([&, t] {
            for (int k = 0; k < kEach; ++k) {
                std::uint64_t index = 0;
                std::string error;
                // Numbers do not collide between threads, since k stays far below 1000: thread 3
                // adds 3000 to 3024. A line found at an index therefore identifies both the thread
                // and the step.
                if (store->add(tlog_test::lineNumber(static_cast<std::uint64_t>(t * 1000 + k)), index,
                               error)) {
                    // Failed adds are not recorded, so they show up below as a list shorter than
                    // 25.
                    indices[t].push_back(index);
                }
            }
        });
    }
    // All threads must be finished before the lists are read without a lock.
    for (std::thread& thread : threads) thread.join();
    // A line that is no entry is refused alone, before it can join a batch.
    std::uint64_t index = 0;
    std::string error;
    EXPECT_FALSE(store->add("not an entry", index, error));
    EXPECT_NE(error.find("not a log entry"), std::string::npos) << error;
    // 8 * 25 = 200 entries: none lost, none doubled, and none from the refused line.
    ASSERT_EQ(store->size(), std::uint64_t{kThreads * kEach});
    std::vector<std::string> lines;
    ASSERT_TRUE(store->entries(0, store->size(), lines, error)) << error;
    std::set<std::uint64_t> seen;
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(indices[t].size(), std::size_t{kEach});
        for (int k = 0; k < kEach; ++k) {
            const std::uint64_t i = indices[t][k];
            // Inserting an index already present reports false, which would mean that two callers
            // were given the same entry.
            EXPECT_TRUE(seen.insert(i).second) << "index " << i << " handed out twice";
            // The k-th index in a thread's list belongs to its k-th line, provided none of its
            // adds failed, which the size check above has made sure of.
            EXPECT_EQ(lines[i], tlog_test::lineNumber(static_cast<std::uint64_t>(t * 1000 + k)));
        }
    }
    store.reset();
    std::string report;
    // Checks index and tree on disk as well, so concurrent adds must have left the derived files
    // in step with the lines.
    EXPECT_EQ(logVerify(scratch.path("log"), nullptr, report), 0) << report;
}

}  // namespace
