// The log as static files (c2sp.org/tlog-tiles): the tree's hashes in tiles
// of height 8 and the entries in bundles of 256, named by paths a plain web
// server can serve from a folder. This is the tiles' arithmetic, their bytes
// and their names; tile_writer.h writes them into a folder.
//
//   hash tile     tile/<L>/<N>[.p/<W>]        W hashes of level 8*L subtrees,
//                                             indexes N*256 .. N*256+W-1, 32 bytes each
//   entry bundle  tile/entries/<N>[.p/<W>]    entries N*256 .. N*256+W-1, each as a
//                                             big-endian uint16 length and its bytes
//
// N is written in groups of three digits, all but the last prefixed with
// 'x' (1234067 is x001/x234/067); W (1..255) is there only for a partial
// tile, the right edge of its level. A tree of size S has, on level L,
// floor(S / 256^L) hashes: floor(that / 256) full tiles, then a partial one
// of width (that mod 256) unless it is 0. Its bundles are level 0's tiles.
#ifndef QUV_TLOG_TILES_H
#define QUV_TLOG_TILES_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quv/tlog/merkle.h"

namespace quv::tlog {

/// Levels of the tree one tile spans.
inline constexpr unsigned kTileHeight = 8;
/// Hashes, or entries, in a full tile: 2^kTileHeight.
inline constexpr unsigned kTileWidth = 256;
/// The longest entry an entry bundle can carry (its length is a uint16).
inline constexpr std::size_t kMaxBundledEntry = 0xFFFF;

/// One tile: a hash tile of `level`, or (entries) an entry bundle, whose
/// level is 0.
struct TileId {
    unsigned level = 0;
    std::uint64_t index = 0;
    unsigned width = kTileWidth;  ///< 1..256; 256 is a full tile
    bool entries = false;
    bool operator==(const TileId& other) const {
        return level == other.level && index == other.index && width == other.width &&
               entries == other.entries;
    }
    bool operator!=(const TileId& other) const { return !(*this == other); }
};

/// tile/<L>/<N>[.p/<W>] or tile/entries/<N>[.p/<W>] (the level of an entry
/// bundle is not written). `id` must be valid: width 1..256, level 0..63.
std::string tilePath(const TileId& id);

/// Parses a tile's path, and only its one canonical text: a level of 0..63
/// without leading zeros, groups of exactly three digits with 'x' on all but
/// the last and no group of leading zeros, a width of 1..255 without leading
/// zeros, no other element, no leading or trailing '/'. False otherwise; `id`
/// is then unchanged.
bool parseTilePath(std::string_view path, TileId& id);

/// Whether the tree of `treeSize` entries publishes that tile: a full tile
/// wholly inside its level, or the partial tile of its level's right edge
/// at exactly that edge's width. A partial tile of an older, smaller tree
/// is not the tree's (its full or wider tile is).
bool treeHasTile(std::uint64_t treeSize, const TileId& id);

/// Every tile the tree of `size` entries publishes: its entry bundles
/// first, then the hash tiles level by level from 0 up, each run in the
/// order of its index with the partial tile last. Nothing for size 0.
std::vector<TileId> tilesForSize(std::uint64_t size);

/// The bytes of a hash tile of the tree of `treeSize` entries: its W hashes,
/// read from `source` in one nodes() call. False when the tree does not
/// have that tile (treeHasTile), when `id` is an entry bundle, when the
/// source holds fewer than `treeSize` entries, or on a read error.
bool readHashTile(const NodeSource& source, std::uint64_t treeSize, const TileId& id,
                  std::string& out);

/// The entry bundle of these entries (their bytes, without newline). Throws
/// std::length_error for an entry longer than kMaxBundledEntry (the log's
/// entries are at most 512 bytes).
std::string entryBundle(const std::vector<std::string>& lines);

/// The entries of a bundle: 1 to 256 length-prefixed entries that take up
/// the bytes exactly. False for an empty bundle, a cut one (a length that
/// runs past the end, a lone length byte), more than 256 entries; `lines`
/// is then unchanged.
bool parseEntryBundle(std::string_view bundle, std::vector<std::string>& lines);

}  // namespace quv::tlog

#endif  // QUV_TLOG_TILES_H
