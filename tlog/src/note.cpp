#include "quv/tlog/note.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>

#include "quv/base64.h"
#include "quv/hex.h"
#include "quv/ossl.h"

namespace quv::tlog {

namespace {

constexpr std::uint8_t kEd25519Type = 0x01;
// U+2014 EM DASH and a space: the start of every signature line.
constexpr std::string_view kSignaturePrefix = "\xE2\x80\x94 ";
constexpr std::size_t kMaxSignatureLines = 100;
constexpr std::size_t kMaxPathLength = 64;
constexpr std::string_view kProofHeader = "c2sp.org/tlog-proof@v1";

std::string toString(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string encodeHash(const Hash& hash) { return quv::base64::encode(hash.data(), hash.size()); }

bool decodeHash(std::string_view text, Hash& out) {
    std::vector<std::uint8_t> bytes;
    if (!quv::base64::decode(std::string(text), bytes) || bytes.size() != out.size()) return false;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    // Only the canonical encoding: the same bytes may not come as other text.
    return encodeHash(out) == text;
}

// Splits at '\n'; a text that ends in '\n' gives no empty last element.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Valid UTF-8 (shortest forms, no surrogates) without control characters
// other than newline.
bool validNoteBytes(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\n') || c == 0x7F) return false;
            ++i;
            continue;
        }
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
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t j = 1; j < length; ++j) {
            const auto d = static_cast<unsigned char>(text[i + j]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3Fu);
        }
        const std::uint32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
        i += length;
    }
    return true;
}

bool parseDecimal(std::string_view text, std::uint64_t& out) {
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

quv::ossl::PKey publicKeyOf(const std::array<std::uint8_t, 32>& raw) {
    return quv::ossl::PKey(
        EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, raw.data(), raw.size()));
}

bool ed25519Verify(const std::array<std::uint8_t, 32>& publicKey, std::string_view message,
                   const std::uint8_t* signature, std::size_t signatureLength) {
    const quv::ossl::PKey key = publicKeyOf(publicKey);
    quv::ossl::MdCtx ctx(EVP_MD_CTX_new());
    const bool ok =
        key && ctx && signatureLength == 64 &&
        EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(),
                                nullptr) == 1 &&
        EVP_DigestVerify(ctx.get(), signature, signatureLength,
                         reinterpret_cast<const unsigned char*>(message.data()),
                         message.size()) == 1;
    quv::ossl::clearErrors();
    return ok;
}

int noPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

std::uint32_t ed25519KeyId(std::string_view name, const std::array<std::uint8_t, 32>& publicKey) {
    std::string input(name);
    input += '\n';
    input += static_cast<char>(kEd25519Type);
    input.append(reinterpret_cast<const char*>(publicKey.data()), publicKey.size());
    const Hash digest = sha256(input.data(), input.size());
    return (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
           (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
}

bool validKeyName(std::string_view name) {
    if (name.empty() || name.size() > 256) return false;
    for (const char c : name) {
        if (c <= 0x20 || c >= 0x7F || c == '+') return false;
    }
    return true;
}

std::string formatVerifierKey(const VerifierKey& key) {
    const std::uint8_t id[4] = {static_cast<std::uint8_t>(key.id >> 24),
                                static_cast<std::uint8_t>(key.id >> 16),
                                static_cast<std::uint8_t>(key.id >> 8),
                                static_cast<std::uint8_t>(key.id)};
    std::vector<std::uint8_t> typed{kEd25519Type};
    typed.insert(typed.end(), key.publicKey.begin(), key.publicKey.end());
    return key.name + "+" + quv::hex::encode(id, sizeof id) + "+" + quv::base64::encode(typed);
}

bool parseVerifierKey(std::string_view text, VerifierKey& key, std::string& error) {
    const std::size_t first = text.find('+');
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
    parsed.id = ed25519KeyId(parsed.name, parsed.publicKey);
    const std::uint8_t idBytes[4] = {static_cast<std::uint8_t>(parsed.id >> 24),
                                     static_cast<std::uint8_t>(parsed.id >> 16),
                                     static_cast<std::uint8_t>(parsed.id >> 8),
                                     static_cast<std::uint8_t>(parsed.id)};
    if (quv::hex::encode(idBytes, sizeof idBytes) != id) {
        error = "the verifier key's key ID does not match its name and key";
        return false;
    }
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

NoteSigner::~NoteSigner() = default;

std::unique_ptr<NoteSigner> NoteSigner::fromPemFile(const std::string& path,
                                                    const std::string& name, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) {
        error = "cannot read the log key " + path;
        return nullptr;
    }
    std::unique_ptr<NoteSigner> signer = fromPem(text.str(), name, error);
    if (!signer) error = "the log key " + path + ": " + error;
    return signer;
}

std::unique_ptr<NoteSigner> NoteSigner::fromPem(std::string_view pem, const std::string& name,
                                                std::string& error) {
    if (!validKeyName(name)) {
        error = "the key name is not printable ASCII without spaces and '+'";
        return nullptr;
    }
    quv::ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    auto key = std::make_unique<Key>();
    if (bio) key->pkey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    quv::ossl::clearErrors();
    if (!key->pkey) {
        error = "not an unencrypted PEM private key";
        return nullptr;
    }
    if (!EVP_PKEY_is_a(key->pkey.get(), "ED25519")) {
        error = "not an Ed25519 key";
        return nullptr;
    }
    VerifierKey verifier;
    verifier.name = name;
    std::size_t length = verifier.publicKey.size();
    if (EVP_PKEY_get_raw_public_key(key->pkey.get(), verifier.publicKey.data(), &length) != 1 ||
        length != verifier.publicKey.size()) {
        quv::ossl::clearErrors();
        error = "its public key cannot be read";
        return nullptr;
    }
    verifier.id = ed25519KeyId(name, verifier.publicKey);
    return std::unique_ptr<NoteSigner>(new NoteSigner(std::move(key), std::move(verifier)));
}

bool NoteSigner::sign(std::string_view text, std::string& note, std::string& error) const {
    if (text.empty() || text.back() != '\n' || !validNoteBytes(text) ||
        text.find("\n\n") != std::string_view::npos || text.front() == '\n') {
        error = "a note's text ends in a newline and holds no blank line or control character";
        return false;
    }
    quv::ossl::MdCtx ctx(EVP_MD_CTX_new());
    std::vector<std::uint8_t> signature(4 + 64);
    std::size_t length = 64;
    const bool ok = ctx &&
                    EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr,
                                          key_->pkey.get(), nullptr) == 1 &&
                    EVP_DigestSign(ctx.get(), signature.data() + 4, &length,
                                   reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size()) == 1 &&
                    length == 64;
    quv::ossl::clearErrors();
    if (!ok) {
        error = "the log key cannot sign";
        return false;
    }
    signature[0] = static_cast<std::uint8_t>(verifier_.id >> 24);
    signature[1] = static_cast<std::uint8_t>(verifier_.id >> 16);
    signature[2] = static_cast<std::uint8_t>(verifier_.id >> 8);
    signature[3] = static_cast<std::uint8_t>(verifier_.id);
    note.assign(text);
    note += '\n';
    note.append(kSignaturePrefix).append(verifier_.name).append(" ");
    note += quv::base64::encode(signature);
    note += '\n';
    return true;
}

bool verifyNote(std::string_view note, const VerifierKey& key, std::string& text,
                std::string& error) {
    if (note.size() > kMaxNoteLength) {
        error = "the note is longer than " + std::to_string(kMaxNoteLength) + " bytes";
        return false;
    }
    if (note.empty() || note.back() != '\n' || !validNoteBytes(note)) {
        error = "the note is not UTF-8 text ending in a newline without control characters";
        return false;
    }
    // The signatures follow the last blank line.
    const std::size_t blank = note.size() >= 2 ? note.rfind("\n\n", note.size() - 2) : note.npos;
    if (blank == std::string_view::npos) {
        error = "the note has no blank line before its signatures";
        return false;
    }
    const std::string_view body = note.substr(0, blank + 1);
    const std::vector<std::string_view> lines = splitLines(note.substr(blank + 2));
    if (lines.empty() || lines.size() > kMaxSignatureLines) {
        error = "the note has no signature lines or too many";
        return false;
    }
    std::size_t valid = 0;
    for (const std::string_view line : lines) {
        if (line.substr(0, kSignaturePrefix.size()) != kSignaturePrefix) {
            error = "a signature line does not start with an em dash and a space";
            return false;
        }
        const std::string_view rest = line.substr(kSignaturePrefix.size());
        const std::size_t space = rest.find(' ');
        if (space == 0 || space == std::string_view::npos ||
            rest.find(' ', space + 1) != std::string_view::npos) {
            error = "a signature line is not '— NAME SIGNATURE'";
            return false;
        }
        const std::string_view name = rest.substr(0, space);
        std::vector<std::uint8_t> signature;
        if (!quv::base64::decode(std::string(rest.substr(space + 1)), signature) ||
            signature.size() < 5) {
            error = "a signature line's signature is not base64 of a key ID and a signature";
            return false;
        }
        const std::uint32_t id = (std::uint32_t{signature[0]} << 24) |
                                 (std::uint32_t{signature[1]} << 16) |
                                 (std::uint32_t{signature[2]} << 8) | std::uint32_t{signature[3]};
        if (name != key.name || id != key.id) continue;  // another key's
        if (!ed25519Verify(key.publicKey, body, signature.data() + 4, signature.size() - 4)) {
            error = "the signature of " + key.name + " is not valid";
            return false;
        }
        ++valid;
    }
    if (valid == 0) {
        error = "the note carries no signature of the key " + key.name;
        return false;
    }
    text.assign(body);
    return true;
}

std::string checkpointText(const Checkpoint& checkpoint) {
    return checkpoint.origin + "\n" + std::to_string(checkpoint.size) + "\n" +
           encodeHash(checkpoint.root) + "\n";
}

bool parseCheckpointText(std::string_view text, Checkpoint& checkpoint, std::string& error) {
    if (text.empty() || text.back() != '\n') {
        error = "the checkpoint does not end in a newline";
        return false;
    }
    const std::vector<std::string_view> lines = splitLines(text);
    if (lines.size() < 3) {
        error = "the checkpoint has fewer than three lines";
        return false;
    }
    for (const std::string_view line : lines) {
        if (line.empty()) {
            error = "the checkpoint has an empty line";
            return false;
        }
    }
    Checkpoint parsed;
    parsed.origin = std::string(lines[0]);
    if (!parseDecimal(lines[1], parsed.size)) {
        error = "the checkpoint's size is not a decimal number";
        return false;
    }
    if (!decodeHash(lines[2], parsed.root)) {
        error = "the checkpoint's root is not base64 of 32 bytes";
        return false;
    }
    checkpoint = std::move(parsed);
    return true;
}

bool signCheckpoint(const Checkpoint& checkpoint, const NoteSigner& signer, std::string& note,
                    std::string& error) {
    if (!validKeyName(checkpoint.origin)) {
        error = "the origin is not printable ASCII without spaces and '+'";
        return false;
    }
    return signer.sign(checkpointText(checkpoint), note, error);
}

bool verifyCheckpoint(std::string_view note, const VerifierKey& key, std::string_view origin,
                      Checkpoint& checkpoint, std::string& error) {
    std::string text;
    if (!verifyNote(note, key, text, error)) return false;
    Checkpoint parsed;
    if (!parseCheckpointText(text, parsed, error)) return false;
    if (parsed.origin != origin) {
        error = "the checkpoint is of the log " + parsed.origin + ", not " + std::string(origin);
        return false;
    }
    checkpoint = std::move(parsed);
    return true;
}

std::string formatHashLines(const std::vector<Hash>& hashes) {
    std::string out;
    for (const Hash& hash : hashes) out += encodeHash(hash) + "\n";
    return out;
}

bool parseHashLines(std::string_view text, std::vector<Hash>& hashes, std::string& error) {
    if (!text.empty() && text.back() != '\n') {
        error = "the hashes do not end in a newline";
        return false;
    }
    std::vector<Hash> parsed;
    for (const std::string_view line : splitLines(text)) {
        Hash hash{};
        if (parsed.size() == kMaxPathLength || !decodeHash(line, hash)) {
            error = "a line is not base64 of a 32-byte hash, or there are too many";
            return false;
        }
        parsed.push_back(hash);
    }
    hashes = std::move(parsed);
    return true;
}

std::string formatProof(const ProofFile& proof) {
    std::string out(kProofHeader);
    out += '\n';
    if (!proof.extra.empty()) {
        out += "extra " +
               quv::base64::encode(reinterpret_cast<const std::uint8_t*>(proof.extra.data()),
                                   proof.extra.size()) +
               "\n";
    }
    out += "index " + std::to_string(proof.index) + "\n";
    out += formatHashLines(proof.path);
    out += '\n';
    out += proof.checkpoint;
    return out;
}

bool parseProof(std::string_view text, ProofFile& proof, std::string& error) {
    if (text.size() > kMaxNoteLength + 8 * 1024) {
        error = "the proof is too long";
        return false;
    }
    ProofFile parsed;
    std::size_t at = 0;
    const auto nextLine = [&](std::string_view& line) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) return false;
        line = text.substr(at, end - at);
        at = end + 1;
        return true;
    };
    std::string_view line;
    if (!nextLine(line) || line != kProofHeader) {
        error = "not a c2sp.org/tlog-proof@v1 text";
        return false;
    }
    if (!nextLine(line)) {
        error = "the proof has no index line";
        return false;
    }
    if (line.substr(0, 6) == "extra ") {
        std::vector<std::uint8_t> extra;
        if (!quv::base64::decode(std::string(line.substr(6)), extra) || extra.empty()) {
            error = "the proof's extra line is not base64";
            return false;
        }
        parsed.extra = toString(extra);
        if (!nextLine(line)) {
            error = "the proof has no index line";
            return false;
        }
    }
    if (line.substr(0, 6) != "index " || !parseDecimal(line.substr(6), parsed.index)) {
        error = "the proof's index line is not 'index N'";
        return false;
    }
    for (;;) {
        if (!nextLine(line)) {
            error = "the proof has no blank line before its checkpoint";
            return false;
        }
        if (line.empty()) break;
        Hash hash{};
        if (parsed.path.size() == kMaxPathLength || !decodeHash(line, hash)) {
            error = "a line of the inclusion path is not base64 of a 32-byte hash";
            return false;
        }
        parsed.path.push_back(hash);
    }
    parsed.checkpoint = std::string(text.substr(at));
    if (parsed.checkpoint.empty()) {
        error = "the proof holds no checkpoint";
        return false;
    }
    proof = std::move(parsed);
    return true;
}

bool verifyEntryProof(std::string_view proofText, const VerifierKey& key, std::string_view origin,
                      ProvenEntry& proven, std::string& error) {
    ProofFile proof;
    if (!parseProof(proofText, proof, error)) return false;
    ProvenEntry result;
    if (!verifyCheckpoint(proof.checkpoint, key, origin, result.checkpoint, error)) return false;
    if (proof.extra.empty()) {
        error = "the proof does not carry its entry";
        return false;
    }
    std::string why;
    if (!parseEntry(proof.extra, result.entry, why)) {
        error = "the proof's entry is not a log entry: " + why;
        return false;
    }
    if (proof.index >= result.checkpoint.size) {
        error = "entry " + std::to_string(proof.index) + " is beyond the checkpoint's " +
                std::to_string(result.checkpoint.size) + " entries";
        return false;
    }
    if (!verifyInclusion(leafHash(proof.extra), proof.index, result.checkpoint.size, proof.path,
                         result.checkpoint.root)) {
        error = "the inclusion path does not lead from entry " + std::to_string(proof.index) +
                " to the checkpoint's root";
        return false;
    }
    result.line = std::move(proof.extra);
    result.index = proof.index;
    proven = std::move(result);
    return true;
}

bool verifyCheckpointUpdate(std::string_view keptNote, std::string_view newNote,
                            const std::vector<Hash>& proof, const VerifierKey& key,
                            std::string_view origin, Checkpoint& accepted, std::string& error) {
    Checkpoint newer;
    std::string why;
    if (!verifyCheckpoint(newNote, key, origin, newer, why)) {
        error = "the log's checkpoint: " + why;
        return false;
    }
    if (!keptNote.empty()) {
        Checkpoint kept;
        if (!verifyCheckpoint(keptNote, key, origin, kept, why)) {
            error = "the kept checkpoint: " + why;
            return false;
        }
        if (newer.size < kept.size) {
            error = "the log's tree shrank from " + std::to_string(kept.size) + " to " +
                    std::to_string(newer.size) + " entries";
            return false;
        }
        if (!verifyConsistency(kept.size, newer.size, kept.root, newer.root, proof)) {
            error = "the log's tree of " + std::to_string(newer.size) +
                    " entries does not extend the kept one of " + std::to_string(kept.size) +
                    ": its history was rewritten or forked";
            return false;
        }
    }
    accepted = std::move(newer);
    return true;
}

}  // namespace quv::tlog
