// Signed notes (c2sp.org/signed-note) with Ed25519 keys: verifier keys, the
// signer, and the opening of a note against a set of verifier keys, byte for
// byte as that format defines them. Nothing here knows what a note's text
// means; checkpoint.h and proof_file.h give the log's notes their meaning.
//
//   note          TEXT\n\n— NAME BASE64(KEYID || SIG)\n...   (one line per signature)
//   verifier key  NAME+HEX(KEYID)+BASE64(0x01 || PUBLIC KEY)
//   key ID        SHA-256(NAME || 0x0A || 0x01 || PUBLIC KEY)[:4], big-endian
//
// A note may carry signatures of keys its reader does not know (witness
// cosignatures, a key the log rotates to): openNote keeps them, so that a
// note can be passed on, or cosigned, with every signature it came with.
#ifndef QUV_TLOG_NOTE_H
#define QUV_TLOG_NOTE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quv::tlog {

/// Notes, proofs and checkpoints longer than this are refused unread: room
/// for the 16 signatures every verifier must take, of any algorithm (a
/// post-quantum signature line takes some 6 KB), and the text.
inline constexpr std::size_t kMaxNoteLength = 256 * 1024;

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

/// The keys a reader trusts, each known by its name and key ID (a log key,
/// the key it rotates to, witnesses).
class Verifiers {
public:
    /// Adds a key. False, and the set unchanged, when it already holds a key
    /// of that name and key ID: a signature line could not tell them apart.
    bool add(const VerifierKey& key);
    /// The key of that name and key ID, or null.
    const VerifierKey* find(std::string_view name, std::uint32_t id) const;
    /// In the order they were added.
    const std::vector<VerifierKey>& keys() const { return keys_; }

private:
    std::vector<VerifierKey> keys_;
};

/// One signature line of a note.
struct NoteSignature {
    std::string name;
    std::uint32_t id = 0;
    std::vector<std::uint8_t> signature;  ///< the bytes after the key ID
};

/// An opened note: its text and its signatures, in the order of their lines.
struct Note {
    std::string text;                    ///< the signed text, with its final newline
    std::vector<NoteSignature> verified;  ///< of keys of the set, each valid
    std::vector<NoteSignature> unknown;   ///< of other keys, not checked
};

/// Opens a signed note: it is well formed, every signature line of a key in
/// `verifiers` (same name and key ID) is valid, and at least one is there.
/// Lines of other keys are not checked and go to `unknown`. False with a
/// reason (a single invalid line of a known key refuses the note); `out` is
/// then unchanged.
bool openNote(std::string_view note, const Verifiers& verifiers, Note& out, std::string& error);

/// The note's text, a blank line and one line per signature, `verified`
/// then `unknown`: the bytes NoteSigner::sign writes for a single signature,
/// and the bytes openNote read when the signatures of known keys came first
/// (base64 is written canonically). `note.text` must be a text openNote
/// gives or NoteSigner::sign takes.
std::string formatNote(const Note& note);

/// Checks a signed note against one pinned key: the note is well formed, a
/// signature line of that name and key ID is present and valid, and (as the
/// format asks) every line of that name and ID is valid. Lines of other keys
/// are ignored. On success `text` receives the signed text (with its final
/// newline). False with a reason.
bool verifyNote(std::string_view note, const VerifierKey& key, std::string& text,
                std::string& error);

}  // namespace quv::tlog

#endif  // QUV_TLOG_NOTE_H
