/*
 * Makes and checks witness cosignatures: Ed25519 signatures over a checkpoint's text and the time
 * of signing. The signed message is built in one function that both signing and verifying call, so
 * the two sides cannot drift apart. A signature line packs key ID, time and signature into one
 * base64 field, and one parser takes it apart for both the verifying and the time-only reader. Key
 * IDs are derived from name and public key, both when a private key is loaded and when a witness
 * key's text is parsed.
 */
#include "quv/tlog/cosignature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <vector>

#include "quv/base64.h"
#include "quv/hex.h"
#include "quv/ossl.h"
#include "quv/tlog/hash.h"
#include "ed25519_pem.h"

namespace quv::tlog {

namespace {

// U+2014 EM DASH and a space: the start of every signature line.
constexpr std::string_view kLinePrefix = "\xE2\x80\x94 ";
// The largest time that fits a signed 64-bit integer; cosign() and parseLine() both hold to it, so
// a line made here can be read back.
constexpr std::uint64_t kMaxTime = (std::uint64_t{1} << 63) - 1;
// Key ID, time, Ed25519 signature.
constexpr std::size_t kCosignatureBytes = 4 + 8 + 64;


// Most significant byte first, the inverse of readBigEndian() over 4 bytes: 0x01020304 gives 01 02
// 03 04.
std::array<std::uint8_t, 4> idBytes(std::uint32_t id) {
    return {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
            static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
}

// `length` is at most 8; with more, the first bytes would be shifted out of the value.
std::uint64_t readBigEndian(const std::uint8_t* bytes, std::size_t length) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < length; ++i) value = (value << 8) | bytes[i];
    return value;
}

// A line "— NAME BASE64" (one final newline allowed) split into its name and
// the decoded bytes of a cosignature.
struct CosignatureLine {
    // A view into the line given to parseLine(), valid only as long as that text is.
    std::string_view name;
    std::uint32_t id = 0;
    std::uint64_t time = 0;
    std::array<std::uint8_t, 64> signature{};
};

// On failure `out` may be partly filled (a time out of range is found after name, ID and time are
// set), so callers pass a local and drop it when this returns false.
bool parseLine(std::string_view line, CosignatureLine& out, std::string& error) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (line.substr(0, kLinePrefix.size()) != kLinePrefix) {
        error = "a signature line starts with U+2014 and a space";
        return false;
    }
    line.remove_prefix(kLinePrefix.size());
    const std::size_t space = line.find(' ');
    // A second space is refused, so neither a trailing space nor a further field can slip into the
    // name or the base64.
    if (space == std::string_view::npos || line.find(' ', space + 1) != std::string_view::npos) {
        error = "a signature line is the key name and the signature, one space between";
        return false;
    }
    const std::string_view name = line.substr(0, space);
    const std::string encoded(line.substr(space + 1));
    if (!validKeyName(name)) {
        error = "the signature line's key name is not a valid key name";
        return false;
    }
    std::vector<std::uint8_t> bytes;
    // Encoding the bytes again and comparing allows one spelling only for each signature, even
    // where the decoder would take several.
    if (!quv::base64::decode(encoded, bytes) || quv::base64::encode(bytes) != encoded) {
        error = "the signature line's signature is not canonical base64";
        return false;
    }
    if (bytes.size() != kCosignatureBytes) {
        error = "a cosignature is a key ID, a time and an Ed25519 signature (76 bytes), not " +
                std::to_string(bytes.size());
        return false;
    }
    out.name = name;
    out.id = static_cast<std::uint32_t>(readBigEndian(bytes.data(), 4));
    out.time = readBigEndian(bytes.data() + 4, 8);
    if (out.time > kMaxTime) {
        error = "the cosignature's time is beyond 2^63 - 1";
        return false;
    }
    // Bytes 0 to 3 are the key ID, 4 to 11 the time and 12 to 75 the signature; the size check
    // above makes this copy exactly 64 bytes.
    std::copy(bytes.begin() + 12, bytes.end(), out.signature.begin());
    return true;
}

}  // namespace

// The ID is the first four bytes of SHA-256 over name, newline, type byte and public key, so the
// same key under another name, or with another type byte, is hashed from a different input. It is
// a short label to pick a key by; the signature is what proves it.
std::uint32_t cosignatureKeyId(std::string_view name,
                               const std::array<std::uint8_t, 32>& publicKey) {
    std::string input(name);
    input += '\n';
    input += static_cast<char>(kCosignatureType);
    input.append(reinterpret_cast<const char*>(publicKey.data()), publicKey.size());
    const Hash digest = sha256(input.data(), input.size());
    return static_cast<std::uint32_t>(readBigEndian(digest.data(), 4));
}

std::string formatWitnessKey(const VerifierKey& key) {
    const auto id = idBytes(key.id);
    std::vector<std::uint8_t> typed{kCosignatureType};
    typed.insert(typed.end(), key.publicKey.begin(), key.publicKey.end());
    return key.name + "+" + quv::hex::encode(id.data(), id.size()) + "+" +
           quv::base64::encode(typed);
}

// Only the first two '+' split the text: base64 may contain '+' itself, so everything after the
// second belongs to the key. `key` is assigned only once all checks have passed.
bool parseWitnessKey(std::string_view text, VerifierKey& key, std::string& error) {
    const std::size_t first = text.find('+');
    const std::size_t second = first == std::string_view::npos ? first : text.find('+', first + 1);
    if (second == std::string_view::npos) {
        error = "a verifier key is NAME+KEYID+KEY";
        return false;
    }
    const std::string_view name = text.substr(0, first);
    const std::string_view id = text.substr(first + 1, second - first - 1);
    const std::string encoded(text.substr(second + 1));
    if (!validKeyName(name)) {
        error = "the verifier key's name is not a valid key name";
        return false;
    }
    if (id.size() != 8 || !quv::hex::isLowerHex(id)) {
        error = "the verifier key's key ID is not 8 lower-case hex digits";
        return false;
    }
    std::vector<std::uint8_t> typed;
    if (!quv::base64::decode(encoded, typed) || typed.size() != 33 ||
        quv::base64::encode(typed) != encoded) {
        error = "the verifier key's key is not base64 of 33 bytes";
        return false;
    }
    // The type byte has its own check, and its own reason, before the ID is computed, because
    // cosignatureKeyId() always hashes the cosignature type and not the byte found here.
    if (typed[0] != kCosignatureType) {
        error = "the verifier key is not a witness cosignature key (type 0x04)";
        return false;
    }
    VerifierKey parsed;
    parsed.name = std::string(name);
    std::copy(typed.begin() + 1, typed.end(), parsed.publicKey.begin());
    // The ID is computed afresh and the written one only compared with it, so a mistyped name or
    // key is noticed here and not later as a signature that fails.
    parsed.id = cosignatureKeyId(parsed.name, parsed.publicKey);
    const auto expected = idBytes(parsed.id);
    if (quv::hex::encode(expected.data(), expected.size()) != id) {
        error = "the verifier key's key ID does not match its name and key";
        return false;
    }
    const quv::ossl::PKey pkey(EVP_PKEY_new_raw_public_key_ex(
        nullptr, "ED25519", nullptr, parsed.publicKey.data(), parsed.publicKey.size()));
    // OpenSSL keeps errors in a queue per thread; it is emptied on success and failure alike so
    // that a later call does not report an old error.
    quv::ossl::clearErrors();
    if (!pkey) {
        error = "the verifier key's key is not an Ed25519 public key";
        return false;
    }
    key = std::move(parsed);
    return true;
}

// The time is part of the signed bytes, so changing it in a line breaks the signature. For time
// 1700000000 the message is "cosignature/v1", then "time 1700000000", then the checkpoint's text,
// each on its own line. Any change to these bytes invalidates existing cosignatures.
std::string cosignedMessage(std::string_view checkpointText, std::uint64_t time) {
    std::string message = "cosignature/v1\ntime " + std::to_string(time) + "\n";
    message.append(checkpointText);
    return message;
}

struct Cosigner::Key {
    quv::ossl::PKey pkey;
};

Cosigner::Cosigner(Token, std::unique_ptr<Key> key, VerifierKey verifier)
    : key_(std::move(key)), verifier_(std::move(verifier)) {}

// Defined here, where Key is complete: the unique_ptr has to know the type to delete it.
Cosigner::~Cosigner() = default;

std::unique_ptr<Cosigner> Cosigner::fromPemFile(const std::string& path, const std::string& name,
                                                std::string& error) {
    std::string text;
    if (!detail::readKeyFile(path, text)) {
        error = "cannot read the witness key " + path;
        return nullptr;
    }
    std::unique_ptr<Cosigner> cosigner = fromPem(text, name, error);
    if (!cosigner) error = "the witness key " + path + ": " + error;
    return cosigner;
}

// The public key comes out of the PEM's private key and the ID is derived from it, so verifier_
// always matches the key that signs.
std::unique_ptr<Cosigner> Cosigner::fromPem(std::string_view pem, const std::string& name,
                                            std::string& error) {
    auto key = std::make_unique<Key>();
    VerifierKey verifier;
    verifier.name = name;
    if (!detail::readEd25519Pem(pem, name, key->pkey, verifier.publicKey, error)) return nullptr;
    verifier.id = cosignatureKeyId(name, verifier.publicKey);
    return std::make_unique<Cosigner>(Token{}, std::move(key), std::move(verifier));
}

// `checkpointText` is the note's text with its final newline but without the blank line and
// signatures. Verifying must be given exactly the same bytes. `line` is set only on success.
bool Cosigner::cosign(std::string_view checkpointText, std::uint64_t time, std::string& line,
                      std::string& error) const {
    if (checkpointText.empty() || checkpointText.back() != '\n') {
        error = "a cosigned text ends in a newline";
        return false;
    }
    if (time > kMaxTime) {
        error = "a cosignature's time is at most 2^63 - 1";
        return false;
    }
    const std::string message = cosignedMessage(checkpointText, time);
    std::array<std::uint8_t, 64> signature{};
    std::size_t length = signature.size();
    quv::ossl::MdCtx ctx(EVP_MD_CTX_new());
    // The digest name is null because Ed25519 does its own hashing, and the whole message goes in
    // one EVP_DigestSign call since OpenSSL offers no piecewise update for it. The && chain stops
    // at the first failure, so a null context is never used.
    const bool signedOk =
        ctx &&
        EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key_->pkey.get(),
                              nullptr) == 1 &&
        EVP_DigestSign(ctx.get(), signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1 &&
        length == signature.size();
    quv::ossl::clearErrors();
    if (!signedOk) {
        error = "the Ed25519 signature could not be made";
        return false;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kCosignatureBytes);
    const auto id = idBytes(verifier_.id);
    bytes.insert(bytes.end(), id.begin(), id.end());
    // Writes the time as eight bytes, highest first, as parseLine() reads them: 258 becomes six
    // zero bytes, then 01 and 02.
    for (int shift = 56; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(time >> shift));
    }
    bytes.insert(bytes.end(), signature.begin(), signature.end());
    line = std::string(kLinePrefix) + verifier_.name + " " + quv::base64::encode(bytes) + "\n";
    return true;
}

bool verifyCosignature(std::string_view line, std::string_view checkpointText,
                       const VerifierKey& witness, std::uint64_t& time, std::string& error) {
    CosignatureLine parsed;
    if (!parseLine(line, parsed, error)) return false;
    // Name and ID are compared first, so a line of another witness gets a reason of its own
    // instead of a failed signature.
    if (parsed.name != witness.name || parsed.id != witness.id) {
        error = "the line is not of the witness key " + witness.name;
        return false;
    }
    // The message is rebuilt with the time from the line, and `time` is handed out only after the
    // signature over it has verified.
    const std::string message = cosignedMessage(checkpointText, parsed.time);
    const quv::ossl::PKey key(EVP_PKEY_new_raw_public_key_ex(
        nullptr, "ED25519", nullptr, witness.publicKey.data(), witness.publicKey.size()));
    quv::ossl::MdCtx ctx(EVP_MD_CTX_new());
    const bool ok =
        key && ctx &&
        EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(),
                                nullptr) == 1 &&
        EVP_DigestVerify(ctx.get(), parsed.signature.data(), parsed.signature.size(),
                         reinterpret_cast<const unsigned char*>(message.data()),
                         message.size()) == 1;
    quv::ossl::clearErrors();
    if (!ok) {
        error = "the cosignature of " + witness.name + " does not verify";
        return false;
    }
    time = parsed.time;
    return true;
}

// Checks the line's form only, not its signature or whose it is: the time is what the line claims.
// Where it has to be proven, take it from verifyCosignature().
bool cosignatureTime(std::string_view line, std::uint64_t& time, std::string& error) {
    CosignatureLine parsed;
    if (!parseLine(line, parsed, error)) return false;
    time = parsed.time;
    return true;
}

}  // namespace quv::tlog
