// The log as tiles: tile paths and their one canonical text, the tiles each
// tree size publishes (the edges of full tiles and levels), hash tiles as the
// tree's subtrees read in one batch, entry bundles and their cuts, and the
// writer's folder: every tile, the right bytes, full tiles never rewritten,
// the checkpoint last, published modes, and no folder of another log or of
// a larger tree written over.
#include "quv/tlog/tiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>

#include "quv/tlog/checkpoint.h"
#include "quv/tlog/store.h"
#include "quv/tlog/tile_writer.h"
#include "tlog_test_support.h"

namespace {
namespace tile_tests {

using quv::tlog::Hash;
using quv::tlog::TileId;

namespace fs = std::filesystem;

// Hashes in a full hash tile and entries in a full bundle: 256. A tile of this width has no ".p/W"
// ending in its path, so the tests take width == kFull as the mark of a full tile.
constexpr unsigned kFull = quv::tlog::kTileWidth;

// Each row is checked both ways, id to text and text to id. The index is written in groups of
// three decimal digits, the highest first, and every group but the last begins with x: 1234067
// gives x001/x234/067. Below 1000 there is one bare group.
TEST(TilePath, FormatsAndParsesTheCanonicalText) {
    const struct {
        const char* name;
        TileId id;
        const char* path;
    } cases[] = {
        {"the first leaf tile", {0, 0, kFull, false}, "tile/0/000"},
        {"a partial tile of one hash", {0, 0, 1, false}, "tile/0/000.p/1"},
        {"the widest partial tile", {0, 999, 255, false}, "tile/0/999.p/255"},
        {"a second group", {1, 1000, kFull, false}, "tile/1/x001/000"},
        {"three groups", {3, 1234067, kFull, false}, "tile/3/x001/x234/067"},
        {"inner groups of zeros", {2, 5000000, 17, false}, "tile/2/x005/x000/000.p/17"},
        {"the highest level and index",
         {63, UINT64_MAX, kFull, false},
         "tile/63/x018/x446/x744/x073/x709/x551/615"},
        {"the first bundle", {0, 0, kFull, true}, "tile/entries/000"},
        {"a partial bundle", {0, 1234067, 7, true}, "tile/entries/x001/x234/067.p/7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quv::tlog::tilePath(c.id), c.path);
        // Starts from values that no row holds, so a parser that returned true without filling in
        // the id would fail the comparison below.
        TileId parsed{9, 9, 9, false};
        ASSERT_TRUE(quv::tlog::parseTilePath(c.path, parsed));
        EXPECT_TRUE(parsed == c.id) << quv::tlog::tilePath(parsed);
    }
}

// Near misses of the canonical text, so that one tile cannot be named by two paths. The 64-bit
// limit is tried at its exact edge: the index ending in x551/616 is UINT64_MAX + 1, while the same
// digits ending in 615 are accepted by the test above.
TEST(TilePath, RefusesEveryOtherText) {
    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"nothing", ""},
        {"no index", "tile/0"},
        {"an empty index", "tile/0/"},
        {"a leading slash", "/tile/0/000"},
        {"a trailing slash", "tile/0/000/"},
        {"another first element", "tiles/0/000"},
        {"a level with a leading zero", "tile/00/000"},
        {"a level beyond 63", "tile/64/000"},
        {"a negative level", "tile/-1/000"},
        {"the go.sum database's data level", "tile/data/000"},
        {"a height element (tile/H/L/N)", "tile/8/0/000"},
        {"entries in capitals", "tile/Entries/000"},
        {"two digits", "tile/0/00"},
        {"four digits", "tile/0/0000"},
        {"a letter", "tile/0/00a"},
        {"a sign", "tile/0/+12"},
        {"a first group of zeros", "tile/0/x000/001"},
        {"an inner group without x", "tile/0/001/000"},
        {"a last group with x", "tile/0/x001"},
        {"a short inner group", "tile/0/x01/000"},
        {"an index beyond 64 bits", "tile/0/x018/x446/x744/x073/x709/x551/616"},
        {"an index far beyond 64 bits", "tile/0/x001/x000/x000/x000/x000/x000/x000/000"},
        {"a full tile's width written", "tile/0/000.p/256"},
        {"width 0", "tile/0/000.p/0"},
        {"a width with a leading zero", "tile/0/000.p/01"},
        {"no width", "tile/0/000.p"},
        {"an empty width", "tile/0/000.p/"},
        {"another suffix", "tile/0/000.q/5"},
        {"an element after the width", "tile/0/000.p/5/6"},
        {"a suffix on an inner group", "tile/0/x001.p/000"},
        {"a bundle's full width written", "tile/entries/000.p/256"},
        {"a bundle with a level", "tile/entries/0/000"},
        {"a newline", "tile/0/000\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TileId parsed{9, 9, 9, false};
        EXPECT_FALSE(quv::tlog::parseTilePath(c.path, parsed));
        // A refused path must leave the caller's id as it was, not half filled with the level or
        // the groups read before the fault.
        EXPECT_TRUE(parsed == (TileId{9, 9, 9, false}));
    }
}

// "entries F+W; 0 F+W; 1 F; ...": per run of tiles (bundles, then each
// level) the count of full tiles and the partial tile's width. A run out of
// order (indexes not 0, 1, ..., the partial not last) is marked.
std::string summary(const std::vector<TileId>& tiles) {
    // For the tiles of a 257-entry tree this gives "entries 1+1; 0 1+1; 1 0+1": one full bundle
    // and one of width 1, the same at level 0, and a single hash at level 1. An empty list gives
    // an empty string.
    std::string out;
    std::size_t at = 0;
    while (at < tiles.size()) {
        const TileId& first = tiles[at];
        std::uint64_t full = 0;
        unsigned partial = 0;
        bool ordered = true;
        // Moves the same `at` as the outer loop and so eats one whole run. The first tile matches
        // itself, so each outer round takes at least one tile and the loop ends.
        for (; at < tiles.size() && tiles[at].entries == first.entries &&
               tiles[at].level == first.level;
             ++at) {
            const TileId& t = tiles[at];
            // `full` counts the full tiles seen so far, which is also the index the next tile must
            // have, full or partial. Once a partial tile was seen, any further tile in the run
            // breaks the order.
            ordered = ordered && partial == 0 && t.index == full;
            if (t.width == kFull) {
                ++full;
            } else {
                partial = t.width;
            }
        }
        if (!out.empty()) out += "; ";
        out += (first.entries ? std::string("entries") : std::to_string(first.level)) + " " +
               std::to_string(full) + (partial != 0 ? "+" + std::to_string(partial) : "") +
               (ordered ? "" : " (out of order)");
    }
    return out;
}

// Level L has size / 256^L hashes, rounded down, cut into tiles of 256. For 65536 entries that is
// 65536, 256 and 1 hashes at levels 0, 1 and 2: 256 full tiles, one full tile, and a partial tile
// of width 1. A level that ends exactly on a tile's edge has no partial tile, and a level without
// hashes is not listed.
TEST(TilesForSize, EveryFullTileAndEachLevelsRightEdge) {
    const struct {
        const char* name;
        std::uint64_t size;
        const char* tiles;
    } cases[] = {
        {"empty", 0, ""},
        {"one entry", 1, "entries 0+1; 0 0+1"},
        {"one short of a full tile", 255, "entries 0+255; 0 0+255"},
        {"one full tile: its root is level 1's first hash", 256, "entries 1; 0 1; 1 0+1"},
        {"one past a full tile", 257, "entries 1+1; 0 1+1; 1 0+1"},
        {"one short of a full level-1 tile", 65535, "entries 255+255; 0 255+255; 1 0+255"},
        {"a full level-1 tile", 65536, "entries 256; 0 256; 1 1; 2 0+1"},
        {"one past it", 65537, "entries 256+1; 0 256+1; 1 1; 2 0+1"},
        // The published example: 273 full level-0 tiles and one of 112, one
        // full level-1 tile and one of 17, a level-2 tile of 1.
        {"70,000 entries", 70000, "entries 273+112; 0 273+112; 1 1+17; 2 0+1"},
        {"2^24 entries", std::uint64_t{1} << 24, "entries 65536; 0 65536; 1 256; 2 1; 3 0+1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(summary(quv::tlog::tilesForSize(c.size)), c.tiles);
    }
}

// Holds treeHasTile to the list from tilesForSize in both directions: what is listed must be
// there, and a close neighbour is there just when it is listed too. The sizes lie on and around
// the edges at 256, 512 and 65536, where a tile turns from partial to full or a new level begins.
TEST(TilesForSize, TheTreeHasTheListedTilesAndNoNeighbour) {
    for (const std::uint64_t size : {1ull, 2ull, 255ull, 256ull, 257ull, 511ull, 512ull, 65535ull,
                                     65536ull, 65537ull, 70000ull}) {
        SCOPED_TRACE(size);
        const std::vector<TileId> tiles = quv::tlog::tilesForSize(size);
        const auto listed = [&tiles](const TileId& t) {
            return std::find(tiles.begin(), tiles.end(), t) != tiles.end();
        };
        std::set<std::string> paths;
        for (const TileId& t : tiles) paths.insert(quv::tlog::tilePath(t));
        // A set drops repeats, so equal counts mean that no tile is listed twice and no two tiles
        // share a path.
        EXPECT_EQ(paths.size(), tiles.size());
        for (const TileId& t : tiles) {
            SCOPED_TRACE(quv::tlog::tilePath(t));
            EXPECT_TRUE(quv::tlog::treeHasTile(size, t));
            // The next index, the level above, and the same place with hashes and entries swapped.
            // Some of these do belong to the tree, such as the bundle beside a level-0 tile, so
            // the expected answer comes from the list and is not simply false.
            std::vector<TileId> near = {{t.level, t.index + 1, t.width, t.entries},
                                        {t.level + 1, t.index, t.width, t.entries},
                                        {t.level, t.index, t.width, !t.entries}};
            // One hash wider or narrower, kept within 1 to 256. With 257 entries, tile 1 of level
            // 0 exists at width 1 only, so width 2 must be denied.
            if (t.width < kFull) near.push_back({t.level, t.index, t.width + 1, t.entries});
            if (t.width > 1) near.push_back({t.level, t.index, t.width - 1, t.entries});
            for (const TileId& n : near) {
                // The level is printed on its own because a bundle's path does not show it: a
                // bundle id with level 1 would otherwise look like the real one in a failure
                // message.
                EXPECT_EQ(quv::tlog::treeHasTile(size, n), listed(n))
                    << quv::tlog::tilePath(n) << " (level " << n.level << ")";
            }
        }
    }
}

// Counts the reads a tile makes of the tree.
class CountingSource : public quv::tlog::NodeSource {
public:
    // Keeps a reference and no copy, so the wrapped source must outlive this object. Both kinds of
    // read are counted and then passed on unchanged, result included.
    explicit CountingSource(const quv::tlog::NodeSource& inner) : inner_(inner) {}
    std::uint64_t size() const override { return inner_.size(); }
    bool node(unsigned level, std::uint64_t index, Hash& out) const override {
        ++singles;
        return inner_.node(level, index, out);
    }
    bool nodes(const std::vector<quv::tlog::NodeId>& ids, std::vector<Hash>& out) const override {
        ++batches;
        return inner_.nodes(ids, out);
    }
    // Mutable because the reads they count are const in the NodeSource interface.
    mutable int singles = 0;
    mutable int batches = 0;

private:
    const quv::tlog::NodeSource& inner_;
};

// The raw hash bytes, not hex, since a hash tile is its hashes laid end to end with nothing
// between them.
std::string bytesOf(const Hash& h) { return std::string(h.begin(), h.end()); }

// The root of the subtree a full hash tile spans: its 256 hashes hashed in
// pairs, level by level.
std::string rootOfFullTile(const std::string& tile) {
    // Expects a full tile of 256 * 32 = 8192 bytes. An empty string would leave no hash for
    // front() at the end.
    std::vector<Hash> level(tile.size() / 32);
    for (std::size_t i = 0; i < level.size(); ++i) {
        std::copy(tile.begin() + static_cast<std::ptrdiff_t>(32 * i),
                  tile.begin() + static_cast<std::ptrdiff_t>(32 * i + 32), level[i].begin());
    }
    // Eight rounds take 256 hashes to 128, 64 and so on down to 1. The pairing would drop an odd
    // last hash, which cannot happen here since 256 is a power of two.
    while (level.size() > 1) {
        std::vector<Hash> up;
        for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
            up.push_back(quv::tlog::nodeHash(level[i], level[i + 1]));
        }
        level = up;
    }
    return bytesOf(level.front());
}

// Compares readHashTile with two independent answers: tiles built up from the leaf hashes alone,
// and single nodes asked of the tree. It also checks that a tile costs one batched read and no
// single ones.
TEST(HashTile, IsTheTreesSubtreesReadInOneBatch) {
    // One leaf more than a full level-1 tile spans (256 * 256), so the largest tree has full tiles
    // at levels 0 and 1 as well as partial ones at levels 0 and 2.
    constexpr std::uint64_t kLeaves = 65537;
    std::vector<Hash> leaves;
    quv::tlog::MemoryTree tree;
    for (std::uint64_t i = 0; i < kLeaves; ++i) {
        leaves.push_back(quv::tlog::leafHash(tlog_test::lineNumber(i)));
        tree.append(leaves.back());
    }
    // The tree keeps all 65537 leaves while tiles are read for smaller sizes. A tile must
    // therefore depend on the size asked for and not on how far the source has grown.
    for (const std::uint64_t size : {1ull, 255ull, 256ull, 257ull, 65535ull, 65536ull, 65537ull}) {
        SCOPED_TRACE(size);
        // What each tile must hold by the tiles' own definition: level 0
        // the leaves, level L+1 the roots of level L's full tiles.
        std::vector<std::string> expected;  // per level, all its hashes
        expected.emplace_back();
        for (std::uint64_t i = 0; i < size; ++i) expected[0] += bytesOf(leaves[i]);
        // Goes up until a level has fewer than 256 hashes and so no full tile to take a root from.
        // For size 65536 the levels hold 65536, 256 and 1 hashes, and the loop stops at level 2.
        for (unsigned level = 0;; ++level) {
            // A reference into the vector that the push_back at the end of the round may move. It
            // must not be used after that call; each round binds it anew.
            const std::string& below = expected[level];
            if (below.size() < 32 * kFull) break;
            std::string up;
            // Only whole tiles pass a root up. For size 257 the last leaf forms a partial tile
            // that adds nothing to level 1, which then holds one hash.
            for (std::size_t at = 0; at + 32 * kFull <= below.size(); at += 32 * kFull) {
                up += rootOfFullTile(below.substr(at, 32 * kFull));
            }
            expected.push_back(up);
        }
        for (const TileId& t : quv::tlog::tilesForSize(size)) {
            if (t.entries) continue;
            SCOPED_TRACE(quv::tlog::tilePath(t));
            // A new counter for each tile, so the counts checked below belong to this one read.
            const CountingSource source(tree);
            std::string tile;
            ASSERT_TRUE(quv::tlog::readHashTile(source, size, t, tile));
            EXPECT_EQ(source.batches, 1);
            EXPECT_EQ(source.singles, 0);
            ASSERT_LT(t.level, expected.size());
            // Tile N of a level starts after N full tiles of 8192 bytes. For 257 entries,
            // tile/0/001.p/1 is the 32 bytes from offset 8192.
            EXPECT_EQ(tile, expected[t.level].substr(32 * kFull * t.index, 32 * t.width));
            std::string fromTree;
            for (unsigned i = 0; i < t.width; ++i) {
                Hash h{};
                // A tile spans eight levels of the binary tree, so its hashes at tile level L are
                // nodes at level 8 * L. Hash 1 of tile/1/000 is node 1 at level 8, the root over
                // leaves 256 to 511.
                ASSERT_TRUE(tree.node(8 * t.level, t.index * kFull + i, h));
                fromTree += bytesOf(h);
            }
            EXPECT_EQ(tile, fromTree);
        }
    }

    // The reader must refuse every tile that the given tree size does not publish, even where the
    // source has the hashes. A tree of 300 has 300 - 256 = 44 hashes in tile 1 of level 0, so
    // width 43 is refused; tile 0 is full there, so its width 255 is refused too.
    const struct {
        const char* name;
        std::uint64_t treeSize;
        TileId id;
    } refused[] = {
        {"an entry bundle", 300, {0, 0, kFull, true}},
        {"a full tile beyond the tree", 300, {0, 1, kFull, false}},
        {"the right edge at another width", 300, {0, 1, 43, false}},
        {"a partial tile where the tree has the full one", 300, {0, 0, 255, false}},
        {"a level the tree does not reach", 65535, {2, 0, 1, false}},
        {"width 0", 300, {0, 0, 0, false}},
        {"a width beyond 256", 300, {0, 0, kFull + 1, false}},
        {"level 8 (2^64 entries)", kLeaves, {8, 0, 1, false}},
        {"a tree larger than the source", 70000, {0, 0, kFull, false}},
        {"the empty tree", 0, {0, 0, 1, false}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        std::string tile;
        EXPECT_FALSE(quv::tlog::readHashTile(tree, c.treeSize, c.id, tile));
    }
}

TEST(EntryBundle, LengthPrefixedEntriesReadBack) {
    // The layout is a two-byte length, high byte first, then the entry's bytes: 300 is 0x012c. The
    // literal holds zero bytes, so its length of 8 is given outright. It is split before "ab"
    // because a and b are hex digits and would be read as part of the \x02 escape.
    EXPECT_EQ(quv::tlog::entryBundle({"ab", "", std::string(300, 'x')}), std::string("\x00\x02"
                                                                                     "ab"
                                                                                     "\x00\x00"
                                                                                     "\x01\x2c",
                                                                                     8) +
                                                                             std::string(300, 'x'));

    // Exactly 256 entries, the most one bundle may hold.
    std::vector<std::string> fullBundle;
    for (std::uint64_t i = 0; i < kFull; ++i) fullBundle.push_back(tlog_test::lineNumber(i));
    const struct {
        const char* name;
        std::vector<std::string> lines;
    } cases[] = {
        {"one entry", {tlog_test::lineNumber(0)}},
        {"a full bundle of the log's entries", fullBundle},
        {"an empty entry and the longest", {"", std::string(quv::tlog::kMaxBundledEntry, 'y')}},
        {"bytes of any value", {std::string("\x00\n\xff\x01", 4)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> parsed;
        ASSERT_TRUE(quv::tlog::parseEntryBundle(quv::tlog::entryBundle(c.lines), parsed));
        EXPECT_EQ(parsed, c.lines);
    }
    // One byte over the longest entry must throw. The length has only two bytes, and an entry cut
    // short or a wrapped length would read back as something else.
    EXPECT_THROW(quv::tlog::entryBundle({std::string(quv::tlog::kMaxBundledEntry + 1, 'z')}),
                 std::length_error);
}

// The format has no count and no end mark, so a bundle cut between two entries is itself a valid,
// shorter bundle. Only the tile's width can tell a reader that entries are missing; the parser can
// refuse just the cuts that fall inside a prefix or an entry.
TEST(EntryBundle, RefusesCutAndOverfullBundles) {
    const std::vector<std::string> lines = {tlog_test::lineNumber(0), tlog_test::lineNumber(1),
                                            tlog_test::lineNumber(2)};
    const std::string bundle = quv::tlog::entryBundle(lines);
    // Each cut: on an entry's end it is the bundle of the entries before.
    std::set<std::size_t> ends;
    std::size_t end = 0;
    // Collects the running offset after each entry, its two length bytes included. The last offset
    // is the whole bundle's size, which the loop below does not reach, so two of the three are
    // tried as cuts.
    for (const std::string& line : lines) ends.insert(end += 2 + line.size());
    // Begins at cut 0, the empty text. That is not an entry's end, so it must be refused and not
    // read as a bundle of no entries.
    for (std::size_t cut = 0; cut < bundle.size(); ++cut) {
        SCOPED_TRACE("cut to " + std::to_string(cut) + " bytes");
        std::vector<std::string> parsed = {"untouched"};
        const bool whole = ends.count(cut) == 1;
        EXPECT_EQ(quv::tlog::parseEntryBundle(bundle.substr(0, cut), parsed), whole);
        if (whole) {
            // The position of the cut among the sorted ends, plus one, is the number of entries
            // before it: a cut at the first end leaves one entry.
            EXPECT_EQ(parsed.size(),
                      static_cast<std::size_t>(std::distance(ends.begin(), ends.find(cut))) + 1);
            EXPECT_TRUE(std::equal(parsed.begin(), parsed.end(), lines.begin()));
        } else {
            // On refusal the output keeps its old content, even when entries before the cut could
            // already be read.
            EXPECT_EQ(parsed, std::vector<std::string>{"untouched"});
        }
    }
    // The limit of 256 entries is the parser's: entryBundle builds the 257-entry text without
    // complaint and parseEntryBundle must turn it down. The last row claims three bytes where two
    // follow.
    const struct {
        const char* name;
        std::string bundle;
    } cases[] = {
        {"257 entries", quv::tlog::entryBundle(std::vector<std::string>(kFull + 1, "e"))},
        {"a lone length byte after the entries", bundle + std::string(1, '\0')},
        {"a length one past the end", std::string("\x00\x03"
                                                  "ab",
                                                  4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> parsed;
        EXPECT_FALSE(quv::tlog::parseEntryBundle(c.bundle, parsed));
    }
    // The same entries, 256 of them, are accepted, so the 257 above were refused for their count
    // alone.
    std::vector<std::string> full;
    EXPECT_TRUE(quv::tlog::parseEntryBundle(
        quv::tlog::entryBundle(std::vector<std::string>(kFull, "e")), full));
}

// A log in a scratch folder, grown and checkpointed on demand, with the
// folder its tiles are written to (not made beforehand).
class TileWriterTest : public ::testing::Test {
protected:
    // A failed ASSERT here ends the set-up, and the test's body is then not run, so the tests may
    // use signer_ and store_ without checking them.
    void SetUp() override {
        signer_ = tlog_test::newSigner(tlog_test::kOrigin);
        ASSERT_TRUE(signer_);
        ASSERT_EQ(tlog_test::initLog(scratch_.path("log"), *signer_), "");
        std::string error;
        std::string notice;
        store_ = quv::tlog::Store::open(tlog_test::storeOptions(scratch_.path("log"), *signer_),
                                        error, notice);
        ASSERT_TRUE(store_) << error;
    }

    // Grows the log to `size` entries and signs its checkpoint.
    std::string growTo(std::uint64_t size) {
        // Starts at the store's present size, so entry i is lineNumber(i) however many steps the
        // log grew in. expectedTile relies on this. Called with the present size, it appends
        // nothing and only signs again.
        std::vector<std::string> lines;
        for (std::uint64_t i = store_->size(); i < size; ++i)
            lines.push_back(tlog_test::lineNumber(i));
        std::uint64_t first = 0;
        std::string error;
        std::string note;
        // EXPECT and not ASSERT, since a function that returns a value cannot use the fatal form.
        // After a failure the note may be unusable and the caller goes on with it.
        EXPECT_TRUE(store_->append(lines, first, error)) << error;
        EXPECT_TRUE(store_->publishCheckpoint(*signer_, tlog_test::kOrigin, note, error)) << error;
        return note;
    }

    bool write(const std::string& note, std::string& error) {
        // Takes the tree's size and root from the note, not from the store, so an older note can
        // be written after the log has grown.
        return quv::tlog::writeTiles(*store_, note, tiles(), error);
    }

    std::string tiles() const { return scratch_.path("tiles"); }

    std::string readTile(const std::string& path) const {
        // A missing file reads as an empty string, which no tile or checkpoint equals, so a
        // comparison with the expected bytes also shows that the file exists.
        std::ifstream in(tiles() + "/" + path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Every file under the tiles' folder, by its path there.
    std::set<std::string> files() const {
        std::set<std::string> out;
        // A folder that was not made yet counts as having no files; the directory iterator would
        // throw on it.
        if (!fs::exists(tiles())) return out;
        for (const auto& item : fs::recursive_directory_iterator(tiles())) {
            if (!item.is_directory()) out.insert(fs::relative(item.path(), tiles()).string());
        }
        return out;
    }

    // Every file under `folder` with its bytes.
    static std::map<std::string, std::string> contents(const std::string& folder) {
        // A snapshot to compare before and after a refused write. The folder must exist. It is
        // static and takes its folder as an argument because the refusal test uses folders other
        // than tiles().
        std::map<std::string, std::string> out;
        for (const auto& item : fs::recursive_directory_iterator(folder)) {
            if (item.is_directory()) continue;
            std::ifstream in(item.path(), std::ios::binary);
            out[item.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        return out;
    }

    // Bundles and hash tiles only. The checkpoint is no tile, so tests that compare with files()
    // add it themselves.
    static std::set<std::string> pathsOf(std::uint64_t size) {
        std::set<std::string> out;
        for (const TileId& t : quv::tlog::tilesForSize(size)) out.insert(quv::tlog::tilePath(t));
        return out;
    }

    // The bytes the tile must hold: from the lines the log was given.
    static std::string expectedTile(const TileId& t, std::uint64_t treeSize) {
        // The bundle at index N begins with entry N * 256. tile/entries/001.p/44 holds entries 256
        // to 299.
        if (t.entries) {
            std::vector<std::string> lines;
            for (unsigned i = 0; i < t.width; ++i)
                lines.push_back(tlog_test::lineNumber(t.index * kFull + i));
            return quv::tlog::entryBundle(lines);
        }
        // Builds a tree of its own from the known lines, so nothing is taken from the store under
        // test. It goes through readHashTile, which the HashTile test checks against plain
        // hashing. The tile must be one that a tree of `treeSize` publishes, or the read fails.
        quv::tlog::MemoryTree tree;
        for (std::uint64_t i = 0; i < treeSize; ++i)
            tree.append(quv::tlog::leafHash(tlog_test::lineNumber(i)));
        std::string tile;
        EXPECT_TRUE(quv::tlog::readHashTile(tree, treeSize, t, tile));
        return tile;
    }

    // Members are destroyed in reverse order, so the store goes before the signer and before the
    // scratch folder its log lies in. Keep this order.
    tlog_test::ScratchDir scratch_;
    std::unique_ptr<quv::tlog::NoteSigner> signer_;
    std::unique_ptr<quv::tlog::Store> store_;
};

TEST_F(TileWriterTest, WritesEveryTileAndTheCheckpointAsPublishedFiles) {
    const std::string note = growTo(300);
    std::string error;
    // With this umask, files and folders made in the ordinary way would be closed to group and
    // others (0600 and 0700). The modes checked below therefore hold only if the writer sets them
    // itself. The umask belongs to the whole process, so it is put back before the ASSERT, which
    // could leave the test early.
    const mode_t umaskBefore = ::umask(077);
    const bool written = write(note, error);
    ::umask(umaskBefore);
    ASSERT_TRUE(written) << error;

    // Six files in all: a full and a 44-wide bundle, the same two at level 0, tile/1/000.p/1, and
    // the checkpoint.
    std::set<std::string> expected = pathsOf(300);
    expected.insert("checkpoint");
    EXPECT_EQ(files(), expected);  // nothing else: no temporary file is left
    EXPECT_EQ(readTile("checkpoint"), note);
    for (const TileId& t : quv::tlog::tilesForSize(300)) {
        SCOPED_TRACE(quv::tlog::tilePath(t));
        EXPECT_EQ(readTile(quv::tlog::tilePath(t)), expectedTile(t, 300));
    }
    struct stat st {};
    // The tiles' folder is checked by itself because the iterator below yields only what is inside
    // it.
    ASSERT_EQ(::stat(tiles().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    for (const auto& item : fs::recursive_directory_iterator(tiles())) {
        SCOPED_TRACE(item.path().string());
        // lstat, so a symbolic link would be judged as a link and not by the file it points to.
        // The mask 07777 also brings in the set-id and sticky bits, which must be clear.
        ASSERT_EQ(::lstat(item.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, item.is_directory() ? 0755u : 0644u);
    }
}

TEST_F(TileWriterTest, LeavesFullTilesAsTheyAreAndKeepsOlderPartialOnes) {
    std::string error;
    const std::string note300 = growTo(300);
    ASSERT_TRUE(write(note300, error)) << error;
    // Full tiles are kept as written: an old time on them stays, as do their
    // inodes (a file renamed over them would be another).
    const std::vector<std::string> full = {"tile/0/000", "tile/entries/000"};
    std::map<std::string, ino_t> inodes;
    for (const std::string& path : full) {
        // Sets both access and modification time to a value that no fresh write would leave. The
        // time shows a rewrite in place, the inode a replacement by rename; either check alone
        // would miss one of them.
        const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (tiles() + "/" + path).c_str(), old, 0), 0);
        struct stat st {};
        ASSERT_EQ(::stat((tiles() + "/" + path).c_str(), &st), 0);
        inodes[path] = st.st_ino;
    }
    const std::string olderPartial = readTile("tile/0/001.p/44");

    const std::string note600 = growTo(600);
    ASSERT_TRUE(write(note600, error)) << error;
    for (const std::string& path : full) {
        SCOPED_TRACE(path);
        struct stat st {};
        ASSERT_EQ(::stat((tiles() + "/" + path).c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, inodes[path]);
        EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    }
    // The union of both trees. At 600 entries tile 1 of level 0 is full, yet tile/0/001.p/44 stays
    // beside tile/0/001, so a reader who still holds the checkpoint of 300 finds the tiles it
    // names.
    std::set<std::string> expected = pathsOf(300);
    const std::set<std::string> now = pathsOf(600);
    expected.insert(now.begin(), now.end());
    expected.insert("checkpoint");
    EXPECT_EQ(files(), expected);
    EXPECT_EQ(readTile("tile/0/001.p/44"), olderPartial);
    EXPECT_EQ(readTile("checkpoint"), note600);
    for (const TileId& t : quv::tlog::tilesForSize(600)) {
        SCOPED_TRACE(quv::tlog::tilePath(t));
        EXPECT_EQ(readTile(quv::tlog::tilePath(t)), expectedTile(t, 600));
    }
}

// A reader trusts that every tile a checkpoint covers can be fetched. So a run that fails halfway
// must leave the old checkpoint in place, and running it again must finish the work.
TEST_F(TileWriterTest, TheCheckpointComesAfterEveryTile) {
    std::string error;
    const std::string note100 = growTo(100);
    ASSERT_TRUE(write(note100, error)) << error;
    // The tree of 300 needs tile/1/000.p/1, the last tile written; a file
    // where its folder goes makes it fail.
    const std::string note300 = growTo(300);
    // A tree of 100 has no level 1, so the name tile/1 is still free. The unnamed stream closes at
    // the end of the statement, so the file is complete before the writer meets it.
    std::ofstream(tiles() + "/tile/1") << "in the way";
    EXPECT_FALSE(write(note300, error));
    EXPECT_NE(error.find(tiles() + "/tile/1"), std::string::npos) << error;
    EXPECT_EQ(readTile("checkpoint"), note100);
    // What was written before is whole, and no temporary file is left.
    std::set<std::string> expected = pathsOf(100);
    // Everything of the tree of 300 except the blocked level is expected beside the tiles of 100.
    // rfind with position 0 tests only whether the path starts with "tile/1/".
    for (const std::string& path : pathsOf(300)) {
        if (path.rfind("tile/1/", 0) != 0) expected.insert(path);
    }
    expected.insert({"checkpoint", "tile/1"});
    EXPECT_EQ(files(), expected);
    for (const TileId& t : quv::tlog::tilesForSize(300)) {
        if (t.level == 1) continue;
        SCOPED_TRACE(quv::tlog::tilePath(t));
        EXPECT_EQ(readTile(quv::tlog::tilePath(t)), expectedTile(t, 300));
    }

    fs::remove(tiles() + "/tile/1");
    // The folder now holds tiles beyond its own checkpoint of 100. That must not count as a larger
    // tree: what the folder publishes is judged by its checkpoint.
    ASSERT_TRUE(write(note300, error)) << error;
    EXPECT_EQ(readTile("checkpoint"), note300);
    EXPECT_EQ(readTile("tile/1/000.p/1"), expectedTile({1, 0, 1, false}, 300));
}

TEST_F(TileWriterTest, RefusesACheckpointThatIsNotTheLogs) {
    const std::string note = growTo(300);
    quv::tlog::Checkpoint checkpoint;
    std::string error;
    ASSERT_TRUE(quv::tlog::checkpointOfNote(note, checkpoint, error)) << error;
    // Signs with the log's own key, so these notes carry a good signature and must be refused for
    // what they say. `c` is a copy, so the caller's checkpoint stays as it is.
    const auto signedAs = [this](quv::tlog::Checkpoint c) {
        std::string signedNote;
        std::string why;
        EXPECT_TRUE(quv::tlog::signCheckpoint(c, *signer_, signedNote, why)) << why;
        return signedNote;
    };
    quv::tlog::Checkpoint otherRoot = checkpoint;
    // One flipped bit is enough to make it another tree's root.
    otherRoot.root[5] ^= 0x01;
    quv::tlog::Checkpoint beyond = checkpoint;
    beyond.size = 301;
    // The log does have a tree of 299 entries, but this checkpoint pairs that size with the root
    // of 300. A check of the size alone would let it pass; the root has to be compared at the
    // checkpoint's own size.
    quv::tlog::Checkpoint smaller = checkpoint;
    smaller.size = 299;
    const struct {
        const char* name;
        std::string note;
    } cases[] = {
        {"not a note", "hello\n"},
        {"another root", signedAs(otherRoot)},
        {"a size beyond the log", signedAs(beyond)},
        {"the root of another size", signedAs(smaller)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that the non-empty error expected below comes from this case and not from the
        // one before.
        error.clear();
        EXPECT_FALSE(write(c.note, error));
        EXPECT_NE(error, "");
        // The refusal must come before anything is made on disk, the folder included.
        EXPECT_FALSE(fs::exists(tiles()));
    }
}

// A folder that already has a checkpoint may only go on with the same log at the same size or a
// larger one. In every refused case the files must stay as they were, byte for byte.
TEST_F(TileWriterTest, RefusesAFolderOfAnotherLogOrOfALargerTree) {
    const std::string note300 = growTo(300);
    const std::string note600 = growTo(600);
    quv::tlog::Checkpoint checkpoint300;
    std::string error;
    ASSERT_TRUE(quv::tlog::checkpointOfNote(note300, checkpoint300, error)) << error;

    // Another log of the same origin and size, of other entries.
    const auto otherSigner = tlog_test::newSigner(tlog_test::kOrigin);
    ASSERT_TRUE(otherSigner);
    ASSERT_EQ(tlog_test::initLog(scratch_.path("other-log"), *otherSigner), "");
    std::string notice;
    const auto other = quv::tlog::Store::open(
        tlog_test::storeOptions(scratch_.path("other-log"), *otherSigner), error, notice);
    ASSERT_TRUE(other) << error;
    std::vector<std::string> lines;
    for (std::uint64_t i = 0; i < 300; ++i) lines.push_back(tlog_test::lineNumber(1000 + i));
    std::uint64_t first = 0;
    std::string otherNote;
    ASSERT_TRUE(other->append(lines, first, error)) << error;
    ASSERT_TRUE(other->publishCheckpoint(*otherSigner, tlog_test::kOrigin, otherNote, error))
        << error;

    // The reverse case: the same size and root as this log's tree of 300, with only the origin
    // changed.
    quv::tlog::Checkpoint otherOrigin = checkpoint300;
    otherOrigin.origin = "other.example/log";
    std::string otherOriginNote;
    ASSERT_TRUE(quv::tlog::signCheckpoint(otherOrigin, *signer_, otherOriginNote, error)) << error;

    const struct {
        const char* name;
        // Prepares the folder for the case. It returns void, as the ASSERTs inside need; a failing
        // one leaves only the lambda, and the loop goes on.
        std::function<void(const std::string& folder)> before;
        std::string note;
        std::string reason;  ///< a part of the error
    } cases[] = {
        {"another log's tiles",
         [&](const std::string& folder) {
             ASSERT_TRUE(quv::tlog::writeTiles(*other, otherNote, folder, error)) << error;
         },
         note300, "publishes another log"},
        {"this log's tree under another origin",
         [&](const std::string& folder) {
             ASSERT_TRUE(quv::tlog::writeTiles(*store_, note300, folder, error)) << error;
             // The tiles stay those of this log and only the checkpoint is replaced, so the
             // refusal rests on the origin it names.
             std::ofstream(folder + "/checkpoint", std::ios::trunc) << otherOriginNote;
         },
         note300, "publishes another log"},
        {"a larger tree of this log",
         [&](const std::string& folder) {
             ASSERT_TRUE(quv::tlog::writeTiles(*store_, note600, folder, error)) << error;
         },
         note300, "already publishes the larger tree of 600 entries"},
        {"a checkpoint that is none",
         [&](const std::string& folder) {
             fs::create_directory(folder);
             std::ofstream(folder + "/checkpoint") << "hello\n";
         },
         note300, "is not a checkpoint"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The number is the row's place in the table, and the check after the loop uses "folder-2"
        // by name. Moving the larger-tree row means changing that name too.
        const std::string folder = scratch_.path("folder-" + std::to_string(n++));
        c.before(folder);
        // Taken after the preparation and before the refused write, so any difference later is the
        // writer's doing.
        const std::map<std::string, std::string> was = contents(folder);
        error.clear();
        EXPECT_FALSE(quv::tlog::writeTiles(*store_, c.note, folder, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_TRUE(contents(folder) == was);
    }
    // The folder's own tree once more is no refusal.
    ASSERT_TRUE(quv::tlog::writeTiles(*store_, note600, scratch_.path("folder-2"), error)) << error;
}

}  // namespace tile_tests
}  // namespace
