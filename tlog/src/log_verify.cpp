// The offline check of a stored log (quv-signing-service log-verify DIR):
// everything is recomputed from the entries' lines, nothing is taken from the
// stored hashes.
#include <fstream>
#include <sstream>
#include <vector>

#include "quv/base64.h"
#include "quv/tlog/checkpoint.h"
#include "quv/tlog/entry.h"
#include "quv/tlog/file_storage.h"
#include "quv/tlog/layout.h"
#include "quv/tlog/merkle.h"

namespace quv::tlog {

namespace {

// The line number is kept for fault messages, as the roots are compared long after the checkpoints
// text was parsed.
struct KeptCheckpoint {
    std::size_t line = 0;  ///< its line in the checkpoints file, from 1
    Checkpoint checkpoint;
};

bool readWhole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    // An empty file still counts as read: inserting nothing sets the fail bit on the string
    // stream, not on the file.
    return !in.bad();
}

std::uint64_t le64(const char* bytes) {
    return layout::getLe64(reinterpret_cast<const unsigned char*>(bytes));
}

std::string pathOf(const std::string& directory, const char* name) {
    return directory + "/" + name;
}

}  // namespace

// Returns 0 when the log checks out, 1 when its content is wrong and 2 when a file cannot be read;
// the report is set in each case. The checkpoints are parsed first, then the entries are streamed
// once while the tree is rebuilt beside them. Tails left by an interrupted write are only noted in
// the report.
int verifyLogDirectory(const std::string& directory, const VerifierKey* key,
                       const std::string& origin, std::string& report) {
    std::ostringstream out;
    const auto fault = [&](const std::string& what) {
        report = out.str() + directory + ": " + what + "\n";
        return 1;
    };
    std::string index;
    std::string checkpointsText;
    if (!readWhole(pathOf(directory, layout::kIndex), index) ||
        !readWhole(pathOf(directory, layout::kCheckpoints), checkpointsText)) {
        report = directory + ": the log's files cannot be read\n";
        return 2;
    }
    std::ifstream entries(pathOf(directory, layout::kEntries), std::ios::binary);
    std::ifstream tree(pathOf(directory, layout::kTree), std::ios::binary);
    if (!entries || !tree) {
        report = directory + ": the log's files cannot be read\n";
        return 2;
    }
    // Each index record is 8 bytes, and the number of whole records decides how many entries are
    // checked. An index of 20 bytes gives 2 entries and a note about the cut record.
    const std::uint64_t count = index.size() / 8;
    std::string cutNote;
    if (index.size() % 8 != 0) cutNote = " (the index ends in a cut record)";

    // The kept checkpoints, in the order they were made.
    std::vector<KeptCheckpoint> kept;
    {
        std::size_t number = 0;
        std::istringstream lines(checkpointsText);
        std::string line;
        while (std::getline(lines, line)) {
            ++number;
            // getline reaches end of file with a line in hand only when that line has no newline,
            // so this last line is incomplete and is left out.
            if (lines.eof()) {
                cutNote += " (the checkpoints end in a cut line)";
                break;
            }
            std::uint64_t lineSize = 0;
            std::string note;
            if (!layout::parseCheckpointLine(line, lineSize, note)) {
                return fault("checkpoint line " + std::to_string(number) + " cannot be read");
            }
            KeptCheckpoint cp;
            cp.line = number;
            std::string why;
            if (key != nullptr) {
                // An empty origin falls back to the key's name. Without a key the note is only
                // parsed, but its root is still compared with the rebuilt tree below.
                if (!verifyCheckpoint(note, *key, origin.empty() ? key->name : origin,
                                      cp.checkpoint, why)) {
                    return fault("checkpoint line " + std::to_string(number) + ": " + why);
                }
            } else {
                if (!checkpointOfNote(note, cp.checkpoint, why)) {
                    return fault("checkpoint line " + std::to_string(number) +
                                 " is not a checkpoint: " + why);
                }
            }
            // The size in front of the note is outside it, so it must agree with the size the note
            // itself states.
            if (lineSize != cp.checkpoint.size) {
                return fault("checkpoint line " + std::to_string(number) +
                             ": its size field is not the checkpoint's size");
            }
            // Equal sizes are allowed, smaller ones are not: checkCheckpoints walks the list once
            // as the tree grows and could not go back.
            if (!kept.empty() && cp.checkpoint.size < kept.back().checkpoint.size) {
                return fault("checkpoint line " + std::to_string(number) + " has " +
                             std::to_string(cp.checkpoint.size) + " entries, fewer than the one before it");
            }
            // A checkpoint beyond the last entry would never meet a tree of its size in the loop
            // below, and would otherwise pass without its root being compared.
            if (cp.checkpoint.size > count) {
                return fault("checkpoint line " + std::to_string(number) + " covers " +
                             std::to_string(cp.checkpoint.size) + " entries, the log holds " +
                             std::to_string(count));
            }
            kept.push_back(std::move(cp));
        }
    }

    // Holds just the roots of the complete subtrees, so memory for the tree stays small however
    // long the log is.
    CompactRange range;
    std::size_t nextCheckpoint = 0;
    const auto checkCheckpoints = [&]() -> bool {
        // A loop, because several checkpoints may have the same size. On a mismatch nextCheckpoint
        // stays on the failing one, which checkpointFault then names.
        while (nextCheckpoint < kept.size() && kept[nextCheckpoint].checkpoint.size == range.size()) {
            if (kept[nextCheckpoint].checkpoint.root != range.root()) return false;
            ++nextCheckpoint;
        }
        return true;
    };
    const auto checkpointFault = [&]() {
        return fault("checkpoint line " + std::to_string(kept[nextCheckpoint].line) +
                     " does not match the tree of its " + std::to_string(range.size()) +
                     " entries: the log was changed after it was signed");
    };
    // Checkpoints of size 0 are compared here, with the root of the empty tree, before the first
    // append moves past that size.
    if (!checkCheckpoints()) return checkpointFault();
    std::uint64_t offset = 0;
    std::uint64_t treeAt = 0;
    std::string line;
    std::vector<Hash> completed;
    for (std::uint64_t i = 0; i < count; ++i) {
        // The eof test also refuses an entry whose text is there but whose closing newline is not.
        if (!std::getline(entries, line) || entries.eof()) {
            return fault("entry " + std::to_string(i) + " is missing or cut");
        }
        offset += line.size() + 1;
        // Index record i holds the offset just past entry i, newline included: lines of 10 and 20
        // characters give 11 and 32.
        if (le64(index.data() + 8 * i) != offset) {
            return fault("the index of entry " + std::to_string(i) + " does not match the entries");
        }
        Entry entry;
        std::string why;
        if (!parseEntry(line, entry, why)) {
            return fault("entry " + std::to_string(i) + " is not an entry: " + why);
        }
        completed.clear();
        // append lists the leaf's hash and then each parent it completes, which is the order of
        // the tree file. Entry 2 adds only hash 3, while entry 3 adds hashes 4, 5 and 6: its leaf,
        // the pair, and the root over four leaves.
        range.append(leafHash(line), &completed);
        for (const Hash& hash : completed) {
            Hash stored{};
            if (!tree.read(reinterpret_cast<char*>(stored.data()), stored.size())) {
                return fault("the tree ends before entry " + std::to_string(i));
            }
            if (stored != hash) {
                return fault("the tree's hash " + std::to_string(treeAt) + " (of entry " +
                             std::to_string(i) + ") differs from the recomputed one");
            }
            ++treeAt;
        }
        if (!checkCheckpoints()) return checkpointFault();
    }
    // Bytes after the last indexed entry belong to an append that never got its index record, so
    // they do not fail the check.
    if (entries.peek() != std::char_traits<char>::eof()) {
        cutNote += " (the entries end in an unfinished append)";
    }
    out << directory << ": " << count << " entries, tree intact, " << kept.size()
        << (key != nullptr ? " checkpoints signed and matching" : " checkpoints matching (signatures not checked)");
    if (!kept.empty()) {
        const Checkpoint& newest = kept.back().checkpoint;
        out << "; newest checkpoint " << newest.size << " "
            << quv::base64::encode(newest.root.data(), newest.root.size());
    }
    out << cutNote << "\n";
    report = out.str();
    return 0;
}

}  // namespace quv::tlog
