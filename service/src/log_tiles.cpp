#include "log_tiles.h"

#include "quv/tlog/tiles.h"

#include <string>
#include <string_view>
#include <vector>

namespace quv_service {

namespace {

namespace tlog = quv::tlog;

Response answer(int httpStatus, const char* contentType, std::string body, const char* caching) {
    Response res;
    res.httpStatus = httpStatus;
    res.contentType = contentType;
    res.body = std::move(body);
    res.headers.emplace_back("Cache-Control", caching);
    return res;
}

Response refusal(int httpStatus, const std::string& reason) {
    return answer(httpStatus, "text/plain; charset=utf-8", reason + "\n", "no-cache");
}

// The smallest tree that publishes the tile, or 0 when a tree of `size`
// entries lacks some of its hashes or entries. Within the tree, a partial
// tile of any width is one of a smaller tree's: its bytes are the first W of
// the tile however far the level has grown since.
std::uint64_t treeOfTile(std::uint64_t size, const tlog::TileId& id) {
    const unsigned shift = id.level * tlog::kTileHeight;
    const std::uint64_t hashes = shift < 64 ? size >> shift : 0;  // on the tile's level
    if (hashes < id.width || id.index > (hashes - id.width) / tlog::kTileWidth) return 0;
    return (id.index * tlog::kTileWidth + id.width) << shift;
}

}  // namespace

Response tileAnswer(const TransparencyLog& log, const Request& req) {
    const std::shared_ptr<const NewestCheckpoint> newest = log.newestCheckpoint();
    if (req.path == "/checkpoint") {
        if (!newest) return refusal(503, "no checkpoint yet");
        return answer(200, "text/plain; charset=utf-8", newest->note, "no-cache");
    }
    const std::string_view path(req.path);
    if (path.substr(0, 6) != "/tile/") return refusal(404, "not found");
    tlog::TileId id;
    if (!tlog::parseTilePath(path.substr(1), id)) return refusal(400, "not a tile path");
    if (!newest) return refusal(503, "no checkpoint yet");
    const std::uint64_t tree = treeOfTile(newest->size, id);
    if (tree == 0) {
        return refusal(
            404, "beyond the newest checkpoint, of " + std::to_string(newest->size) + " entries");
    }
    std::string bytes;
    if (id.entries) {
        std::vector<std::string> lines;
        std::string error;
        if (!log.store().entries(id.index * tlog::kTileWidth, id.width, lines, error) ||
            lines.size() != id.width) {
            return refusal(500, "cannot read the log");
        }
        bytes = tlog::entryBundle(lines);
    } else if (!tlog::readHashTile(log.store(), tree, id, bytes)) {
        return refusal(500, "cannot read the log");
    }
    return answer(200, "application/octet-stream", std::move(bytes),
                  id.width == tlog::kTileWidth ? kFullTileCaching : kPartialTileCaching);
}

}  // namespace quv_service
