// Publishes the log as tiles (tiles.h) in a folder a web server serves as it
// is: <folder>/checkpoint, <folder>/tile/<L>/..., <folder>/tile/entries/...
//
// A reader of the folder never sees a half-written file, nor a checkpoint
// whose tiles are missing: each file is written to a temporary name in its
// own folder (a hidden name, ".NAME.PID.N.tmp"), synced and renamed into
// place; the folders that changed are synced; the checkpoint comes last.
// Full tiles and full bundles never change once written and are left as
// they are; the partial tiles of the checkpoint's size and the checkpoint
// are written each time. Partial tiles of older checkpoints stay (a reader
// that holds an older checkpoint may still read them). Files are 0644 and
// the folders made here 0755, whatever the umask: this is published data.
//
// One writer per folder. A writer that dies leaves at most its temporary
// files behind, never a changed published file.
#ifndef QUV_TLOG_TILE_WRITER_H
#define QUV_TLOG_TILE_WRITER_H

#include <string>

#include "quv/tlog/store.h"

namespace quv::tlog {

/// Writes into `directory` (made, 0755, when missing; its parent must
/// exist) every tile the tree of the checkpoint `checkpointNote` publishes
/// and that is not there yet, the partial ones again, and then the note,
/// verbatim, as `checkpoint`. The note's size must be within the store and
/// its root the store's root at that size (its signature is the signer's
/// business and is not checked here). A `checkpoint` already in the folder
/// must be of the same origin and one of the store's trees (else the folder
/// is another log's, and its full tiles are not this log's), and not larger
/// than the new one. False with a reason; files written before a failure are
/// whole and right, and `checkpoint` is then the one that was there.
bool writeTiles(const Store& store, const std::string& checkpointNote, const std::string& directory,
                std::string& error);

}  // namespace quv::tlog

#endif  // QUV_TLOG_TILE_WRITER_H
