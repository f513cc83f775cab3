// The log's storage: what is appended reads back after a restart, proofs
// from the files equal the in-memory tree's, a crash's unfinished append is
// dropped and nothing acknowledged is lost, and the offline check finds a
// changed entry, hash or checkpoint.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <sstream>

#include "quv/tlog/checkpoint.h"
#include "quv/tlog/store.h"
#include "tlog_test_support.h"

namespace {

using quv::tlog::Hash;
using quv::tlog::Store;

using tlog_test::kOrigin;

std::unique_ptr<Store> openStore(const std::string& dir, std::string* notice = nullptr) {
    std::string error;
    std::string note;
    quv::tlog::StoreOptions options;
    options.directory = dir;
    auto store = Store::open(options, error, note);
    EXPECT_TRUE(store) << error;
    if (notice != nullptr) *notice = note;
    return store;
}

std::string openError(const std::string& dir) {
    std::string error;
    std::string notice;
    quv::tlog::StoreOptions options;
    options.directory = dir;
    EXPECT_FALSE(Store::open(options, error, notice));
    return error;
}

void appendNumbers(Store& store, std::uint64_t from, std::uint64_t to) {
    std::vector<std::string> lines;
    for (std::uint64_t i = from; i < to; ++i) lines.push_back(tlog_test::lineNumber(i));
    std::uint64_t first = 0;
    std::string error;
    ASSERT_TRUE(store.append(lines, first, error)) << error;
    EXPECT_EQ(first, from);
}

quv::tlog::MemoryTree memoryTree(std::uint64_t n) {
    quv::tlog::MemoryTree tree;
    for (std::uint64_t i = 0; i < n; ++i) tree.append(quv::tlog::leafHash(tlog_test::lineNumber(i)));
    return tree;
}

std::uint64_t fileSize(const std::string& path) { return std::filesystem::file_size(path); }

void cutFile(const std::string& path, std::uint64_t by) {
    std::filesystem::resize_file(path, fileSize(path) - by);
}

void changeByte(const std::string& path, std::uint64_t at) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    char c = 0;
    f.get(c);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(c ^ 0x01));
}

int logVerify(const std::string& dir, const quv::tlog::VerifierKey* key, std::string& report) {
    return quv::tlog::verifyLogDirectory(dir, key, kOrigin, report);
}

TEST(Store, EntriesAndProofsReadBackAfterRestart) {
    tlog_test::ScratchDir scratch;
    const std::string dir = scratch.path("log");
    {
        auto store = openStore(dir);
        ASSERT_TRUE(store);
        EXPECT_EQ(store->size(), 0u);
        appendNumbers(*store, 0, 1);
        appendNumbers(*store, 1, 20);
        appendNumbers(*store, 20, 23);
    }
    auto store = openStore(dir);
    ASSERT_TRUE(store);
    ASSERT_EQ(store->size(), 23u);
    appendNumbers(*store, 23, 41);
    const quv::tlog::MemoryTree tree = memoryTree(41);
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
    ASSERT_TRUE(store->entries(18, 5, lines, error)) << error;
    ASSERT_EQ(lines.size(), 5u);
    for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(lines[i], tlog_test::lineNumber(18 + i));
    ASSERT_TRUE(store->entries(39, 1000, lines, error));
    EXPECT_EQ(lines.size(), 2u);
    ASSERT_TRUE(store->entries(41, 1, lines, error));
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(store->entries(42, 1, lines, error));
    std::vector<Hash> path;
    EXPECT_FALSE(quv::tlog::inclusionProof(*store, 41, 42, path));

    // The newest entry of that data and key; entries 10 and 13 share a key.
    const quv::tlog::Entry e = tlog_test::entryNumber(13);
    EXPECT_EQ(store->findNewest(e.dataSha256, e.spid, e.keyId), std::optional<std::uint64_t>(13));
    EXPECT_EQ(store->findNewest(e.dataSha256, e.spid, e.keyId + 1), std::nullopt);
    EXPECT_EQ(store->findNewest(e.dataSha256, e.spid + 1, e.keyId), std::nullopt);

    // Only entries go in.
    std::uint64_t first = 0;
    EXPECT_FALSE(store->append({"not an entry"}, first, error));
    EXPECT_FALSE(store->append({tlog_test::lineNumber(41) + "\n"}, first, error));
    EXPECT_EQ(store->size(), 41u);
}

TEST(Store, OneProcessAtATime) {
    tlog_test::ScratchDir scratch;
    auto store = openStore(scratch.path("log"));
    ASSERT_TRUE(store);
    EXPECT_NE(openError(scratch.path("log")).find("is open in another process"), std::string::npos);
    store.reset();
    EXPECT_TRUE(openStore(scratch.path("log")));
}

TEST(Store, CheckpointsKeptAndRecoveredAtOpen) {
    tlog_test::ScratchDir scratch;
    const std::string dir = scratch.path("log");
    const auto signer = tlog_test::newSigner(kOrigin);
    std::string first, again, second, error;
    {
        auto store = openStore(dir);
        ASSERT_TRUE(store);
        EXPECT_EQ(store->latestCheckpoint(), "");
        appendNumbers(*store, 0, 5);
        ASSERT_TRUE(store->publishCheckpoint(*signer, kOrigin, first, error)) << error;
        ASSERT_TRUE(store->publishCheckpoint(*signer, kOrigin, again, error)) << error;
        EXPECT_EQ(again, first);  // nothing new to cover
        appendNumbers(*store, 5, 9);
        ASSERT_TRUE(store->publishCheckpoint(*signer, kOrigin, second, error)) << error;
        EXPECT_NE(second, first);
    }
    quv::tlog::Checkpoint checkpoint;
    ASSERT_TRUE(quv::tlog::verifyCheckpoint(second, signer->verifierKey(), kOrigin, checkpoint, error));
    EXPECT_EQ(checkpoint.size, 9u);
    std::stringstream lines;
    lines << std::ifstream(dir + "/checkpoints").rdbuf();
    const std::string kept = lines.str();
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
    EXPECT_NE(notice.find("cut checkpoint"), std::string::npos) << notice;
    std::string report;
    EXPECT_EQ(logVerify(dir, &signer->verifierKey(), report), 0) << report;
}

// What a crash can leave: each case cuts or spoils the end of the files
// after 15 acknowledged entries and a 16th whose append did not finish (its
// leaf completes four nodes); the log opens with the 15 and grows again.
// What a crash leaves of the last append of one entry (entry 15): a line
// that is cut, missing or disagrees with its records is dropped; a whole line
// whose records were cut or never written gets them again.
TEST(Store, CrashLeftoversDroppedOrIndexedAgainAtOpen) {
    const auto lineLength = tlog_test::lineNumber(15).size() + 1;
    // The hashes entry 15 adds: its leaf and the four nodes it completes.
    const std::uint64_t lastHashes =
        (quv::tlog::postOrderCount(16) - quv::tlog::postOrderCount(15)) * 32;
    const char* const dropped = "never acknowledged";
    const char* const indexed = "1 entries of the log";
    const struct {
        const char* name;
        std::function<void(const std::string& dir)> spoil;
        std::uint64_t kept;
        const char* notice;
    } cases[] = {
        {"entry line cut", [](const std::string& d) { cutFile(d + "/entries", 7); }, 15, dropped},
        {"entry line missing", [&](const std::string& d) { cutFile(d + "/entries", lineLength); },
         15, dropped},
        {"entry line spoilt", [&](const std::string& d) {
             changeByte(d + "/entries", fileSize(d + "/entries") - lineLength / 2);
         }, 15, dropped},
        {"completed node spoilt", [](const std::string& d) {
             changeByte(d + "/tree", fileSize(d + "/tree") - 1);
         }, 15, dropped},
        {"index record cut", [](const std::string& d) { cutFile(d + "/entries.index", 3); }, 16,
         indexed},
        {"leaf hash cut", [](const std::string& d) { cutFile(d + "/tree", 32 * 4 + 5); }, 16,
         indexed},
        {"completed node missing", [](const std::string& d) { cutFile(d + "/tree", 32); }, 16,
         indexed},
        {"records never written", [&](const std::string& d) {
             cutFile(d + "/entries.index", 8);
             cutFile(d + "/tree", lastHashes);
         }, 16, indexed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tlog_test::ScratchDir scratch;
        const std::string dir = scratch.path("log");
        {
            auto store = openStore(dir);
            appendNumbers(*store, 0, 15);
            appendNumbers(*store, 15, 16);
        }
        c.spoil(dir);
        std::string notice;
        {
            auto store = openStore(dir, &notice);
            ASSERT_TRUE(store);
            EXPECT_EQ(store->size(), c.kept);
            EXPECT_NE(notice.find(c.notice), std::string::npos) << notice;
            std::uint64_t entriesBytes = 0;
            for (std::uint64_t i = 0; i < c.kept; ++i) entriesBytes += tlog_test::lineNumber(i).size() + 1;
            EXPECT_EQ(fileSize(dir + "/entries"), entriesBytes);
            EXPECT_EQ(fileSize(dir + "/entries.index"), c.kept * 8);
            EXPECT_EQ(fileSize(dir + "/tree"), quv::tlog::postOrderCount(c.kept) * 32);
            appendNumbers(*store, c.kept, 19);
        }
        auto store = openStore(dir, &notice);
        EXPECT_TRUE(notice.empty()) << notice;
        Hash ours{}, expected{};
        ASSERT_TRUE(quv::tlog::rootHash(*store, 19, ours));
        ASSERT_TRUE(quv::tlog::rootHash(memoryTree(19), 19, expected));
        EXPECT_EQ(ours, expected);
        std::vector<std::string> lines;
        std::string error;
        ASSERT_TRUE(store->entries(0, 19, lines, error)) << error;
        for (std::uint64_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], tlog_test::lineNumber(i));
        store.reset();
        std::string report;
        EXPECT_EQ(logVerify(dir, nullptr, report), 0) << report;
    }
}

// Entries a checkpoint covered cannot go away quietly: removing them is
// more than a crash leaves, and the store refuses to open.
TEST(Store, RefusesToOpenWhenCheckpointedEntriesAreGone) {
    tlog_test::ScratchDir scratch;
    const std::string dir = scratch.path("log");
    const auto signer = tlog_test::newSigner(kOrigin);
    const auto lineLength = tlog_test::lineNumber(0).size() + 1;
    {
        auto store = openStore(dir);
        appendNumbers(*store, 0, 8);
        std::string note, error;
        ASSERT_TRUE(store->publishCheckpoint(*signer, kOrigin, note, error)) << error;
    }
    cutFile(dir + "/entries", 2 * lineLength);
    EXPECT_NE(openError(dir).find("covers 8 entries, the log holds only 6"), std::string::npos);
}

TEST(Store, EveryAcknowledgedEntrySurvivesSigkill) {
    tlog_test::ScratchDir scratch;
    const std::string dir = scratch.path("log");
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(acks[0]);
        std::string error, notice;
        quv::tlog::StoreOptions options;
        options.directory = dir;
        auto store = Store::open(options, error, notice);
        if (!store) ::_exit(3);
        for (std::uint64_t i = 0;; i += 3) {
            std::vector<std::string> lines = {tlog_test::lineNumber(i), tlog_test::lineNumber(i + 1),
                                              tlog_test::lineNumber(i + 2)};
            std::uint64_t first = 0;
            if (!store->append(lines, first, error)) ::_exit(4);
            const std::uint64_t acknowledged = first + 3;
            if (::write(acks[1], &acknowledged, sizeof acknowledged) != sizeof acknowledged) ::_exit(5);
        }
    }
    ::close(acks[1]);
    std::uint64_t acknowledged = 0;
    std::uint64_t value = 0;
    while (acknowledged < 60 && ::read(acks[0], &value, sizeof value) == sizeof value) acknowledged = value;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    while (::read(acks[0], &value, sizeof value) == sizeof value) acknowledged = value;
    ::close(acks[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    ASSERT_GE(acknowledged, 60u);
    auto store = openStore(dir);
    ASSERT_TRUE(store);
    EXPECT_GE(store->size(), acknowledged);
    std::vector<std::string> lines;
    std::string error;
    ASSERT_TRUE(store->entries(0, store->size(), lines, error)) << error;
    for (std::uint64_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], tlog_test::lineNumber(i));
    store.reset();
    std::string report;
    EXPECT_EQ(logVerify(dir, nullptr, report), 0) << report;
}

TEST(LogVerify, FindsAChangedEntryHashOrCheckpoint) {
    const auto signer = tlog_test::newSigner(kOrigin);
    const auto other = tlog_test::newSigner(kOrigin);
    const auto lineLength = tlog_test::lineNumber(0).size() + 1;
    const struct {
        const char* name;
        std::function<void(const std::string&)> spoil;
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
             kept << std::ifstream(d + "/checkpoints").rdbuf();
             std::filesystem::remove_all(d);
             auto store = openStore(d);
             std::vector<std::string> lines;
             for (int i = 0; i < 30; ++i) lines.push_back(tlog_test::lineNumber(i == 3 ? 99 : i));
             std::uint64_t first = 0;
             std::string error;
             ASSERT_TRUE(store->append(lines, first, error)) << error;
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
            auto store = openStore(dir);
            std::string note, error;
            appendNumbers(*store, 0, 20);
            ASSERT_TRUE(store->publishCheckpoint(*signer, kOrigin, note, error)) << error;
            appendNumbers(*store, 20, 30);
            ASSERT_TRUE(store->publishCheckpoint(*signer, kOrigin, note, error)) << error;
        }
        c.spoil(dir);
        std::string report;
        EXPECT_EQ(logVerify(dir, c.key, report), c.code) << report;
        EXPECT_NE(report.find(c.says), std::string::npos) << report;
    }
}

}  // namespace

namespace {

TEST(Store, ConcurrentAddsEachGetTheirOwnDurableEntry) {
    tlog_test::ScratchDir scratch;
    auto store = openStore(scratch.path("log"));
    ASSERT_TRUE(store);
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    std::vector<std::vector<std::uint64_t>> indices(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kEach; ++k) {
                std::uint64_t index = 0;
                std::string error;
                if (store->add(tlog_test::lineNumber(static_cast<std::uint64_t>(t * 1000 + k)), index,
                               error)) {
                    indices[t].push_back(index);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // A bad line is refused alone, the others of its batch still go in.
    std::uint64_t index = 0;
    std::string error;
    EXPECT_FALSE(store->add("not an entry", index, error));
    EXPECT_NE(error.find("not a log entry"), std::string::npos) << error;
    ASSERT_EQ(store->size(), std::uint64_t{kThreads * kEach});
    std::vector<std::string> lines;
    ASSERT_TRUE(store->entries(0, store->size(), lines, error)) << error;
    std::set<std::uint64_t> seen;
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(indices[t].size(), std::size_t{kEach});
        for (int k = 0; k < kEach; ++k) {
            const std::uint64_t i = indices[t][k];
            EXPECT_TRUE(seen.insert(i).second) << "index " << i << " handed out twice";
            EXPECT_EQ(lines[i], tlog_test::lineNumber(static_cast<std::uint64_t>(t * 1000 + k)));
        }
    }
    store.reset();
    std::string report;
    EXPECT_EQ(logVerify(scratch.path("log"), nullptr, report), 0) << report;
}

}  // namespace
