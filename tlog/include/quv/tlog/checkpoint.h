// The log's checkpoints (c2sp.org/tlog-checkpoint): the signed note of a tree
// size and root for one origin, what a monitor checks when the log shows it a
// newer one, and the text of the consistency proofs it checks them with.
//
//   checkpoint         ORIGIN\nSIZE\nBASE64(ROOT)\n\n— NAME BASE64(KEYID || SIG)\n
//   consistency proof  BASE64(HASH)\n...   (one line per hash)
#ifndef QUV_TLOG_CHECKPOINT_H
#define QUV_TLOG_CHECKPOINT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quv/tlog/hash.h"
#include "quv/tlog/note.h"

namespace quv::tlog {

struct Checkpoint {
    std::string origin;
    std::uint64_t size = 0;
    Hash root{};
};

/// ORIGIN\nSIZE\nBASE64(ROOT)\n
std::string checkpointText(const Checkpoint& checkpoint);
/// Parses a checkpoint's note text; extension lines after the root are
/// allowed and left out. False with a reason.
bool parseCheckpointText(std::string_view text, Checkpoint& checkpoint, std::string& error);
/// The signed checkpoint. False with a reason (an origin that is not a valid name).
bool signCheckpoint(const Checkpoint& checkpoint, const NoteSigner& signer, std::string& note,
                    std::string& error);
/// Verifies the note's signature by `key` and that it is a checkpoint of
/// `origin`. False with a reason.
bool verifyCheckpoint(std::string_view note, const VerifierKey& key, std::string_view origin,
                      Checkpoint& checkpoint, std::string& error);
/// The checkpoint a signed note carries (its text, before the note's last
/// blank line), read without checking any signature: for a note whose
/// signature its reader made itself or does not hold the key to check.
/// False with a reason.
bool checkpointOfNote(std::string_view note, Checkpoint& out, std::string& error);

/// What a monitor checks when the log shows it a newer checkpoint: `newNote`
/// carries a valid signature of `key` for `origin`, its tree is not smaller
/// than the one of `keptNote` (the newest it checked before), and `proof`
/// (the log's consistency proof between the two sizes) shows that the kept
/// tree is a prefix of the new one: no entry it covered was changed, removed
/// or reordered. An empty `keptNote` (the first run) checks the signature
/// only. On success `accepted` is the new checkpoint, to be kept next. False
/// with a one-line reason.
bool verifyCheckpointUpdate(std::string_view keptNote, std::string_view newNote,
                            const std::vector<Hash>& proof, const VerifierKey& key,
                            std::string_view origin, Checkpoint& accepted, std::string& error);

/// Base64 lines of a consistency proof, one hash a line, and their parser.
std::string formatHashLines(const std::vector<Hash>& hashes);
bool parseHashLines(std::string_view text, std::vector<Hash>& hashes, std::string& error);

}  // namespace quv::tlog

#endif  // QUV_TLOG_CHECKPOINT_H
