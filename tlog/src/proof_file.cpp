/*
 * Writes and reads the text form of an inclusion proof and checks such a proof from end to end.
 * The text is a header, an optional extra line, the index, the path's hashes, a blank line and
 * then the checkpoint note. parseProof checks only this form; verifyEntryProof builds on it and
 * ties the entry in the extra data to a root signed by the log's key. Both fill their result only
 * on success.
 */
#include "quv/tlog/proof_file.h"

#include "quv/base64.h"
#include "quv/tlog/merkle.h"
#include "text_fields.h"

namespace quv::tlog {

namespace {

constexpr std::string_view kProofHeader = "c2sp.org/tlog-proof@v1";

}  // namespace

std::string formatProof(const ProofFile& proof) {
    std::string out(kProofHeader);
    out += '\n';
    // An empty extra is left out altogether, because parseProof refuses an extra line that decodes
    // to nothing.
    if (!proof.extra.empty()) {
        out += "extra " +
               quv::base64::encode(reinterpret_cast<const std::uint8_t*>(proof.extra.data()),
                                   proof.extra.size()) +
               "\n";
    }
    out += "index " + std::to_string(proof.index) + "\n";
    out += formatHashLines(proof.path);
    out += '\n';
    // The note goes in byte for byte, since its signatures cover its exact text.
    out += proof.checkpoint;
    return out;
}

bool parseProof(std::string_view text, ProofFile& proof, std::string& error) {
    // The 8 KiB are for all that stands before the note. A full path takes 64 lines of 45 bytes,
    // 2880 in all.
    if (text.size() > kMaxNoteLength + 8 * 1024) {
        error = "the proof is too long";
        return false;
    }
    ProofFile parsed;
    std::size_t at = 0;
    // Only a line closed by '\n' counts, so a text cut off within a line is refused. `at` ends up
    // just past the newline.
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
        parsed.extra.assign(extra.begin(), extra.end());
        if (!nextLine(line)) {
            error = "the proof has no index line";
            return false;
        }
    }
    if (line.substr(0, 6) != "index " || !detail::parseDecimal(line.substr(6), parsed.index)) {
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
        // The count is checked before the push, so a 65th hash is refused with the same message as
        // a malformed one.
        if (parsed.path.size() == detail::kMaxPathLength || !detail::decodeHash(line, hash)) {
            error = "a line of the inclusion path is not base64 of a 32-byte hash";
            return false;
        }
        parsed.path.push_back(hash);
    }
    // `at` now stands just after the blank line, so the rest is the note, later blank lines
    // included. It is not looked into here.
    parsed.checkpoint = std::string(text.substr(at));
    if (parsed.checkpoint.empty()) {
        error = "the proof holds no checkpoint";
        return false;
    }
    proof = std::move(parsed);
    return true;
}

// The checkpoint is verified first, so its size and root are signed values by the time the index
// and the path are held against them.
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
    // Indexes start at 0: a checkpoint of size 5 covers entries 0 to 4.
    if (proof.index >= result.checkpoint.size) {
        error = "entry " + std::to_string(proof.index) + " is beyond the checkpoint's " +
                std::to_string(result.checkpoint.size) + " entries";
        return false;
    }
    // The leaf is hashed from the same bytes that were parsed as the entry, so what the caller
    // gets is what the tree holds.
    if (!verifyInclusion(leafHash(proof.extra), proof.index, result.checkpoint.size, proof.path,
                         result.checkpoint.root)) {
        error = "the inclusion path does not lead from entry " + std::to_string(proof.index) +
                " to the checkpoint's root";
        return false;
    }
    // Moved only now, as the leaf hash above still needed the bytes.
    result.line = std::move(proof.extra);
    result.index = proof.index;
    proven = std::move(result);
    return true;
}

}  // namespace quv::tlog
