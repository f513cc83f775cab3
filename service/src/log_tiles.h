// What the log listener (--log-listen) answers: the transparency log as
// c2sp.org/tlog-tiles at the listener's root, read from the store against the
// newest checkpoint and never beyond it (tlog/README.md, "Tiles").
//
//   GET /checkpoint                 the newest checkpoint, not to be cached
//   GET /tile/<L>/<N>[.p/<W>]       a hash tile, application/octet-stream
//   GET /tile/entries/<N>[.p/<W>]   an entry bundle, the same
//
// A tile's bytes never change once its hashes or entries are in a
// checkpoint: a full tile may be cached for good, a partial one a minute
// (readers move on to the wider tile of a newer checkpoint). A partial tile
// is served at any width up to its level's edge in the newest checkpoint, so
// that a reader holding an older checkpoint still finds that checkpoint's
// partial tiles. 404 for a tile with anything beyond the newest checkpoint
// (asked again, it may be there later: not cached), 400 for a path that is
// not a tile's canonical one, 404 for any other path; the query is ignored,
// as a static server does.
#ifndef QUV_SERVICE_LOG_TILES_H
#define QUV_SERVICE_LOG_TILES_H

#include "net/exchange.h"
#include "transparency_log.h"

namespace quv_service {

/// Cache-Control of a full tile, and of a partial one.
inline constexpr const char* kFullTileCaching = "public, max-age=31536000, immutable";
inline constexpr const char* kPartialTileCaching = "public, max-age=60";

/// The answer to a GET of `req.path` on the log listener. From any thread;
/// takes none of the log's write or checkpoint locks.
Response tileAnswer(const TransparencyLog& log, const Request& req);

}  // namespace quv_service

#endif  // QUV_SERVICE_LOG_TILES_H
