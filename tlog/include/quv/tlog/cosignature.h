// Witness cosignatures of checkpoints (c2sp.org/tlog-cosignature, the
// timestamped Ed25519 kind, "cosignature/v1"): the witness's key ID and
// verifier key, the message a witness signs, and the making, checking and
// reading of one cosignature line.
//
//   key ID        SHA-256(NAME || 0x0A || 0x04 || PUBLIC KEY)[:4], big-endian
//   verifier key  NAME+HEX(KEYID)+BASE64(0x04 || PUBLIC KEY)
//   signed bytes  "cosignature/v1\n" "time T\n" CHECKPOINT TEXT (with its final newline)
//   line          — NAME BASE64(KEYID || u64 T big-endian || ED25519 SIGNATURE)\n
//
// T is the time of the cosignature in seconds since the epoch, at most
// 2^63 - 1. The signed bytes do not name the witness: each witness needs a
// key of its own.
#ifndef QUV_TLOG_COSIGNATURE_H
#define QUV_TLOG_COSIGNATURE_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quv/tlog/note.h"

namespace quv::tlog {

/// The signature type byte of timestamped Ed25519 cosignatures.
inline constexpr std::uint8_t kCosignatureType = 0x04;

/// SHA-256(name || 0x0A || 0x04 || publicKey)[:4] as a big-endian number.
std::uint32_t cosignatureKeyId(std::string_view name,
                               const std::array<std::uint8_t, 32>& publicKey);

/// NAME+HEXKEYID+BASE64(0x04 || publicKey); `key.id` must be cosignatureKeyId's.
std::string formatWitnessKey(const VerifierKey& key);
/// Parses that text (no surrounding white space), checking that the key ID
/// is the one the name and public key give. False with a reason.
bool parseWitnessKey(std::string_view text, VerifierKey& key, std::string& error);

/// The bytes a cosignature at `time` signs: the two header lines and
/// `checkpointText`, the cosigned note's whole text (extension lines
/// included, signature lines not).
std::string cosignedMessage(std::string_view checkpointText, std::uint64_t time);

/// A witness's Ed25519 private key, cosigning under one name.
class Cosigner {
public:
    /// Reads a PEM private key (PKCS#8, unencrypted) that must be Ed25519.
    /// Null with a reason.
    static std::unique_ptr<Cosigner> fromPem(std::string_view pem, const std::string& name,
                                             std::string& error);
    static std::unique_ptr<Cosigner> fromPemFile(const std::string& path, const std::string& name,
                                                 std::string& error);
private:
    struct Key;
    struct Token {
        explicit Token() = default;
    };

public:
    /// Only through fromPem.
    Cosigner(Token, std::unique_ptr<Key> key, VerifierKey verifier);
    ~Cosigner();
    Cosigner(const Cosigner&) = delete;
    Cosigner& operator=(const Cosigner&) = delete;

    /// The witness's verifier key (its id is the cosignature key ID).
    const VerifierKey& verifierKey() const { return verifier_; }
    /// The signature line, with its newline, of a cosignature of
    /// `checkpointText` (a note's text, ending in a newline) at `time`.
    /// False with a reason (a time beyond 2^63 - 1, a text without its final
    /// newline, a signing failure).
    bool cosign(std::string_view checkpointText, std::uint64_t time, std::string& line,
                std::string& error) const;

private:
    std::unique_ptr<Key> key_;
    VerifierKey verifier_;
};

/// Checks one signature line (with or without its newline) as a cosignature
/// of `checkpointText` by `witness`: its name and key ID are the witness's,
/// it holds a time and a valid signature over cosignedMessage. On success
/// `time` is the cosignature's time. False with a reason.
bool verifyCosignature(std::string_view line, std::string_view checkpointText,
                       const VerifierKey& witness, std::uint64_t& time, std::string& error);

/// The time a cosignature line carries, read without checking its signature.
/// False with a reason when the line is not a cosignature's shape.
bool cosignatureTime(std::string_view line, std::uint64_t& time, std::string& error);

}  // namespace quv::tlog

#endif  // QUV_TLOG_COSIGNATURE_H
