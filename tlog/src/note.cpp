/*
 * Signs texts as notes, opens notes against known keys, and turns verifier keys into text and
 * back. A note is the text, a blank line and signature lines that each carry a key name and base64
 * of a four-byte key ID with the signature. On the signing side a PEM key becomes a signer whose
 * ID is derived from its name and public key. On the opening side parsed verifier keys are
 * collected in a Verifiers, which openNote searches by name and ID for each signature line. Both
 * sides apply the same byte check and the same big-endian ID, so what sign writes openNote can
 * read. Failures come back as false or null with a reason in the error string.
 */
#include "quv/tlog/note.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "quv/base64.h"
#include "quv/hex.h"
#include "quv/ossl.h"
#include "quv/tlog/hash.h"
#include "ed25519_pem.h"
#include "text_fields.h"

namespace quv::tlog {

namespace {

// Stands before the 32 key bytes both in a verifier key's base64 and in the hashed input of the
// key ID, so another value would change every ID and make existing verifier keys unreadable.
constexpr std::uint8_t kEd25519Type = 0x01;
// U+2014 EM DASH and a space: the start of every signature line.
constexpr std::string_view kSignaturePrefix = "\xE2\x80\x94 ";
// Bounds the work one note can cause: openNote refuses a note of 101 lines before it decodes or
// verifies a single one.
constexpr std::size_t kMaxSignatureLines = 100;

// Valid UTF-8 (shortest forms, no surrogates) without the ASCII control
// characters below U+0020 other than newline: what a signed note may hold.
// Any other code point is text (DEL and the C1 controls among them).
bool validNoteBytes(std::string_view text) {
    // The loop has no step of its own, since each pass advances by the length of the character it
    // read.
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 && c != '\n') return false;
            ++i;
            continue;
        }
        // The lead byte gives the length and the top bits of the code point, and every further
        // byte adds six bits. For E2 80 94 the value goes 0x2, 0x80, 0x2014, the em dash.
        std::size_t length = 0;
        std::uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            cp = c & 0x1Fu;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            cp = c & 0x0Fu;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            cp = c & 0x07u;
        } else {
            // A continuation byte where a character should start, or a byte from 0xF8 up.
            return false;
        }
        // Must come before the inner loop, which would otherwise read past the end when the text
        // stops in the middle of a character.
        if (i + length > text.size()) return false;
        for (std::size_t j = 1; j < length; ++j) {
            const auto d = static_cast<unsigned char>(text[i + j]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3Fu);
        }
        // The smallest code point that needs this length. C0 AF decodes to 0x2F, which is below
        // 0x80 and so is refused as an overlong form.
        const std::uint32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// Null when OpenSSL does not accept the bytes. The error queue is left as it is, so clearing it is
// up to the caller.
quv::ossl::PKey publicKeyOf(const std::array<std::uint8_t, 32>& raw) {
    return quv::ossl::PKey(
        EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, raw.data(), raw.size()));
}

// Builds the key anew for each signature and verifies in one shot. No digest is named because
// Ed25519 hashes the message itself.
bool ed25519Verify(const std::array<std::uint8_t, 32>& publicKey, std::string_view message,
                   const std::uint8_t* signature, std::size_t signatureLength) {
    const quv::ossl::PKey key = publicKeyOf(publicKey);
    quv::ossl::MdCtx ctx(EVP_MD_CTX_new());
    // The order matters: the key, the context and the length of 64 are tested before any call uses
    // them, so a signature of another length is simply not valid.
    const bool ok =
        key && ctx && signatureLength == 64 &&
        EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(),
                                nullptr) == 1 &&
        EVP_DigestVerify(ctx.get(), signature, signatureLength,
                         reinterpret_cast<const unsigned char*>(message.data()),
                         message.size()) == 1;
    // OpenSSL queues errors per thread, so those of a failed verification would otherwise turn up
    // in a later, unrelated call.
    quv::ossl::clearErrors();
    return ok;
}

// Returning -1 makes reading an encrypted key fail. Without a callback OpenSSL would ask for the
// passphrase on the terminal and block the process.
int noPassphrase(char*, int, int, void*) { return -1; }

// "the key A", "the keys A, B": whose signature a note lacks.
std::string keysNamed(const std::vector<VerifierKey>& keys) {
    // Keys that share a name but not an ID are named once: A, A, B gives "the keys A, B". The
    // views point into the given keys, which outlive this list.
    std::vector<std::string_view> names;
    for (const VerifierKey& key : keys) {
        if (std::find(names.begin(), names.end(), key.name) == names.end()) {
            names.push_back(key.name);
        }
    }
    if (names.empty()) return "a known key";
    std::string out = names.size() == 1 ? "the key " : "the keys ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += names[i];
    }
    return out;
}

// The ID goes out high byte first, followed by the signature, 68 bytes in all for Ed25519.
// openNote takes the first four bytes off again in the same order.
void appendSignatureLine(std::string& note, const NoteSignature& signature) {
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(signature.id >> 24),
                                       static_cast<std::uint8_t>(signature.id >> 16),
                                       static_cast<std::uint8_t>(signature.id >> 8),
                                       static_cast<std::uint8_t>(signature.id)};
    bytes.insert(bytes.end(), signature.signature.begin(), signature.signature.end());
    note.append(kSignaturePrefix).append(signature.name).append(" ");
    note += quv::base64::encode(bytes);
    note += '\n';
}

}  // namespace

// Hashes the name, a newline, the type byte and the key, and takes the first four digest bytes as
// a big-endian number: 12 34 56 78 gives 0x12345678. A valid name holds no newline, so the name
// and the key cannot run into each other.
std::uint32_t ed25519KeyId(std::string_view name, const std::array<std::uint8_t, 32>& publicKey) {
    std::string input(name);
    input += '\n';
    input += static_cast<char>(kEd25519Type);
    input.append(reinterpret_cast<const char*>(publicKey.data()), publicKey.size());
    const Hash digest = sha256(input.data(), input.size());
    return (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
           (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
}

// A name may hold neither '+', which separates the parts of a verifier key, nor a space, which
// ends the name in a signature line.
bool validKeyName(std::string_view name) {
    if (name.empty() || name.size() > 256) return false;
    for (const char c : name) {
        // Bytes from 0x80 up are refused whichever way char is signed: as negative values by the
        // first test, else by the second.
        if (c <= 0x20 || c >= 0x7F || c == '+') return false;
    }
    return true;
}

// Writes the ID the key carries without computing it again, so the result parses only when that ID
// belongs to the name and key.
std::string formatVerifierKey(const VerifierKey& key) {
    const std::uint8_t id[4] = {static_cast<std::uint8_t>(key.id >> 24),
                                static_cast<std::uint8_t>(key.id >> 16),
                                static_cast<std::uint8_t>(key.id >> 8),
                                static_cast<std::uint8_t>(key.id)};
    std::vector<std::uint8_t> typed{kEd25519Type};
    typed.insert(typed.end(), key.publicKey.begin(), key.publicKey.end());
    return key.name + "+" + quv::hex::encode(id, sizeof id) + "+" + quv::base64::encode(typed);
}

// Splits at the first two '+' only, since base64 may itself contain that character. The caller's
// key is assigned last and stays as it was on failure.
bool parseVerifierKey(std::string_view text, VerifierKey& key, std::string& error) {
    const std::size_t first = text.find('+');
    // Adding one to npos would wrap to 0 and search from the start again, so a failed first search
    // is passed on as it is.
    const std::size_t second = first == std::string_view::npos ? first : text.find('+', first + 1);
    if (second == std::string_view::npos) {
        error = "a verifier key is NAME+KEYID+KEY";
        return false;
    }
    const std::string_view name = text.substr(0, first);
    const std::string_view id = text.substr(first + 1, second - first - 1);
    const std::string_view encoded = text.substr(second + 1);
    if (!validKeyName(name)) {
        error = "the verifier key's name is not a valid key name";
        return false;
    }
    if (id.size() != 8 || !quv::hex::isLowerHex(id)) {
        error = "the verifier key's key ID is not 8 lower-case hex digits";
        return false;
    }
    std::vector<std::uint8_t> typed;
    // Encoding the bytes again and comparing refuses any other spelling of the same key, which
    // leaves one accepted text for each.
    if (!quv::base64::decode(std::string(encoded), typed) || typed.size() != 33 ||
        quv::base64::encode(typed) != encoded) {
        error = "the verifier key's key is not base64 of 33 bytes";
        return false;
    }
    if (typed[0] != kEd25519Type) {
        error = "the verifier key is not an Ed25519 key (type 0x01)";
        return false;
    }
    VerifierKey parsed;
    parsed.name = std::string(name);
    std::copy(typed.begin() + 1, typed.end(), parsed.publicKey.begin());
    // Computed from the name and key, then compared with the ID in the text, so a key moved under
    // another name is refused.
    parsed.id = ed25519KeyId(parsed.name, parsed.publicKey);
    const std::uint8_t idBytes[4] = {static_cast<std::uint8_t>(parsed.id >> 24),
                                     static_cast<std::uint8_t>(parsed.id >> 16),
                                     static_cast<std::uint8_t>(parsed.id >> 8),
                                     static_cast<std::uint8_t>(parsed.id)};
    if (quv::hex::encode(idBytes, sizeof idBytes) != id) {
        error = "the verifier key's key ID does not match its name and key";
        return false;
    }
    // Built only to see whether OpenSSL takes the bytes. The result is dropped, as ed25519Verify
    // makes its own.
    if (!publicKeyOf(parsed.publicKey)) {
        quv::ossl::clearErrors();
        error = "the verifier key's key is not an Ed25519 public key";
        return false;
    }
    key = std::move(parsed);
    return true;
}

struct NoteSigner::Key {
    quv::ossl::PKey pkey;
};

NoteSigner::NoteSigner(std::unique_ptr<Key> key, VerifierKey verifier)
    : key_(std::move(key)), verifier_(std::move(verifier)) {}

// Defined here because destroying the owned Key needs its complete type.
NoteSigner::~NoteSigner() = default;

namespace detail {

// Inserting a stream buffer that yields no characters sets the fail bit, so an empty file counts
// as unreadable too.
bool readKeyFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    if (!in || !(bytes << in.rdbuf())) return false;
    text = bytes.str();
    return true;
}

// Checks the name first, then that the PEM holds an unencrypted private key, and then that it is
// Ed25519. The caller's key is set only when everything has passed.
bool readEd25519Pem(std::string_view pem, const std::string& name, quv::ossl::PKey& key,
                    std::array<std::uint8_t, 32>& publicKey, std::string& error) {
    if (!validKeyName(name)) {
        error = "the key name is not printable ASCII without spaces and '+'";
        return false;
    }
    // The BIO reads from the caller's memory without copying it, so the text has to stay in place
    // until the key has been read.
    quv::ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    quv::ossl::PKey read;
    if (bio) read.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    quv::ossl::clearErrors();
    if (!read) {
        error = "not an unencrypted PEM private key";
        return false;
    }
    if (!EVP_PKEY_is_a(read.get(), "ED25519")) {
        error = "not an Ed25519 key";
        return false;
    }
    // Goes in as the room available and comes back as the bytes written, hence the second
    // comparison.
    std::size_t length = publicKey.size();
    if (EVP_PKEY_get_raw_public_key(read.get(), publicKey.data(), &length) != 1 ||
        length != publicKey.size()) {
        quv::ossl::clearErrors();
        error = "its public key cannot be read";
        return false;
    }
    key = std::move(read);
    return true;
}

}  // namespace detail

std::unique_ptr<NoteSigner> NoteSigner::fromPemFile(const std::string& path,
                                                    const std::string& name, std::string& error) {
    std::string text;
    if (!detail::readKeyFile(path, text)) {
        error = "cannot read the log key " + path;
        return nullptr;
    }
    std::unique_ptr<NoteSigner> signer = fromPem(text, name, error);
    if (!signer) error = "the log key " + path + ": " + error;
    return signer;
}

// The public key comes from the PEM and the ID from that key and the given name, so the same PEM
// under another name signs with another ID.
std::unique_ptr<NoteSigner> NoteSigner::fromPem(std::string_view pem, const std::string& name,
                                                std::string& error) {
    auto key = std::make_unique<Key>();
    VerifierKey verifier;
    verifier.name = name;
    if (!detail::readEd25519Pem(pem, name, key->pkey, verifier.publicKey, error)) return nullptr;
    verifier.id = ed25519KeyId(name, verifier.publicKey);
    return std::unique_ptr<NoteSigner>(new NoteSigner(std::move(key), std::move(verifier)));
}

// The signature covers the text with its final newline, but not the blank line that follows.
// Signing "a\n" gives "a\n", an empty line and one signature line.
bool NoteSigner::sign(std::string_view text, std::string& note, std::string& error) const {
    // The test for empty text comes first because back and front need at least one character.
    if (text.empty() || text.back() != '\n' || !validNoteBytes(text) ||
        text.find("\n\n") != std::string_view::npos || text.front() == '\n') {
        error = "a note's text ends in a newline and holds no blank line or control character";
        return false;
    }
    NoteSignature line{verifier_.name, verifier_.id, std::vector<std::uint8_t>(64)};
    quv::ossl::MdCtx ctx(EVP_MD_CTX_new());
    std::size_t length = line.signature.size();
    const bool ok = ctx &&
                    EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr,
                                          key_->pkey.get(), nullptr) == 1 &&
                    EVP_DigestSign(ctx.get(), line.signature.data(), &length,
                                   reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size()) == 1 &&
                    length == 64;
    quv::ossl::clearErrors();
    if (!ok) {
        error = "the log key cannot sign";
        return false;
    }
    // The caller's note is touched only once the signature exists, so a failure leaves it
    // unchanged.
    note.assign(text);
    note += '\n';
    appendSignatureLine(note, line);
    return true;
}

// Only the pair of name and ID has to be new. Two keys of one name with different IDs are both
// kept.
bool Verifiers::add(const VerifierKey& key) {
    if (find(key.name, key.id) != nullptr) return false;
    keys_.push_back(key);
    return true;
}

// The pointer leads into the stored keys, and a later add may move them, so it must not be held
// across one.
const VerifierKey* Verifiers::find(std::string_view name, std::uint32_t id) const {
    for (const VerifierKey& key : keys_) {
        if (key.id == id && key.name == name) return &key;
    }
    return nullptr;
}

// Accepts a note with at least one valid signature of a known key and no invalid one. Signatures
// of unknown keys are kept apart, unverified. The caller's note is assigned only on success.
bool openNote(std::string_view note, const Verifiers& verifiers, Note& out, std::string& error) {
    if (note.size() > kMaxNoteLength) {
        error = "the note is longer than " + std::to_string(kMaxNoteLength) + " bytes";
        return false;
    }
    if (note.empty() || note.back() != '\n' || !validNoteBytes(note)) {
        error = "the note is not UTF-8 text ending in a newline without control characters";
        return false;
    }
    const std::size_t blank = detail::lastBlankLine(note);
    if (blank == std::string_view::npos) {
        error = "the note has no blank line before its signatures";
        return false;
    }
    // The offset is that of the first of two newlines. In "a\n\n" followed by signatures it is 1,
    // so the body is "a\n", just what sign covered, and the signature lines start at 3.
    const std::string_view body = note.substr(0, blank + 1);
    const std::vector<std::string_view> lines = detail::splitLines(note.substr(blank + 2));
    if (lines.empty() || lines.size() > kMaxSignatureLines) {
        error = "the note has no signature lines or too many";
        return false;
    }
    Note opened;
    for (const std::string_view line : lines) {
        if (line.substr(0, kSignaturePrefix.size()) != kSignaturePrefix) {
            error = "a signature line does not start with an em dash and a space";
            return false;
        }
        const std::string_view rest = line.substr(kSignaturePrefix.size());
        const std::size_t space = rest.find(' ');
        // Exactly one space, and not at the front: what precedes it is the name, what follows is
        // the base64.
        if (space == 0 || space == std::string_view::npos ||
            rest.find(' ', space + 1) != std::string_view::npos) {
            error = "a signature line is not '— NAME SIGNATURE'";
            return false;
        }
        std::vector<std::uint8_t> bytes;
        // Four ID bytes and at least one of signature. The length of 64 is not asked for here,
        // since a signature of an unknown key may have another.
        if (!quv::base64::decode(std::string(rest.substr(space + 1)), bytes) || bytes.size() < 5) {
            error = "a signature line's signature is not base64 of a key ID and a signature";
            return false;
        }
        NoteSignature signature;
        signature.name = std::string(rest.substr(0, space));
        signature.id = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                       (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
        signature.signature.assign(bytes.begin() + 4, bytes.end());
        const VerifierKey* const key = verifiers.find(signature.name, signature.id);
        if (key == nullptr) {
            opened.unknown.push_back(std::move(signature));
            continue;
        }
        // A bad signature under a known name and ID refuses the whole note, even when another
        // known key's signature is valid.
        if (!ed25519Verify(key->publicKey, body, signature.signature.data(),
                           signature.signature.size())) {
            error = "the signature of " + key->name + " is not valid";
            return false;
        }
        // A repeated line is verified and kept each time, so the list counts lines and not
        // distinct keys.
        opened.verified.push_back(std::move(signature));
    }
    if (opened.verified.empty()) {
        error = "the note carries no signature of " + keysNamed(verifiers.keys());
        return false;
    }
    opened.text.assign(body);
    out = std::move(opened);
    return true;
}

// Writes verified signatures before unknown ones, so the order of the lines may differ from the
// note that was opened. The text must already end in a newline, or the one added here would not
// make a blank line.
std::string formatNote(const Note& note) {
    std::string out = note.text;
    out += '\n';
    for (const NoteSignature& signature : note.verified) appendSignatureLine(out, signature);
    for (const NoteSignature& signature : note.unknown) appendSignatureLine(out, signature);
    return out;
}

// Other keys' signatures end up among the unknown ones and are dropped with the opened note.
bool verifyNote(std::string_view note, const VerifierKey& key, std::string& text,
                std::string& error) {
    Verifiers pinned;
    pinned.add(key);
    Note opened;
    if (!openNote(note, pinned, opened, error)) return false;
    text = std::move(opened.text);
    return true;
}

}  // namespace quv::tlog
