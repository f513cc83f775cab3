/*
 * Turns checkpoints into their signed text and back, and decides whether a newer checkpoint may
 * replace a kept one. Signing builds the text from the fields and hands it to the note signer;
 * verifying goes the other way, signature first, then the text, then the origin. The update check
 * runs that verification on both notes before it compares sizes and the consistency proof. Parsers
 * fill a local value and assign the caller's only on success, so a failure leaves the output as it
 * was.
 */
#include "quv/tlog/checkpoint.h"

#include "quv/tlog/merkle.h"
#include "text_fields.h"

namespace quv::tlog {

std::string checkpointText(const Checkpoint& checkpoint) {
    return checkpoint.origin + "\n" + std::to_string(checkpoint.size) + "\n" +
           detail::encodeHash(checkpoint.root) + "\n";
}

// Lines after the third are accepted if not empty, but not kept in `checkpoint`. checkpointText()
// on the result therefore gives only the first three, so check a signature against the received
// text, not a rebuilt one.
bool parseCheckpointText(std::string_view text, Checkpoint& checkpoint, std::string& error) {
    if (text.empty() || text.back() != '\n') {
        error = "the checkpoint does not end in a newline";
        return false;
    }
    const std::vector<std::string_view> lines = detail::splitLines(text);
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
    if (!detail::parseDecimal(lines[1], parsed.size)) {
        error = "the checkpoint's size is not a decimal number";
        return false;
    }
    if (!detail::decodeHash(lines[2], parsed.root)) {
        error = "the checkpoint's root is not base64 of 32 bytes";
        return false;
    }
    checkpoint = std::move(parsed);
    return true;
}

// The origin becomes a line of its own, so it is checked before signing: a newline inside it would
// shift the size and root to other lines.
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
    // A valid signature shows only which key signed; this comparison ties the checkpoint to the
    // expected log.
    if (parsed.origin != origin) {
        error = "the checkpoint is of the log " + parsed.origin + ", not " + std::string(origin);
        return false;
    }
    checkpoint = std::move(parsed);
    return true;
}

// Reads the fields without checking any signature. The blank + 1 keeps the newline that ends the
// text's last line, which parseCheckpointText() requires.
bool checkpointOfNote(std::string_view note, Checkpoint& out, std::string& error) {
    const std::size_t blank = detail::lastBlankLine(note);
    if (blank == std::string_view::npos) {
        error = "the note has no blank line before its signatures";
        return false;
    }
    return parseCheckpointText(note.substr(0, blank + 1), out, error);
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
    // With no kept note there is nothing to compare with: the new checkpoint is accepted on its
    // signature and origin alone, and `proof` is not looked at.
    if (!keptNote.empty()) {
        Checkpoint kept;
        if (!verifyCheckpoint(keptNote, key, origin, kept, why)) {
            error = "the kept checkpoint: " + why;
            return false;
        }
        // A kept size of 100 and a new one of 90 stop here with their own reason; equal sizes go
        // on, so that the roots are still compared.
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

std::string formatHashLines(const std::vector<Hash>& hashes) {
    std::string out;
    for (const Hash& hash : hashes) out += detail::encodeHash(hash) + "\n";
    return out;
}

bool parseHashLines(std::string_view text, std::vector<Hash>& hashes, std::string& error) {
    if (!text.empty() && text.back() != '\n') {
        error = "the hashes do not end in a newline";
        return false;
    }
    std::vector<Hash> parsed;
    for (const std::string_view line : detail::splitLines(text)) {
        Hash hash{};
        // The count is tested before the line is decoded, so exactly kMaxPathLength hashes pass
        // and one more fails. An empty text gives an empty list.
        if (parsed.size() == detail::kMaxPathLength || !detail::decodeHash(line, hash)) {
            error = "a line is not base64 of a 32-byte hash, or there are too many";
            return false;
        }
        parsed.push_back(hash);
    }
    hashes = std::move(parsed);
    return true;
}

}  // namespace quv::tlog
