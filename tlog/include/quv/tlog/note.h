// Signed notes (c2sp.org/signed-note) with Ed25519 log keys, the checkpoints
// they carry (c2sp.org/tlog-checkpoint) and the offline proof of one entry
// (c2sp.org/tlog-proof@v1), byte for byte as those formats define them, so
// that any verifier of them reads what this log writes.
//
//   checkpoint    ORIGIN\nSIZE\nBASE64(ROOT)\n\n— NAME BASE64(KEYID || SIG)\n
//   verifier key  NAME+HEX(KEYID)+BASE64(0x01 || PUBLIC KEY)
//   key ID        SHA-256(NAME || 0x0A || 0x01 || PUBLIC KEY)[:4], big-endian
//   proof         c2sp.org/tlog-proof@v1\n[extra BASE64(ENTRY)\n]index N\n
//                 BASE64(HASH)\n... \n CHECKPOINT
//
// The proofs this log hands out carry the entry's line as their extra data:
// it is not trusted as such, but its leaf hash must lead to the signed root.
#ifndef QUV_TLOG_NOTE_H
#define QUV_TLOG_NOTE_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quv/tlog/entry.h"
#include "quv/tlog/merkle.h"

namespace quv::tlog {

/// Notes, proofs and checkpoints longer than this are refused unread.
inline constexpr std::size_t kMaxNoteLength = 64 * 1024;

/// The public half of a log key, as a verifier pins it.
struct VerifierKey {
    std::string name;
    std::uint32_t id = 0;
    std::array<std::uint8_t, 32> publicKey{};
};

/// SHA-256(name || 0x0A || 0x01 || publicKey)[:4] as a big-endian number.
std::uint32_t ed25519KeyId(std::string_view name, const std::array<std::uint8_t, 32>& publicKey);

/// True for a key name the formats allow and our checkpoints use: printable
/// ASCII, no space, no '+', not empty, at most 256 characters.
bool validKeyName(std::string_view name);

/// NAME+HEXKEYID+BASE64(0x01 || publicKey).
std::string formatVerifierKey(const VerifierKey& key);
/// Parses that text (surrounding white space not allowed); also checks that
/// the key ID is the one the name and public key give. False with a reason.
bool parseVerifierKey(std::string_view text, VerifierKey& key, std::string& error);

/// An Ed25519 private key that signs notes under one name.
class NoteSigner {
public:
    /// Reads a PEM private key (PKCS#8, unencrypted) that must be Ed25519.
    /// Null with a reason when the file cannot be read or holds another key.
    static std::unique_ptr<NoteSigner> fromPemFile(const std::string& path, const std::string& name,
                                                   std::string& error);
    /// The same from PEM text.
    static std::unique_ptr<NoteSigner> fromPem(std::string_view pem, const std::string& name,
                                               std::string& error);
    ~NoteSigner();
    NoteSigner(const NoteSigner&) = delete;
    NoteSigner& operator=(const NoteSigner&) = delete;

    const VerifierKey& verifierKey() const { return verifier_; }
    /// The signed note: `text` (which must end in a newline and hold no control
    /// character but newlines), a blank line and this key's signature line.
    /// False with a reason.
    bool sign(std::string_view text, std::string& note, std::string& error) const;

private:
    struct Key;
    NoteSigner(std::unique_ptr<Key> key, VerifierKey verifier);
    std::unique_ptr<Key> key_;
    VerifierKey verifier_;
};

/// Checks a signed note against one pinned key: the note is well formed, a
/// signature line of that name and key ID is present and valid, and (as the
/// format asks) every line of that name and ID is valid. Lines of other keys
/// are ignored. On success `text` receives the signed text (with its final
/// newline). False with a reason.
bool verifyNote(std::string_view note, const VerifierKey& key, std::string& text,
                std::string& error);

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

/// The parts of a c2sp.org/tlog-proof@v1 text.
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

#endif  // QUV_TLOG_NOTE_H
