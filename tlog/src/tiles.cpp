/*
 * Splits a Merkle tree's hashes into tiles of up to kTileWidth neighbours, each named by a path,
 * with bundles of the raw entries beside the level 0 tiles. tilesForSize lists what a tree size
 * gives; tilePath turns one tile into its path and parseTilePath turns a path back, accepting a
 * single spelling per tile. A well-formed path may still name a tile the tree lacks, so
 * readHashTile asks treeHasTile before it fetches nodes. No state is kept between calls, and the
 * parsers write their output argument on success only.
 */
#include "quv/tlog/tiles.h"

#include <limits>
#include <stdexcept>

namespace quv::tlog {

namespace {

constexpr unsigned kMaxLevel = 63;

// Hashes on tile level `level` of the tree of `size` entries:
// floor(size / 256^level), 0 from level 8 on.
std::uint64_t hashesOnLevel(std::uint64_t size, unsigned level) {
    // Shifting a 64-bit value by 64 or more is undefined in C++, so the high levels take their 0
    // from the test. A size of 70000 gives 70000, 273, 1 and then 0 hashes on levels 0 to 3.
    return level * kTileHeight >= 64 ? 0 : size >> (level * kTileHeight);
}

// A decimal number of 1 to `maxDigits` digits without leading zeros ("0"
// itself is one), at most `max`.
bool parseTileNumber(std::string_view text, std::size_t maxDigits, std::uint64_t max,
                     std::uint64_t& out) {
    // The callers pass a maxDigits of 2 or 3, which also keeps the sum below far from overflow.
    if (text.empty() || text.size() > maxDigits || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > max) return false;
    out = value;
    return true;
}

std::string threeDigits(std::uint64_t n) {
    std::string out(3, '0');
    for (std::size_t i = 3; i-- > 0; n /= 10) out[i] = static_cast<char>('0' + n % 10);
    return out;
}

// Full tiles come first, then at most one partial tile: 273 hashes give tile 0 with all 256 and
// tile 1 with width 17. Zero hashes give no tile.
void appendLevel(std::vector<TileId>& tiles, std::uint64_t hashes, unsigned level, bool entries) {
    const std::uint64_t full = hashes / kTileWidth;
    for (std::uint64_t n = 0; n < full; ++n) tiles.push_back({level, n, kTileWidth, entries});
    if (hashes % kTileWidth != 0) {
        tiles.push_back({level, full, static_cast<unsigned>(hashes % kTileWidth), entries});
    }
}

}  // namespace

std::string tilePath(const TileId& id) {
    // Groups are put in front from the right, and the last one alone has no x: 1234067 grows from
    // 067 to x234/067 to x001/x234/067. Index 0 stays 000.
    std::string number = threeDigits(id.index % 1000);
    for (std::uint64_t n = id.index / 1000; n > 0; n /= 1000) {
        number = "x" + threeDigits(n % 1000) + "/" + number;
    }
    std::string path =
        "tile/" + (id.entries ? std::string("entries") : std::to_string(id.level)) + "/" + number;
    if (id.width != kTileWidth) path += ".p/" + std::to_string(id.width);
    return path;
}

bool parseTilePath(std::string_view path, TileId& id) {
    std::vector<std::string_view> elements;
    for (std::size_t at = 0;;) {
        const std::size_t slash = path.find('/', at);
        elements.push_back(path.substr(at, slash == std::string_view::npos ? slash : slash - at));
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    // tile, the level, at least one group; a partial tile ends in "NNN.p", W.
    if (elements.size() < 3 || elements[0] != "tile") return false;
    // Built aside, so a refused path leaves id as it was.
    TileId parsed;
    std::uint64_t value = 0;
    if (elements[1] == "entries") {
        parsed.entries = true;
    } else if (parseTileNumber(elements[1], 2, kMaxLevel, value)) {
        parsed.level = static_cast<unsigned>(value);
    } else {
        return false;
    }
    std::size_t groups = elements.size();
    std::string_view last = elements.back();
    if (elements.size() >= 4 && elements[elements.size() - 2].size() == 5 &&
        elements[elements.size() - 2].substr(3) == ".p") {
        // Width 256 is refused as well as 0, because a full tile is written without the .p part.
        if (!parseTileNumber(last, 3, kTileWidth - 1, value) || value == 0) return false;
        parsed.width = static_cast<unsigned>(value);
        groups -= 1;
        last = elements[groups - 1].substr(0, 3);
    }
    // elements[2 .. groups-1]: xNNN ... xNNN NNN, the first not x000 unless alone.
    std::uint64_t index = 0;
    for (std::size_t i = 2; i < groups; ++i) {
        const bool isLast = i + 1 == groups;
        std::string_view group = isLast ? last : elements[i];
        if (!isLast) {
            if (group.size() != 4 || group[0] != 'x') return false;
            group.remove_prefix(1);
        }
        if (group.size() != 3) return false;
        std::uint64_t digits = 0;
        for (const char c : group) {
            if (c < '0' || c > '9') return false;
            digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (i == 2 && !isLast && digits == 0) return false;
        // Tests before multiplying that index * 1000 + digits fits 64 bits: after
        // 18446744073709551 the group 615 just fits and 616 is refused.
        if (index > (std::numeric_limits<std::uint64_t>::max() - digits) / 1000) return false;
        index = index * 1000 + digits;
    }
    parsed.index = index;
    id = parsed;
    return true;
}

bool treeHasTile(std::uint64_t treeSize, const TileId& id) {
    // Width 0 has to go here, or it would match the remainder of a level that fills its tiles
    // exactly.
    if (id.width == 0 || id.width > kTileWidth || (id.entries && id.level != 0)) return false;
    const std::uint64_t hashes = hashesOnLevel(treeSize, id.level);
    const std::uint64_t full = hashes / kTileWidth;
    if (id.width == kTileWidth) return id.index < full;
    return id.index == full && id.width == hashes % kTileWidth;
}

std::vector<TileId> tilesForSize(std::uint64_t size) {
    std::vector<TileId> tiles;
    appendLevel(tiles, size, 0, true);
    for (unsigned level = 0; hashesOnLevel(size, level) > 0; ++level) {
        appendLevel(tiles, hashesOnLevel(size, level), level, false);
    }
    return tiles;
}

bool readHashTile(const NodeSource& source, std::uint64_t treeSize, const TileId& id,
                  std::string& out) {
    // The source may already hold more than treeSize entries; the nodes read cover complete
    // subtrees, which later entries do not change.
    if (id.entries || !treeHasTile(treeSize, id) || source.size() < treeSize) return false;
    std::vector<NodeId> ids;
    ids.reserve(id.width);
    for (unsigned i = 0; i < id.width; ++i) {
        // Tile levels are kTileHeight tree levels apart: tile 1 on tile level 1 starts at node 256
        // of tree level 8.
        ids.push_back({id.level * kTileHeight, id.index * kTileWidth + i});
    }
    std::vector<Hash> hashes;
    if (!source.nodes(ids, hashes) || hashes.size() != ids.size()) return false;
    out.clear();
    out.reserve(hashes.size() * sizeof(Hash));
    for (const Hash& hash : hashes)
        out.append(reinterpret_cast<const char*>(hash.data()), hash.size());
    return true;
}

std::string entryBundle(const std::vector<std::string>& lines) {
    std::string out;
    std::size_t total = 0;
    for (const std::string& line : lines) total += 2 + line.size();
    out.reserve(total);
    for (const std::string& line : lines) {
        if (line.size() > kMaxBundledEntry) {
            throw std::length_error("an entry bundle carries entries of at most 65535 bytes");
        }
        // The length goes first, high byte before low: 300 bytes are written as 0x01 0x2C.
        out.push_back(static_cast<char>(line.size() >> 8));
        out.push_back(static_cast<char>(line.size() & 0xFF));
        out += line;
    }
    return out;
}

bool parseEntryBundle(std::string_view bundle, std::vector<std::string>& lines) {
    std::vector<std::string> parsed;
    std::size_t at = 0;
    while (at < bundle.size()) {
        if (parsed.size() == kTileWidth || bundle.size() - at < 2) return false;
        // Without the unsigned cast a byte from 0x80 up could be sign-extended where char is
        // signed and spoil the length.
        const std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(bundle[at]))
                                       << 8 |
                                   static_cast<unsigned char>(bundle[at + 1]);
        at += 2;
        // Compared by subtraction, as at never passes the end; a length reaching beyond the bundle
        // refuses all of it.
        if (bundle.size() - at < length) return false;
        parsed.emplace_back(bundle.substr(at, length));
        at += length;
    }
    if (parsed.empty()) return false;
    lines = std::move(parsed);
    return true;
}

}  // namespace quv::tlog
