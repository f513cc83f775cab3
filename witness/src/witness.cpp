/*
 * Keeps one locked state directory and, per log, the last cosigned size and root, in memory and on
 * disk. open() takes the lock, then readState() fills each log from its file or leaves it at the
 * empty tree. addCheckpoint() parses a request, picks the log by origin, checks signature, size
 * and consistency against that record, and cosigns. writeState() must succeed before the record in
 * memory moves and the cosignature leaves, so a line handed out is backed by stored state.
 */
#include "witness.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "quv/base64.h"
#include "quv/fd_write.h"
#include "quv/hex.h"
#include "quv/tlog/checkpoint.h"
#include "quv/tlog/merkle.h"

namespace quv::witness {

namespace {

// A proof from the old size to the new one has at most 63 hashes.
constexpr std::size_t kMaxProofLines = 63;

// Closes a descriptor it owns.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Gives up ownership: with fd_ at -1 the destructor skips close, so the descriptor is not
    // closed twice.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now, reporting whether close succeeded.
    bool close() { return ::close(release()) == 0; }

private:
    int fd_;
};

Answer answer(unsigned status, std::string body) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    // A 409 body "3" goes out as "3\n", while a cosignature line, which already ends in a newline,
    // is left as it is.
    if (!a.body.empty() && a.body.back() != '\n') a.body += '\n';
    return a;
}

// Decimal without leading zeros ("0" alone for zero), at most 2^64 - 1.
bool parseSize(std::string_view text, std::uint64_t& out) {
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value never wraps. With value 1844674407370955161 a last
        // digit 5 passes (the limit is that same value) and gives 2^64 - 1; a digit 6 lowers the
        // limit to ...160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

// Turns a parsed signature back into its note line, because verifyCosignature() takes a line. The
// id goes first, high byte first: 0x01020304 becomes the bytes 01 02 03 04, then the signature,
// all in one base64 string.
std::string signatureLine(const quv::tlog::NoteSignature& signature) {
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(signature.id >> 24),
                                       static_cast<std::uint8_t>(signature.id >> 16),
                                       static_cast<std::uint8_t>(signature.id >> 8),
                                       static_cast<std::uint8_t>(signature.id)};
    bytes.insert(bytes.end(), signature.signature.begin(), signature.signature.end());
    return "\xE2\x80\x94 " + signature.name + " " + quv::base64::encode(bytes) + "\n";
}

}  // namespace

// Hashing lets an origin with slashes, such as "signing.example/log", serve as a file name of
// fixed length: "log-" and 64 hex digits.
std::string stateFileName(std::string_view origin) {
    const quv::tlog::Hash digest = quv::tlog::sha256(origin.data(), origin.size());
    return "log-" + quv::hex::encode(digest.data(), digest.size());
}

Witness::Witness(Token, std::unique_ptr<quv::tlog::Cosigner> cosigner, int directory,
                 std::string path, Clock clock)
    : cosigner_(std::move(cosigner)),
      directory_(directory),
      path_(std::move(path)),
      clock_(std::move(clock)) {}

// Closing the descriptor also drops the flock, so another witness can then open the directory.
Witness::~Witness() { ::close(directory_); }

std::unique_ptr<Witness> Witness::open(std::unique_ptr<quv::tlog::Cosigner> cosigner,
                                       const std::vector<quv::tlog::VerifierKey>& logs,
                                       const std::string& stateDirectory, Clock clock,
                                       std::string& error) {
    Fd directory(::open(stateDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) {
        error = "cannot open the state directory " + stateDirectory + ": " + std::strerror(errno);
        return nullptr;
    }
    // LOCK_NB makes a second witness fail at once instead of waiting. The lock belongs to this
    // open descriptor, which therefore moves into the Witness below and is not reopened.
    if (::flock(directory.get(), LOCK_EX | LOCK_NB) != 0) {
        error = "the state directory " + stateDirectory + " is held by another witness";
        return nullptr;
    }
    auto witness = std::make_unique<Witness>(Token{}, std::move(cosigner), directory.release(),
                                             stateDirectory, std::move(clock));
    // From here the Witness owns the descriptor, so each early return destroys it and frees the
    // lock.
    for (const quv::tlog::VerifierKey& key : logs) {
        if (witness->logs_.count(key.name) != 0) {
            error = "the log " + key.name + " is given twice";
            return nullptr;
        }
        Log log;
        log.key = key;
        // Size 0 with the empty root is the starting point of a log that has no state file; its
        // first checkpoint is then submitted with "old 0".
        log.root = quv::tlog::emptyRoot();
        if (!witness->readState(log, error)) return nullptr;
        witness->logs_.emplace(key.name, std::move(log));
    }
    return witness;
}

bool Witness::readState(Log& log, std::string& error) const {
    const std::string path = path_ + "/" + stateFileName(log.key.name);
    struct stat status {};
    // lstat does not follow links, so a dangling link is not taken for a missing file, which would
    // restart the log at size 0. After other lstat errors the zeroed status fails S_ISREG below.
    if (::lstat(path.c_str(), &status) != 0 && errno == ENOENT) return true;  // never cosigned
    std::ifstream in(path, std::ios::binary);
    if (!in || !S_ISREG(status.st_mode)) {
        error = "cannot read " + path + " (not a file that can be read)";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    const std::string note = text.str();
    quv::tlog::Verifiers verifiers;
    verifiers.add(log.key);
    quv::tlog::Note opened;
    quv::tlog::Checkpoint checkpoint;
    std::string why;
    if (note.size() > quv::tlog::kMaxNoteLength ||
        !quv::tlog::openNote(note, verifiers, opened, why) ||
        !quv::tlog::parseCheckpointText(opened.text, checkpoint, why)) {
        error = path + " is not a checkpoint signed by the log " + log.key.name + ": " + why;
        return false;
    }
    // The signature shows which key signed, not which origin the text names, so the two are
    // compared here.
    if (checkpoint.origin != log.key.name) {
        error = path + " is a checkpoint of " + checkpoint.origin + ", not of " + log.key.name;
        return false;
    }
    bool cosigned = false;
    // Only the log's key is in verifiers, so the witness's own line ends up among the unknown
    // signatures. Name and id select it and the cosignature check confirms it.
    for (const quv::tlog::NoteSignature& signature : opened.unknown) {
        std::uint64_t time = 0;
        if (signature.name == verifierKey().name && signature.id == verifierKey().id &&
            quv::tlog::verifyCosignature(signatureLine(signature), opened.text, verifierKey(),
                                         time, why)) {
            cosigned = true;
        }
    }
    if (!cosigned) {
        error = path + " does not carry this witness's cosignature";
        return false;
    }
    log.size = checkpoint.size;
    log.root = checkpoint.root;
    return true;
}

bool Witness::writeState(const Log& log, const std::string& note, std::string& error) const {
    const std::string name = stateFileName(log.key.name);
    const std::string temporary = "." + name + ".tmp";
    // The temporary file sits in the same directory, so the rename replaces the state file in one
    // step. O_TRUNC clears what an interrupted write left behind.
    Fd file(::openat(directory_, temporary.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    // The data is synced before the rename; otherwise a crash could leave the final name on
    // incomplete content. The chain stops at the first failure, leaving its errno for the message.
    const bool written = file.get() >= 0 && quv::writeAll(file.get(), note.data(), note.size()) &&
                         ::fsync(file.get()) == 0 && file.close();
    if (!written || ::renameat(directory_, temporary.c_str(), directory_, name.c_str()) != 0 ||
        ::fsync(directory_) != 0) {
        error = "cannot write " + path_ + "/" + name + ": " + std::strerror(errno);
        ::unlinkat(directory_, temporary.c_str(), 0);
        return false;
    }
    return true;
}

std::uint64_t Witness::cosignedSize(std::string_view origin) const {
    const auto found = logs_.find(origin);
    return found == logs_.end() ? 0 : found->second.size;
}

std::vector<std::string> Witness::origins() const {
    std::vector<std::string> out;
    for (const auto& entry : logs_) out.push_back(entry.first);
    return out;
}

Answer Witness::addCheckpoint(std::string_view body) {
    // old SIZE\n, up to 63 hash lines, a blank line, the checkpoint.
    const std::size_t firstEnd = body.find('\n');
    std::uint64_t oldSize = 0;
    // The order matters: once "old " has matched, the first newline is at index 4 or later, so
    // firstEnd - 4 cannot wrap.
    if (firstEnd == std::string_view::npos || body.substr(0, 4) != "old " ||
        !parseSize(body.substr(4, firstEnd - 4), oldSize)) {
        return answer(400, "the body starts with the line \"old SIZE\"");
    }
    // The search starts at the first line's own newline so that an empty proof is found: in "old
    // 0\n\n..." both firstEnd and blank are 5, and proofText is empty. With hashes, proofText
    // keeps the last line's newline.
    const std::size_t blank = body.find("\n\n", firstEnd);
    if (blank == std::string_view::npos) {
        return answer(400, "no blank line between the proof and the checkpoint");
    }
    const std::string_view proofText = body.substr(firstEnd + 1, blank - firstEnd);
    const std::string_view note = body.substr(blank + 2);
    std::vector<quv::tlog::Hash> proof;
    std::string why;
    if (!quv::tlog::parseHashLines(proofText, proof, why) || proof.size() > kMaxProofLines) {
        return answer(400, "the proof lines: a line is not base64 of a hash, or more than 63");
    }
    quv::tlog::Checkpoint checkpoint;
    if (!quv::tlog::checkpointOfNote(note, checkpoint, why)) {
        return answer(400, "not a checkpoint: " + why);
    }
    // The origin is still unverified here and only selects the key that openNote() checks next.
    const auto found = logs_.find(checkpoint.origin);
    if (found == logs_.end()) return answer(404, "unknown log " + checkpoint.origin);
    Log& log = found->second;
    quv::tlog::Verifiers verifiers;
    verifiers.add(log.key);
    quv::tlog::Note opened;
    if (!quv::tlog::openNote(note, verifiers, opened, why)) {
        return answer(403, "not signed by the log " + log.key.name + ": " + why);
    }
    // Comes before the conflict check: with 3 cosigned, old 6 for a checkpoint of size 5 is
    // answered 400, not 409.
    if (oldSize > checkpoint.size) {
        return answer(400, "the old size is beyond the checkpoint's");
    }
    // The proof must start at the recorded tree. The body tells the client the size to build its
    // next proof from.
    if (oldSize != log.size) {
        Answer conflict = answer(409, std::to_string(log.size));
        conflict.contentType = "text/x.tlog.size";
        return conflict;
    }
    if (checkpoint.size == 0 && checkpoint.root != quv::tlog::emptyRoot()) {
        return answer(422, "a tree of size 0 has the empty tree's root");
    }
    if (oldSize == 0 && !proof.empty()) {
        return answer(422, "from size 0 the proof is empty");
    }
    if (oldSize == checkpoint.size && checkpoint.root != log.root) {
        return answer(422, "the root differs from the cosigned one at the same size");
    }
    if (!quv::tlog::verifyConsistency(oldSize, checkpoint.size, log.root, checkpoint.root,
                                      proof)) {
        return answer(422, "the consistency proof does not verify");
    }

    std::string line;
    if (!cosigner_->cosign(opened.text, clock_(), line, why)) {
        return answer(500, "cannot cosign: " + why);
    }
    // Only the text and the log's verified signatures are stored; unknown lines sent by the client
    // are dropped. The new cosignature is appended as the last signature line, where readState()
    // looks for it.
    quv::tlog::Note kept;
    kept.text = opened.text;
    kept.verified = opened.verified;
    if (!writeState(log, quv::tlog::formatNote(kept) + line, why)) {
        return answer(500, why);
    }
    // Reached only after the state is on disk; on the earlier returns the record keeps its old
    // size and root.
    log.size = checkpoint.size;
    log.root = checkpoint.root;
    return answer(200, line);
}

}  // namespace quv::witness
