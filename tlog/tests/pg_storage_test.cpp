// The log's storage in PostgreSQL, against a server of the tests' own (one
// per test binary, a new database per test): what is appended reads back and
// gives the in-memory tree's roots and proofs, an append that does not extend
// the log changes nothing, checkpoints only extend, the identity is fixed,
// a role that may only read and write the tables opens its owner's log, one
// publisher at a time, calls fail with a reason while the server is down
// or frozen and work again once it is back, a lost COMMIT answer is resolved
// before the append returns, and a crash of the server under four writers
// keeps exactly the appends that were acknowledged.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pg_fixture.h"
#include "quv/tlog/checkpoint.h"
#include "quv/tlog/merkle.h"
#include "quv/tlog/pg_storage.h"
#include "quv/tlog/store.h"
#include "tlog_test_support.h"

namespace {

using quv::tlog::Hash;
using quv::tlog::PgStorage;
using quv::tlog::PgStorageOptions;
using quv::tlog::Store;
using tlog_test::kOrigin;
using tlog_test::pgServer;
using Rows = std::vector<std::vector<std::string>>;

using namespace std::chrono_literals;

// The tests' log key, one for the binary.
const quv::tlog::NoteSigner& logKey() {
    // A function-local static is built once even when several threads reach it first together, as
    // the openers in the concurrent-writers test may. Each newSigner call is expected to give a
    // different key, so the signer must be kept: a new one per call would make a second open of
    // the same database fail on its identity.
    static const auto signer = tlog_test::newSigner(kOrigin);
    return *signer;
}

// Long enough for a busy machine, short enough to keep the waits short.
PgStorageOptions optionsFor(const std::string& conninfo) {
    // The identity must be the same for each open of one database, since the first open records it
    // and later ones are compared with it. Tests that need another timeout or identity change the
    // returned copy.
    PgStorageOptions options;
    options.conninfo = conninfo;
    options.statementTimeout = 2000ms;
    options.connectTimeout = 2s;
    options.resolveTimeout = 60s;
    options.identity = {kOrigin, logKey().verifierKey()};
    return options;
}

// A call that fails must fail within this: ten times what any call may wait
// (it catches a hang, not a slow machine).
constexpr auto kNoHang = 60s;

// The range is half-open: numbered(3, 5) gives the lines of 3 and 4, and equal bounds give an
// empty list.
std::vector<std::string> numbered(std::uint64_t from, std::uint64_t to) {
    std::vector<std::string> lines;
    for (std::uint64_t i = from; i < to; ++i) lines.push_back(tlog_test::lineNumber(i));
    return lines;
}

// The hashes that entries [from, to) of `all` complete.
std::vector<Hash> hashesOf(const std::vector<std::string>& all, std::uint64_t from,
                           std::uint64_t to) {
    // The replay starts at entry 0 whatever `from` is, because the nodes above a leaf cover
    // earlier leaves too. With from = 3 and to = 4, leaf 3 completes three hashes: its own, that
    // of leaves 2 and 3, and that of leaves 0 to 3. Leaf 2 completes just its own.
    quv::tlog::CompactRange range;
    std::vector<Hash> out;
    std::vector<Hash> completed;
    for (std::uint64_t i = 0; i < to; ++i) {
        // Emptied for each leaf, so that `out` takes just what this leaf completed.
        completed.clear();
        range.append(quv::tlog::leafHash(all[i]), &completed);
        if (i >= from) out.insert(out.end(), completed.begin(), completed.end());
    }
    return out;
}

// Appends entries [from, to) of lineNumber's to a storage that holds [0, from).
void appendNumbers(PgStorage& storage, std::uint64_t from, std::uint64_t to) {
    // The lines from 0 on are needed for the hashes alone; the append itself carries [from, to).
    // The helper returns void because ASSERT_TRUE needs that, and its failure leaves this helper
    // but not the test that called it.
    const std::vector<std::string> all = numbered(0, to);
    std::string error;
    ASSERT_TRUE(storage.append(from, numbered(from, to), hashesOf(all, from, to), error)) << error;
}

// The reference that the storage is compared with: it is built from the lines alone and never
// touches the database.
quv::tlog::MemoryTree memoryTree(const std::vector<std::string>& lines) {
    quv::tlog::MemoryTree tree;
    for (const std::string& line : lines) tree.append(quv::tlog::leafHash(line));
    return tree;
}

// Signs the root of the first `size` numbered lines, so the note fits a log filled by
// appendNumbers. Passing another origin gives a note of the same size and root but with different
// text. It returns a value, so it can use EXPECT but not ASSERT.
std::string signedCheckpoint(std::uint64_t size, const std::string& origin = kOrigin) {
    const quv::tlog::MemoryTree tree = memoryTree(numbered(0, size));
    quv::tlog::Checkpoint checkpoint;
    checkpoint.origin = origin;
    checkpoint.size = size;
    EXPECT_TRUE(quv::tlog::rootHash(tree, size, checkpoint.root));
    std::string note;
    std::string error;
    EXPECT_TRUE(quv::tlog::signCheckpoint(checkpoint, logKey(), note, error)) << error;
    return note;
}

// The checkpoint is parsed back out of the note, so the two arguments of keepCheckpoint agree. A
// note that does not parse gives false with a reason, just as a refusal by the storage does.
bool keep(PgStorage& storage, const std::string& note, std::string& error) {
    quv::tlog::Checkpoint checkpoint;
    if (!quv::tlog::checkpointOfNote(note, checkpoint, error)) return false;
    return storage.keepCheckpoint(note, checkpoint, error);
}

// Waits for `condition`, polling, up to a generous deadline.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds within = 30s) {
    // The steady clock keeps the deadline right when the machine's wall clock is set during the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + within;
    // The condition is tried before the deadline is looked at, so it runs at least once, and once
    // more after the last sleep.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The tests share the server but not their data: SetUp gives each test a database of its own, and
// the helpers below work on that one. A test that stops, kills or freezes the server affects the
// whole binary, so both SetUp and TearDown see to it that the server runs.
class PgStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An ASSERT that fails here makes GoogleTest skip the test's body but still call TearDown.
        ASSERT_EQ(pgServer().error(), "");
        std::string error;
        ASSERT_TRUE(pgServer().ensureRunning(error)) << error;
        database_ = pgServer().newDatabase(error);
        ASSERT_EQ(error, "");
    }
    // A test that failed with the server stopped or frozen leaves it running
    // for the next.
    void TearDown() override {
        // Without a usable server SetUp has already reported the failure, and there is nothing to
        // bring back up.
        if (!pgServer().error().empty()) return;
        std::string error;
        EXPECT_TRUE(pgServer().ensureRunning(error)) << error;
    }

    std::string conninfo() const { return pgServer().conninfo(database_); }

    // A failed open is reported here without ending the test, and the result is then null. Callers
    // therefore assert on the pointer before they use it.
    std::unique_ptr<PgStorage> open(const PgStorageOptions& options) {
        std::string error;
        auto storage = PgStorage::open(options, error);
        EXPECT_TRUE(storage) << error;
        return storage;
    }
    std::unique_ptr<PgStorage> open() { return open(optionsFor(conninfo())); }

    // The database's counter, entry and hash counts and lines, as one text.
    std::string snapshot() {
        // The lines are compared by content and order, the hashes by their number alone. A log of
        // three entries has 4 hashes: three leaves and the one node over leaves 0 and 1.
        Rows rows;
        std::string error;
        EXPECT_TRUE(pgServer().sql(database_,
                                   "SELECT (SELECT next FROM tlog_counter), (SELECT count(*) FROM "
                                   "tlog_entries), (SELECT count(*) FROM tlog_hashes), (SELECT "
                                   "string_agg(line, '|' ORDER BY idx) FROM tlog_entries)",
                                   rows, error))
            << error;
        std::string text;
        for (const auto& row : rows) {
            for (const auto& value : row) text += value + ";";
        }
        return text;
    }

    std::string database_;
};

TEST_F(PgStorageTest, AppendsReadBackAndGiveTheMemoryTreesRootsAndProofs) {
    std::string error;
    {
        // The block ends the first store, and with it the storage it took over, before the
        // database is opened again below.
        auto storage = open();
        ASSERT_TRUE(storage);
        EXPECT_EQ(storage->size(), 0u);
        auto store = Store::over(std::move(storage), error);
        ASSERT_TRUE(store) << error;
        // The three appends cover a first entry, a long batch and a short one, and `first` must
        // come back as the index at which each batch begins.
        for (const auto& [from, to] :
             {std::pair<std::uint64_t, std::uint64_t>{0, 1}, {1, 20}, {20, 23}}) {
            std::uint64_t first = 0;
            ASSERT_TRUE(store->append(numbered(from, to), first, error)) << error;
            EXPECT_EQ(first, from);
        }
    }
    // Reopened: the tree's peaks come back from the database.
    auto store = Store::over(open(), error);
    ASSERT_TRUE(store) << error;
    ASSERT_EQ(store->size(), 23u);
    std::uint64_t first = 0;
    // At 23 entries the tree has four peaks, over 16, 4, 2 and 1 leaves. Entry 23 joins the last
    // three into one over 8, so a peak restored wrongly would spoil the hashes written here and
    // show in the roots below.
    ASSERT_TRUE(store->append(numbered(23, 40), first, error)) << error;
    const quv::tlog::MemoryTree tree = memoryTree(numbered(0, 40));
    // Goes through each tree size up to 40 and each m below it, 820 pairs. That includes sizes at
    // which earlier appends ended and sizes in the middle of a batch, as well as the consistency
    // proof from the empty tree, m = 0.
    for (std::uint64_t n = 1; n <= 40; ++n) {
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
    // The arguments are a start and a count, not a range: 18 and 5 give entries 18 to 22, read
    // across the border between two appends. A count that runs past the end is cut short. A start
    // equal to the size is an empty success, while a start beyond it is an error.
    std::vector<std::string> lines;
    ASSERT_TRUE(store->entries(18, 5, lines, error)) << error;
    EXPECT_EQ(lines, numbered(18, 23));
    ASSERT_TRUE(store->entries(38, 1000, lines, error)) << error;
    EXPECT_EQ(lines, numbered(38, 40));
    ASSERT_TRUE(store->entries(40, 1, lines, error)) << error;
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(store->entries(41, 1, lines, error));

    // Hashes in the order asked, repeats included, in one read; none beyond the tree.
    auto storage = open();
    ASSERT_TRUE(storage);
    // Forty leaves make 78 stored hashes, twice 40 less one for each of the two peaks (32 and 8),
    // so the positions run from 0 to 77.
    const std::vector<Hash> all = hashesOf(numbered(0, 40), 0, 40);
    ASSERT_EQ(all.size(), quv::tlog::postOrderCount(40));
    // The list holds the last position, the first one and a repeat, out of order, so an answer
    // that was sorted or had its duplicates removed would not match.
    const std::vector<std::uint64_t> positions = {77, 3, 40, 3, 0};
    std::vector<Hash> hashes;
    ASSERT_TRUE(storage->readHashes(positions, hashes, error)) << error;
    ASSERT_EQ(hashes.size(), positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) EXPECT_EQ(hashes[i], all[positions[i]]) << i;
    // Position 78 is the first that does not exist. The valid 5 beside it must not turn the call
    // into a partial success.
    EXPECT_FALSE(storage->readHashes({5, quv::tlog::postOrderCount(40)}, hashes, error));
    EXPECT_NE(error, "");
}

TEST_F(PgStorageTest, LookupFindsTheNewestEntryOfADigestAndKey) {
    // Entries 0, 2 and 5 name one data digest, SPID and KeyID; 3 and 4 the
    // same digest under another KeyID and another SPID.
    const quv::tlog::Entry base = tlog_test::entryNumber(1);
    std::vector<std::string> lines;
    for (int i = 0; i < 6; ++i) {
        quv::tlog::Entry e = base;
        // The signature digest differs for each i, so the six lines are distinct even where
        // digest, SPID and KeyID agree.
        e.signatureSha256 = quv::tlog::sha256(&i, sizeof i);
        if (i == 1) e.dataSha256 = tlog_test::entryNumber(2).dataSha256;
        if (i == 3) e.keyId = base.keyId + 1;
        if (i == 4) e.spid = base.spid + 1;
        std::string line;
        std::string error;
        ASSERT_TRUE(quv::tlog::formatEntry(e, line, error)) << error;
        lines.push_back(line);
    }
    auto storage = open();
    ASSERT_TRUE(storage);
    std::string error;
    ASSERT_TRUE(storage->append(0, lines, hashesOf(lines, 0, 6), error)) << error;
    struct Case {
        const char* name;
        Hash data;
        std::uint32_t spid;
        std::uint32_t keyId;
        std::optional<std::uint64_t> expected;
    };
    const Hash other = tlog_test::entryNumber(3).dataSha256;
    const Case cases[] = {
        {"the newest of three", base.dataSha256, base.spid, base.keyId, 5},
        {"another KeyID", base.dataSha256, base.spid, base.keyId + 1, 3},
        {"another SPID", base.dataSha256, base.spid + 1, base.keyId, 4},
        {"another digest", tlog_test::entryNumber(2).dataSha256, base.spid, base.keyId, 1},
        {"a digest never logged", other, base.spid, base.keyId, std::nullopt},
        {"a key never logged with it", base.dataSha256, base.spid, base.keyId + 2, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a value that no case expects, so a lookup that finds nothing has to clear it
        // and cannot pass by leaving it alone.
        std::optional<std::uint64_t> index = 99;
        ASSERT_TRUE(storage->findNewest(c.data, c.spid, c.keyId, index, error)) << error;
        EXPECT_EQ(index, c.expected);
    }
}

TEST_F(PgStorageTest, AnAppendThatDoesNotExtendTheLogChangesNothing) {
    auto writer = open();
    auto second = open();  // another instance, opened before the writer appends
    ASSERT_TRUE(writer && second);
    appendNumbers(*writer, 0, 3);
    // size() answers with what this instance last learned and does not ask the database, so it is
    // still 0 here. The first case below depends on that stale count.
    ASSERT_EQ(second->size(), 0u);

    const std::vector<std::string> other = numbered(100, 102);
    // The reasonNames are fragments that the error text must contain, such as the count the
    // database holds and the `first` that was asked for.
    struct Case {
        const char* name;
        std::uint64_t first;
        std::vector<std::string> lines;
        std::vector<Hash> hashes;
        std::vector<std::string> reasonNames;
    };
    // Each case is meant to fail for its own reason. Entries 3 and 4 complete four hashes, three
    // by entry 3 and one by entry 4, and the third case passes just the first three. The line that
    // is no entry comes with three hashes, the right number for index 3, so that the line is what
    // gets refused.
    const Case cases[] = {
        {"a second writer's stale first", 0, other, hashesOf(other, 0, 2), {"3", "0"}},
        {"a first beyond the log", 5, numbered(5, 6), hashesOf(numbered(0, 6), 5, 6), {"3", "5"}},
        {"hashes that are not those the lines complete",
         3,
         numbered(3, 5),
         hashesOf(numbered(0, 5), 3, 4),
         {"hashes"}},
        {"a line that is no entry", 3, {"not an entry"}, hashesOf(numbered(0, 4), 3, 4), {"entry"}},
    };
    // Taken once, before the first case, so a change made by any refused append would show in that
    // case and in the ones after it.
    const std::string before = snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(second->append(c.first, c.lines, c.hashes, error));
        for (const std::string& name : c.reasonNames)
            EXPECT_NE(error.find(name), std::string::npos) << error;
        EXPECT_EQ(snapshot(), before);
    }

    // The refusal taught the second instance the count; it appends after the first's.
    EXPECT_EQ(second->size(), 3u);
    // This append starts at 3 and succeeds without a new open, so a refused append leaves the
    // instance usable.
    appendNumbers(*second, 3, 5);
    // The first's count is behind now, but what the database holds reads.
    EXPECT_EQ(writer->size(), 3u);
    std::vector<std::string> lines;
    std::string error;
    // Reading past its own count gives the writer the two entries it did not know of, and raises
    // its count to 5 as a side effect.
    ASSERT_TRUE(writer->readLines(0, 10, lines, error)) << error;
    EXPECT_EQ(lines, numbered(0, 5));
    EXPECT_EQ(writer->size(), 5u);
    std::vector<Hash> hashes;
    // Five entries have 8 hashes, and the last, at position 7, is the hash of leaf 4, which
    // completes nothing else. The second instance wrote it.
    ASSERT_TRUE(second->readHashes({quv::tlog::postOrderCount(5) - 1}, hashes, error)) << error;
    EXPECT_EQ(hashes, std::vector<Hash>{hashesOf(numbered(0, 5), 0, 5).back()});
}

// Two instances' logs over one database: each append lands on top of the
// other's (the tree read again when the database holds more than this one
// knew), indexes stay gap-free, and a checkpoint signed by either covers
// both instances' entries with the one tree's root.
TEST_F(PgStorageTest, TwoInstancesAppendToOneTree) {
    std::string error;
    auto a = Store::over(open(), error);
    ASSERT_TRUE(a) << error;
    auto b = Store::over(open(), error);
    ASSERT_TRUE(b) << error;
    quv::tlog::MemoryTree tree;
    for (std::uint64_t i = 0; i < 12; ++i) {
        // Entries 0, 3, 6 and 9 go through b and the others through a, so each instance meets both
        // a log that the other has extended and, for a, two appends of its own in a row.
        Store& instance = (i % 3 == 0) ? *b : *a;
        std::uint64_t first = 0;
        const std::string line = tlog_test::lineNumber(i);
        ASSERT_TRUE(instance.append({line}, first, error)) << error;
        EXPECT_EQ(first, i);
        tree.append(quv::tlog::leafHash(line));
    }
    std::string note;
    // The last append through b was entry 9, so b knows of 10 entries when it is asked to sign.
    // The checkpoint must still cover all 12, which takes a fresh look at the database.
    ASSERT_TRUE(b->publishCheckpoint(logKey(), kOrigin, note, error)) << error;
    quv::tlog::Checkpoint checkpoint;
    ASSERT_TRUE(quv::tlog::checkpointOfNote(note, checkpoint, error)) << error;
    EXPECT_EQ(checkpoint.size, 12u);
    Hash expected{};
    ASSERT_TRUE(quv::tlog::rootHash(tree, 12, expected));
    EXPECT_EQ(checkpoint.root, expected);
    std::vector<Hash> ours, theirs;
    // The other instance must give a proof that fits the size b signed.
    ASSERT_TRUE(quv::tlog::inclusionProof(*a, 5, 12, ours));
    ASSERT_TRUE(quv::tlog::inclusionProof(tree, 5, 12, theirs));
    EXPECT_EQ(ours, theirs);
}

TEST_F(PgStorageTest, CheckpointsOnlyExtendTheKeptOne) {
    auto storage = open();
    auto reader = open();
    ASSERT_TRUE(storage && reader);
    appendNumbers(*storage, 0, 5);
    // With no checkpoint kept yet the answer is an empty string.
    EXPECT_EQ(storage->latestCheckpoint(), "");
    const std::string kept = signedCheckpoint(3);
    std::string error;
    ASSERT_TRUE(keep(*storage, kept, error)) << error;
    struct Case {
        const char* name;
        std::string note;
    };
    // The log holds 5 entries and the kept checkpoint covers 3. Size 2 would go back and size 6
    // would promise entries that do not exist. The third has the kept size and root but another
    // origin, so its note is not the kept one.
    const Case refused[] = {
        {"a smaller one", signedCheckpoint(2)},
        {"one beyond the entries", signedCheckpoint(6)},
        {"another of the kept size", signedCheckpoint(3, "other.example/log")},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(keep(*storage, c.note, error));
        EXPECT_NE(error, "");
        EXPECT_EQ(storage->latestCheckpoint(), kept);
        EXPECT_EQ(reader->latestCheckpoint(), kept);
    }
    // The same one again is kept already; a larger one extends it.
    EXPECT_TRUE(keep(*storage, kept, error)) << error;
    const std::string newer = signedCheckpoint(5);
    // Kept through one instance and read through the other: the newest checkpoint comes from the
    // database and not from what an instance kept itself.
    ASSERT_TRUE(keep(*reader, newer, error)) << error;
    EXPECT_EQ(storage->latestCheckpoint(), newer);
    auto reopened = open();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->latestCheckpoint(), newer);
}

TEST_F(PgStorageTest, IdentityIsRecordedOnFirstUseAndFixedForLife) {
    {
        auto storage = open();
        ASSERT_TRUE(storage);
        appendNumbers(*storage, 0, 2);
    }
    // Made for the same origin, so that the key alone differs in the first case; the second case
    // changes the origin alone.
    const auto otherKey = tlog_test::newSigner(kOrigin);
    struct Case {
        const char* name;
        quv::tlog::layout::Identity identity;
    };
    const Case cases[] = {
        {"another key", {kOrigin, otherKey->verifierKey()}},
        {"another origin", {"other.example/log", logKey().verifierKey()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PgStorageOptions options = optionsFor(conninfo());
        options.identity = c.identity;
        std::string error;
        // Calls PgStorage::open directly, because the fixture's open() would record the expected
        // refusal as a test failure.
        EXPECT_FALSE(PgStorage::open(options, error));
        EXPECT_NE(error.find("for life"), std::string::npos) << error;
    }
    Rows rows;
    std::string error;
    ASSERT_TRUE(pgServer().sql(database_, "SELECT identity FROM tlog_identity", rows, error))
        << error;
    // One row, still with the identity of the first open: the refused opens neither replaced it
    // nor added another.
    EXPECT_EQ(rows, (Rows{{quv::tlog::layout::formatIdentity({kOrigin, logKey().verifierKey()})}}));
    auto storage = open();
    ASSERT_TRUE(storage);
    EXPECT_EQ(storage->size(), 2u);
}

TEST_F(PgStorageTest, ARoleThatMayOnlyReadAndWriteTheTablesOpensTheLogItsOwnerMade) {
    {
        auto owner = open();
        ASSERT_TRUE(owner);
        appendNumbers(*owner, 0, 2);
    }
    Rows rows;
    std::string error;
    // Roles are the server's: one of this database's own.
    const std::string role = "writer_" + database_;
    ASSERT_TRUE(pgServer().sql(database_,
                               "CREATE ROLE " + role +
                                   " LOGIN; GRANT SELECT, INSERT, UPDATE ON "
                                   "tlog_identity, tlog_counter, tlog_entries, tlog_hashes, "
                                   "tlog_checkpoints TO " +
                                   role,
                               rows, error))
        << error;
    // In a libpq connection string a later keyword overrides an earlier one, so this user counts
    // whatever conninfo() names. The role owns none of the tables and may not delete from them, so
    // opening must get by without any statement that needs the owner.
    auto storage = open(optionsFor(conninfo() + " user=" + role));
    ASSERT_TRUE(storage);
    // From here on the calls go through the remaining kinds of work under those grants: an append,
    // a checkpoint, the publisher lock and a read.
    appendNumbers(*storage, 2, 3);
    ASSERT_TRUE(keep(*storage, signedCheckpoint(3), error)) << error;
    EXPECT_TRUE(storage->acquirePublisher(error)) << error;
    std::vector<std::string> lines;
    ASSERT_TRUE(storage->readLines(0, 3, lines, error)) << error;
    EXPECT_EQ(lines, numbered(0, 3));
}

TEST_F(PgStorageTest, PublisherLockIsHeldByOneStorageAtATime) {
    auto a = open();
    auto b = open();
    ASSERT_TRUE(a && b);
    std::string error;
    ASSERT_TRUE(a->acquirePublisher(error)) << error;
    EXPECT_TRUE(a->acquirePublisher(error)) << error;  // still its own
    EXPECT_FALSE(b->acquirePublisher(error));
    EXPECT_NE(error.find("another instance"), std::string::npos) << error;
    a->releasePublisher();
    ASSERT_TRUE(b->acquirePublisher(error)) << error;
    EXPECT_FALSE(a->acquirePublisher(error));

    // The holder's session dies: the lock goes with it, and the holder knows.
    Rows rows;
    // pg_locks shows the locks of the whole server, hence the filter on this database. Exactly one
    // row is expected: one advisory lock is held, that of b, and its session is ended.
    ASSERT_TRUE(pgServer().sql(database_,
                               "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = "
                               "'advisory' AND granted AND database = (SELECT oid FROM pg_database "
                               "WHERE datname = current_database())",
                               rows, error))
        << error;
    EXPECT_EQ(rows, (Rows{{"t"}}));
    // pg_terminate_backend only sends a signal, so the lock may stay for a moment after the query
    // has returned. That is why a has to poll for it.
    EXPECT_TRUE(eventually([&] { return a->acquirePublisher(error); })) << error;
    // b never called releasePublisher, yet it must not go on taking itself for the holder once its
    // session is gone.
    EXPECT_FALSE(b->acquirePublisher(error));
}

TEST_F(PgStorageTest, CallsFailWithAReasonWhileTheServerIsDownAndWorkWhenItIsBack) {
    auto storage = open();
    ASSERT_TRUE(storage);
    appendNumbers(*storage, 0, 3);
    const std::string kept = signedCheckpoint(3);
    std::string error;
    ASSERT_TRUE(keep(*storage, kept, error)) << error;
    const std::vector<std::string> all = numbered(0, 4);
    const quv::tlog::Entry entry = tlog_test::entryNumber(1);
    struct Call {
        const char* name;
        std::function<bool(std::string&)> run;
    };
    // The same calls run twice, first expected to fail and then to succeed. The append comes first
    // and adds entry 3, which can only work at index 3 if the failed try while the server was down
    // left nothing behind. The reads after it look at entries 0 to 2, which it does not change.
    std::vector<Call> calls = {
        {"append",
         [&](std::string& e) {
             return storage->append(3, numbered(3, 4), hashesOf(all, 3, 4), e);
         }},
        {"readLines",
         [&](std::string& e) {
             std::vector<std::string> lines;
             return storage->readLines(0, 3, lines, e) && lines == numbered(0, 3);
         }},
        {"readHashes",
         [&](std::string& e) {
             std::vector<Hash> hashes;
             return storage->readHashes({0, 1, 2}, hashes, e);
         }},
        {"findNewest",
         [&](std::string& e) {
             std::optional<std::uint64_t> index;
             return storage->findNewest(entry.dataSha256, entry.spid, entry.keyId, index, e) &&
                    index == 1u;
         }},
        {"keepCheckpoint", [&](std::string& e) { return keep(*storage, kept, e); }},
        {"probe", [&](std::string& e) { return storage->probe(e); }},
        {"acquirePublisher", [&](std::string& e) { return storage->acquirePublisher(e); }},
    };
    // Another instance asks nothing while the server is down: the restart
    // leaves its pooled connections dead.
    auto idle = open();
    ASSERT_TRUE(idle);

    ASSERT_TRUE(pgServer().stop(error)) << error;
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        const auto began = std::chrono::steady_clock::now();
        // Cleared so that each call has to give a reason of its own.
        error.clear();
        EXPECT_FALSE(call.run(error));
        EXPECT_NE(error, "");
        EXPECT_LT(std::chrono::steady_clock::now() - began, kNoHang);
    }
    EXPECT_EQ(storage->latestCheckpoint(), kept);  // the newest seen, while none can be read

    ASSERT_TRUE(pgServer().start(error)) << error;
    std::vector<std::string> lines;
    // One try and no retry: the first call after the restart has to cope with dead connections by
    // itself.
    EXPECT_TRUE(idle->readLines(0, 3, lines, error)) << error;
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        EXPECT_TRUE(call.run(error)) << error;
    }
    EXPECT_EQ(storage->size(), 4u);
}

TEST_F(PgStorageTest, AFrozenServerFailsACallAtTheClientsDeadline) {
    PgStorageOptions options = optionsFor(conninfo());
    // Shorter than in the other tests, because here the wait really runs out. A frozen server
    // cannot end the statement itself, so the client has to give up.
    options.statementTimeout = 500ms;
    auto storage = open(options);
    ASSERT_TRUE(storage);
    appendNumbers(*storage, 0, 2);
    const std::vector<std::string> all = numbered(0, 3);
    std::string error;
    ASSERT_TRUE(pgServer().freeze(error)) << error;
    struct Call {
        const char* name;
        std::function<bool(std::string&)> run;
    };
    const Call calls[] = {
        // On a pooled connection: the answer never comes.
        {"append",
         [&](std::string& e) {
             return storage->append(2, numbered(2, 3), hashesOf(all, 2, 3), e);
         }},
        // On a new one: the server never finishes the connection.
        {"probe", [&](std::string& e) { return storage->probe(e); }},
    };
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        const auto began = std::chrono::steady_clock::now();
        EXPECT_FALSE(call.run(error));
        EXPECT_NE(error, "");
        EXPECT_LT(std::chrono::steady_clock::now() - began, kNoHang);
    }
    ASSERT_TRUE(pgServer().thaw(error)) << error;
    // The same entry at the same index again. It is accepted only if the append that timed out did
    // not take effect after the thaw, and the read below shows the entry once.
    EXPECT_TRUE(storage->append(2, numbered(2, 3), hashesOf(all, 2, 3), error)) << error;
    std::vector<std::string> lines;
    ASSERT_TRUE(storage->readLines(0, 10, lines, error)) << error;
    EXPECT_EQ(lines, numbered(0, 3));
}

TEST_F(PgStorageTest, ALostCommitAnswerIsResolvedBeforeTheAppendReturns) {
    // A proxy between the storage and the server that cuts the connection at a COMMIT once armed.
    // It is declared before the storage that connects through it, so it is destroyed after it.
    tlog_test::PgCommitCutter cutter(pgServer().port());
    ASSERT_EQ(cutter.error(), "");
    auto storage = open(optionsFor(pgServer().conninfo(database_, cutter.port())));
    // Goes round the proxy, so what it reads is the database's state whatever happened to the
    // other connection.
    auto direct = open();
    ASSERT_TRUE(storage && direct);
    appendNumbers(*storage, 0, 2);
    using Cut = tlog_test::PgCommitCutter::Cut;
    struct Case {
        const char* name;
        Cut cut;
        bool committed;
    };
    const Case cases[] = {
        {"the COMMIT reached the server, its answer was lost", Cut::kAnswer, true},
        {"the COMMIT never reached the server", Cut::kRequest, false},
    };
    // The next free index. It starts at 2, becomes 5 after the first case, whose three entries are
    // stored, and stays 5 after the second, whose entries are not.
    std::uint64_t n = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> all = numbered(0, n + 3);
        cutter.arm(c.cut);
        std::string error;
        // The result has to say what the database holds: true although the answer was lost, and
        // false when the COMMIT did not arrive.
        EXPECT_EQ(storage->append(n, numbered(n, n + 3), hashesOf(all, n, n + 3), error),
                  c.committed)
            << error;
        // Shows that the cut took place; without it the first case would pass as an ordinary
        // append.
        EXPECT_TRUE(cutter.fired());
        std::vector<std::string> lines;
        ASSERT_TRUE(direct->readLines(n, 10, lines, error)) << error;
        // In the second case n equals the log's size, where a read succeeds with no lines.
        EXPECT_EQ(lines, c.committed ? numbered(n, n + 3) : std::vector<std::string>{});
        if (c.committed) n += 3;
        EXPECT_EQ(storage->size(), n);
    }
    // Through the same proxy the log goes on.
    appendNumbers(*storage, n, n + 1);
}

TEST_F(PgStorageTest, ConcurrentWritersKeepEveryAcknowledgedAppendThroughAServerCrash) {
    constexpr int kWriters = 4;
    // Four instances open the new database at once (one makes the tables).
    std::vector<std::unique_ptr<PgStorage>> storages(kWriters);
    {
        // Both vectors have their full size before the threads start, and each thread writes only
        // its own slot, so no lock is needed.
        std::vector<std::string> errors(kWriters);
        std::vector<std::thread> openers;
        for (int w = 0; w < kWriters; ++w) {
            openers.emplace_back(
                [&, w] { storages[w] = PgStorage::open(optionsFor(conninfo()), errors[w]); });
        }
        // All are joined before the first ASSERT, since leaving the test with a running
        // std::thread object would terminate the process.
        for (std::thread& t : openers) t.join();
        for (int w = 0; w < kWriters; ++w) ASSERT_TRUE(storages[w]) << errors[w];
    }
    struct Attempt {
        std::uint64_t first = 0;
        std::vector<std::string> lines;
        bool acknowledged = false;
    };
    // Each writer fills its own list, and the test reads them only after the join.
    std::vector<std::vector<Attempt>> attempts(kWriters);
    std::atomic<int> acknowledged{0};
    std::atomic<bool> stop{false};
    // Each writer extends the log as it last saw it, with the hashes its
    // lines complete on the stored tree's peaks; another writer's append
    // meanwhile refuses it.
    const auto write = [&](int w) {
        PgStorage& storage = *storages[w];
        for (std::uint64_t round = 0; !stop; ++round) {
            const std::uint64_t first = storage.size();
            std::vector<std::uint64_t> peaks;
            // Walks the set bits of `first` from the highest down, one peak for each. For first =
            // 5 (binary 101), level 2 at offset 0 gives position 6, the node over leaves 0 to 3.
            // The offset then becomes 4, and level 0 gives position 7, leaf 4. For an empty log
            // the list stays empty.
            for (std::uint64_t offset = 0, level = 64; level-- > 0;) {
                if (((first >> level) & 1) == 0) continue;
                peaks.push_back(
                    quv::tlog::postOrderPosition(static_cast<unsigned>(level), offset >> level));
                offset += std::uint64_t{1} << level;
            }
            std::vector<Hash> peakHashes;
            std::string error;
            // Fails while the server is down. No append was tried, so no attempt is recorded.
            if (!storage.readHashes(peaks, peakHashes, error)) {
                std::this_thread::sleep_for(20ms);
                continue;
            }
            quv::tlog::CompactRange range;
            // The peaks go in from left to right, largest first, and stand in for the `first`
            // leaves that this writer did not hash itself.
            range.reset(first, peakHashes);
            Attempt attempt;
            attempt.first = first;
            std::vector<Hash> hashes;
            for (std::uint64_t j = 0; j < 1 + round % 3; ++j) {
                // The numbers are unique, so a line identifies its attempt. With w = 1 and round =
                // 5 there are three lines, 2000020 to 2000022, and round 6 begins at 2000024. A
                // round uses at most three of its four numbers.
                attempt.lines.push_back(tlog_test::lineNumber((w + 1) * 1000000 + round * 4 + j));
                std::vector<Hash> completed;
                range.append(quv::tlog::leafHash(attempt.lines.back()), &completed);
                hashes.insert(hashes.end(), completed.begin(), completed.end());
            }
            attempt.acknowledged = storage.append(first, attempt.lines, hashes, error);
            if (attempt.acknowledged) ++acknowledged;
            attempts[w].push_back(std::move(attempt));
            // Not a connection attempt a millisecond while the server restarts.
            if (!attempts[w].back().acknowledged) std::this_thread::sleep_for(50ms);
        }
    };
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) writers.emplace_back(write, w);
    std::string error;
    // From here to the join the results are collected in flags and not asserted, because the
    // writers must be stopped and joined first. Each step runs only if the one before it
    // succeeded.
    const bool wrote = eventually([&] { return acknowledged >= 20; });
    const bool crashed = wrote && pgServer().kill(error);
    const bool restarted = crashed && pgServer().start(error);
    // Read once the server is up again, so that the 12 further appends show the writers carrying
    // on after the crash with the storages they already had.
    const int before = acknowledged;
    const bool wroteAgain =
        restarted && eventually([&] { return acknowledged >= before + 12; }, 60s);
    stop = true;
    for (std::thread& t : writers) t.join();
    ASSERT_TRUE(wrote && crashed && restarted && wroteAgain) << error;

    auto reader = open();
    ASSERT_TRUE(reader);
    std::vector<std::string> log;
    ASSERT_TRUE(reader->readLines(0, reader->size() + 1000, log, error)) << error;
    std::map<std::string, std::uint64_t> indexOf;
    for (std::uint64_t i = 0; i < log.size(); ++i) indexOf[log[i]] = i;
    // The map keeps one index per line, so a smaller map would mean that some line was stored
    // twice.
    ASSERT_EQ(indexOf.size(), log.size());
    std::size_t acknowledgedLines = 0;
    std::size_t failed = 0;
    for (int w = 0; w < kWriters; ++w) {
        for (const Attempt& attempt : attempts[w]) {
            // Counts both the appends another writer was ahead of and those the crash broke off.
            failed += attempt.acknowledged ? 0 : 1;
            for (std::size_t j = 0; j < attempt.lines.size(); ++j) {
                const auto found = indexOf.find(attempt.lines[j]);
                if (attempt.acknowledged) {
                    ++acknowledgedLines;
                    ASSERT_NE(found, indexOf.end())
                        << "writer " << w << " lost entry " << attempt.first + j;
                    // Being present is not enough: an acknowledged line must stand at the index
                    // its writer was told.
                    EXPECT_EQ(found->second, attempt.first + j);
                } else {
                    // False has to mean not stored, also for an append whose COMMIT was under way
                    // when the server died. A writer that tries again after a false would
                    // otherwise log its entries twice.
                    EXPECT_EQ(found, indexOf.end())
                        << "writer " << w << ": a refused append is in the log";
                }
            }
        }
    }
    // Nothing but what was acknowledged, without a gap (readLines checks the
    // indexes run on), and a tree that is the lines' own at every size.
    EXPECT_EQ(acknowledgedLines, log.size());
    // Without a single failure the run would have tested neither the competition between writers
    // nor the crash.
    EXPECT_GT(failed, 0u);
    Rows rows;
    ASSERT_TRUE(pgServer().sql(database_, "SELECT count(*) FROM tlog_hashes", rows, error))
        << error;
    EXPECT_EQ(rows, (Rows{{std::to_string(quv::tlog::postOrderCount(log.size()))}}));
    auto store = Store::over(std::move(reader), error);
    ASSERT_TRUE(store) << error;
    const quv::tlog::MemoryTree tree = memoryTree(log);
    // Compares the root at each size, so hashes left by a half-written or misplaced append would
    // show at the first size that uses them.
    for (std::uint64_t n = 1; n <= log.size(); ++n) {
        Hash ours{};
        Hash expected{};
        ASSERT_TRUE(quv::tlog::rootHash(*store, n, ours));
        ASSERT_TRUE(quv::tlog::rootHash(tree, n, expected));
        ASSERT_EQ(ours, expected) << n;
    }
}

}  // namespace
