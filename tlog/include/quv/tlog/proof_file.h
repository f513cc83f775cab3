// The offline proof of one entry of this log (c2sp.org/tlog-proof@v1): the
// entry's line, its inclusion path and the checkpoint it leads to, byte for
// byte as that format defines them, so that any verifier of them reads what
// this log writes.
//
//   proof  c2sp.org/tlog-proof@v1\n[extra BASE64(ENTRY)\n]index N\n
//          BASE64(HASH)\n... \n CHECKPOINT
//
// The proofs this log hands out carry the entry's line as their extra data:
// it is not trusted as such, but its leaf hash must lead to the signed root.
#ifndef QUV_TLOG_PROOF_FILE_H
#define QUV_TLOG_PROOF_FILE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quv/tlog/checkpoint.h"
#include "quv/tlog/entry.h"
#include "quv/tlog/hash.h"
#include "quv/tlog/note.h"

namespace quv::tlog {

/// The fields of a c2sp.org/tlog-proof@v1 text.
struct ProofFile {
    std::string extra;  ///< the extra data's bytes (empty: no extra line)
    std::uint64_t index = 0;
    std::vector<Hash> path;
    std::string checkpoint;  ///< the signed note, verbatim
};

std::string formatProof(const ProofFile& proof);
/// Parses the framing strictly (the checkpoint is not verified here). False with a reason.
bool parseProof(std::string_view text, ProofFile& proof, std::string& error);

/// What a verified proof shows.
struct ProvenEntry {
    std::string line;  ///< the entry's line
    Entry entry;
    std::uint64_t index = 0;
    Checkpoint checkpoint;
};

/// Verifies a proof of this log offline: the checkpoint carries a valid
/// signature of `key` and names `origin`, the extra data is a valid entry,
/// and the inclusion path leads from its leaf at the index to the
/// checkpoint's root. False with a one-line reason.
bool verifyEntryProof(std::string_view proofText, const VerifierKey& key, std::string_view origin,
                      ProvenEntry& proven, std::string& error);

}  // namespace quv::tlog

#endif  // QUV_TLOG_PROOF_FILE_H
