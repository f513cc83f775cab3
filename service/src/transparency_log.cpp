/*
 * Appends signature entries to a Merkle tree store, signs checkpoints of that tree, and answers
 * queries with entries and proofs against the newest checkpoint. open makes the object; start then
 * gets a first checkpoint before the background threads run: one signs checkpoints and publishes
 * tiles, the other, when witnesses are configured, collects their cosignatures. The threads meet
 * at newest_, a snapshot replaced under newestMutex_ and read with an atomic load, while mutex_
 * guards stopping_ and the waits. appendEntries signs nothing itself, so a new entry has no proof
 * until a later checkpoint covers it.
 */
#include "transparency_log.h"

#include "quv/hex.h"
#include "quv/service_status.h"
#include "quv/tlog/checkpoint.h"
#include "quv/tlog/cosignature.h"
#include "quv/tlog/entry.h"
#include "quv/tlog/merkle.h"
#include "quv/tlog/proof_file.h"
#include "quv/tlog/tile_writer.h"
#include "witness_client.h"

#include <cstdio>
#include <limits>
#include <sstream>

namespace quv_service {

namespace {

namespace protocol = quv::protocol;
namespace tlog = quv::tlog;
using protocol::Operation;

// The result word is derived from the status, so 404 gives http-404; refusals and successes share
// this one shape.
Response text(const char* operation, int httpStatus, std::string body) {
    Response res;
    res.httpStatus = httpStatus;
    res.contentType = "text/plain; charset=us-ascii";
    res.operation = operation;
    res.result = "http-" + std::to_string(httpStatus);
    res.body = std::move(body);
    return res;
}

Response refusal(const char* operation, int httpStatus, const std::string& reason) {
    return text(operation, httpStatus, reason + "\n");
}

// A decimal number without sign, blank or leading zero ("0" itself is one).
bool readNumber(const std::map<std::string, std::string>& params, const char* name,
                std::uint64_t& out, std::string& error) {
    const auto it = params.find(name);
    if (it == params.end()) {
        error = std::string("the parameter ") + name + " is missing";
        return false;
    }
    const std::string& value = it->second;
    // Nineteen digits are the limit because 9999999999999999999 still fits in 64 bits while a
    // number of 20 digits may not, so stoull below cannot throw. "007" fails the leading-zero test
    // and "0" passes it.
    if (value.empty() || value.size() > 19 ||
        value.find_first_not_of("0123456789") != std::string::npos ||
        (value.size() > 1 && value[0] == '0')) {
        error = std::string("the parameter ") + name + " must be a decimal number";
        return false;
    }
    out = std::stoull(value);
    return true;
}

bool hashFromHex(std::string_view hex, tlog::Hash& out) {
    // Both checks must come before the loop: it reads two digits for each byte of out without
    // looking at the length, and digit converts a character without checking it. On failure out is
    // left as it was.
    if (hex.size() != 64 || !quv::hex::isHex(hex)) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto digit = [](char c) {
            // Setting bit 0x20 turns a capital letter into a small one, so AF and af both give 10
            // and 15, and 10 << 4 | 15 is 175.
            return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        };
        out[i] = static_cast<std::uint8_t>(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1]));
    }
    return true;
}

const char* nameOf(Operation operation) { return protocol::endpoint(operation).name; }

// Wall-clock time, which can be set back while the service runs; metricsText clamps the age it
// computes from it for that reason.
std::int64_t secondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void say(const std::string& line) { std::fprintf(stderr, "quv-signing-service: %s\n", line.c_str()); }

}  // namespace

// Splits the query at each & and each pair at its first =, without any percent-decoding: "a=b=c"
// gives a the value "b=c", and "a=" gives it an empty value. An empty query is valid and leaves
// out empty. On failure out may hold the pairs read so far, so callers must not use it then.
bool parseQuery(std::string_view query, std::initializer_list<const char*> known,
                std::map<std::string, std::string>& out, std::string& error) {
    out.clear();
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // A trailing & leaves an empty rest, which ends the loop without an error; a leading or
        // doubled & makes an empty pair, which is refused below for having no =.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            error = "the query must be NAME=VALUE pairs joined by &";
            return false;
        }
        const std::string name(pair.substr(0, eq));
        bool isKnown = false;
        for (const char* k : known) isKnown = isKnown || name == k;
        if (!isKnown) {
            error = "unknown parameter";  // not echoed: it is the caller's text
            return false;
        }
        // emplace keeps the first value and reports the duplicate, so a repeated name is an error
        // and neither value silently wins. The name can be echoed here because it has just matched
        // a known one.
        if (!out.emplace(name, std::string(pair.substr(eq + 1))).second) {
            error = "the parameter " + name + " is given twice";
            return false;
        }
    }
    return true;
}

TransparencyLog::TransparencyLog(TransparencyLogConfig config, std::unique_ptr<tlog::Store> store)
    : config_(std::move(config)), store_(std::move(store)) {}

std::unique_ptr<TransparencyLog> TransparencyLog::open(const TransparencyLogConfig& config,
                                                       std::optional<gid_t> group,
                                                       std::string& error) {
    tlog::StoreOptions options;
    options.directory = config.directory;
    options.group = group;
    // The origin and the verifier key tell the store which log this must be; the failure
    // kNotInitialised gets the command that would set up the directory for them added to its
    // message.
    options.identity.origin = config.origin;
    options.identity.key = config.signer->verifierKey();
    std::string notice;
    tlog::OpenFailure failure = tlog::OpenFailure::kNone;
    std::unique_ptr<tlog::Store> store = tlog::Store::open(options, error, notice, &failure);
    if (!store) {
        if (failure == tlog::OpenFailure::kNotInitialised) {
            error += "; make it the log of this configuration with: " + initCommand(config);
        }
        return nullptr;
    }
    // The store can open successfully and still have something to report, so the notice goes to
    // stderr and does not count as a failure.
    if (!notice.empty()) say(notice);
    return std::unique_ptr<TransparencyLog>(new TransparencyLog(config, std::move(store)));
}

// Call once, before requests are answered from the log. The first checkpoint is made on the
// calling thread, so a signing or storage failure is returned here and no thread is started.
bool TransparencyLog::start(std::string& error) {
    std::string note;
    if (!store_->publishCheckpoint(*config_.signer, config_.origin, note, error)) return false;
    checkpointTime_ = secondsNow();
    // Must precede the threads: witnessLoop reads newestCheckpoint and both loops take the plain
    // note from it.
    keepNewest(note);
    checkpoints_ = std::thread([this] { checkpointLoop(); });
    if (!config_.witnesses.empty()) {
        // Sized before the witness thread exists, since that thread indexes it by the position of
        // a witness in config_.witnesses and nothing resizes it later.
        witnessStates_.resize(config_.witnesses.size());
        witnesses_ = std::thread([this] { witnessLoop(); });
    }
    return true;
}

// Names the key by its name and file, so the text can be put in an error message without key
// material in it.
std::string TransparencyLog::initCommand(const TransparencyLogConfig& config) {
    return "quv-signing-service log-init " + config.directory + " --origin " + config.origin +
           " --key-name " + config.keyName + " --key-file " + config.keyFile;
}

bool TransparencyLog::appendEntries(const std::vector<std::string>& lines, std::uint64_t& first,
                                    std::string& error) {
    const bool written = store_->append(lines, first, error);
    // The flag is read without the lock first, so that appends in an unchanged state do not
    // contend for reportMutex_. The exchange under the lock decides again: when two appends fail
    // together, both may pass the first test, but one finds the flag already false and stays
    // silent.
    if (written != writesWorking_.load()) {
        const std::lock_guard<std::mutex> lock(reportMutex_);
        if (written != writesWorking_.exchange(written)) {
            say(written ? "the transparency log is written again"
                        : error + "; signatures are refused until the transparency log can be "
                                  "written");
        }
    }
    return written;
}

// While entries cannot be written, whether they could be again (without an
// entry to write, as a balancer sends none to an unhealthy instance).
void TransparencyLog::checkWritable() {
    if (store_->writable()) return;
    std::string error;
    // A failed probe is not reported: the append that failed has already said why, and this runs
    // again on each round of checkpointLoop.
    if (!store_->probe(error)) return;
    const std::lock_guard<std::mutex> lock(reportMutex_);
    // Shares writesWorking_ and reportMutex_ with appendEntries, so a recovery noticed here is not
    // announced a second time by the next successful append.
    if (!writesWorking_.exchange(true)) say("the transparency log can be written again");
}

// Compares the entries named by audit lines, as index and leaf hash in hex, with what the store
// holds. An index past the end or a different hash is an error and returns false. Entries without
// an audit line are counted and reported, and the result stays true.
bool TransparencyLog::checkAgainstAudit(const std::map<std::uint64_t, std::string>& audited,
                                        bool complete, std::string& error) {
    const std::uint64_t size = store_->size();
    std::string note;
    std::uint64_t covered = 0;
    // Without a readable checkpoint nothing counts as covered, so the search for unaudited entries
    // starts at entry 0.
    if (!latestSize(note, covered)) covered = 0;
    for (const auto& [index, leaf] : audited) {
        if (index >= size) {
            error = "the audit log names transparency log entry " + std::to_string(index) +
                    ", but the log " + config_.directory + " holds " + std::to_string(size) +
                    " entries: it was rolled back or cut; check it with: quv-signing-service "
                    "log-verify " + config_.directory;
            return false;
        }
        std::vector<std::string> lines;
        std::string why;
        if (!store_->entries(index, 1, lines, why) || lines.size() != 1) {
            error = "cannot read transparency log entry " + std::to_string(index) + ": " + why;
            return false;
        }
        const tlog::Hash hash = tlog::leafHash(lines.front());
        // The hash is recomputed from the stored line, so a log that was cut and then grew past
        // this index again is still told apart from the one that was audited. The comparison is of
        // text, so leaf must be in the same hex form that encode writes.
        if (quv::hex::encode(hash.data(), hash.size()) != leaf) {
            error = "the audit log names another transparency log entry at index " +
                    std::to_string(index) + " than the log " + config_.directory +
                    " holds: it was rolled back and grew again, or was changed; check it with: "
                    "quv-signing-service log-verify " + config_.directory;
            return false;
        }
    }
    std::uint64_t missing = 0;
    std::uint64_t firstMissing = 0;
    // Entries the checkpoint covers are skipped. With 100 entries, 90 covered and audit lines for
    // 90 to 97, the loop finds 98 and 99 missing and reports 2 of the 10, from entry 98. When
    // complete is false, the message adds that just the last part of the audit log was read.
    for (std::uint64_t i = covered; i < size; ++i) {
        if (audited.count(i) != 0) continue;
        if (missing++ == 0) firstMissing = i;
    }
    unaudited_ = missing;
    if (missing != 0) {
        say(std::to_string(missing) + " of the " + std::to_string(size - covered) +
            " transparency log entries past the newest checkpoint (from entry " +
            std::to_string(firstMissing) + ") have no audit line" +
            (complete ? "" : " in the audit log's last part read") +
            ": their requests were never answered (a stop between the entry and its audit "
            "line) or the entries were added from outside; they stay in the log");
    }
    return true;
}

// Both halves are needed: entries may still be accepted while checkpoints fail, and then new
// entries would stay without a proof.
bool TransparencyLog::healthy() const { return store_->writable() && checkpointsWorking_.load(); }

std::string TransparencyLog::metricsText() const {
    std::string note;
    std::uint64_t covered = 0;
    if (!latestSize(note, covered)) covered = 0;
    const std::uint64_t size = store_->size();
    std::ostringstream out;
    const auto metric = [&out](const char* name, const char* type, const char* help,
                               std::uint64_t value) {
        out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n'
            << name << ' ' << value << '\n';
    };
    metric("quv_tlog_entries", "gauge", "Entries in the transparency log.", size);
    metric("quv_tlog_checkpoint_entries", "gauge", "Entries the newest checkpoint covers.", covered);
    metric("quv_tlog_uncovered_entries", "gauge", "Entries no checkpoint covers yet.",
           size - std::min(size, covered));
    const std::int64_t age = secondsNow() - checkpointTime_.load();
    metric("quv_tlog_checkpoint_age_seconds", "gauge",
           "Seconds since the newest checkpoint was signed or found current.",
           static_cast<std::uint64_t>(std::max<std::int64_t>(0, age)));
    metric("quv_tlog_write_failures_total", "counter",
           "Batches of entries that could not be written.", store_->writeFailures());
    metric("quv_tlog_checkpoint_failures_total", "counter",
           "Checkpoints that could not be signed or kept.", checkpointFailures_.load());
    metric("quv_tlog_unaudited_entries", "gauge",
           "Entries past the newest checkpoint found at start without an audit line.",
           unaudited_.load());
    metric("quv_tlog_healthy", "gauge", "1 while entries and checkpoints are written.",
           healthy() ? 1 : 0);
    if (!config_.publishDirectory.empty()) {
        metric("quv_tlog_published_entries", "gauge",
               "Entries the checkpoint last published in the publish folder covers.",
               publishedSize_.load());
        metric("quv_tlog_publish_failures_total", "counter",
               "Publications of the tiles in the publish folder that failed.",
               publishFailures_.load());
    }
    if (!config_.witnesses.empty()) {
        metric("quv_tlog_witness_failures_total", "counter",
               "Checkpoints a witness did not cosign (no answer, a refusal, an invalid "
               "cosignature).",
               witnessFailures_.load());
        metric("quv_tlog_cosigned_entries", "gauge",
               "Entries the newest checkpoint with a witness's cosignature covers.",
               cosignedSize_.load());
    }
    return out.str();
}

TransparencyLog::~TransparencyLog() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Set under mutex_ so that a thread between testing stopping_ and going to sleep cannot
        // miss the notification that follows.
        stopping_ = true;
    }
    wake_.notify_all();
    witnessWake_.notify_all();
    // Both threads use this object's members, so they must end before the members are destroyed. A
    // round in progress is not interrupted: the join waits for the current signing, publication or
    // witness request. joinable covers an object that was never started, or one without witnesses.
    if (checkpoints_.joinable()) checkpoints_.join();
    if (witnesses_.joinable()) witnesses_.join();
}

std::shared_ptr<const NewestCheckpoint> TransparencyLog::newestCheckpoint() const {
    return std::atomic_load(&newest_);
}

void TransparencyLog::keepNewest(const std::string& note) {
    // Two threads replace newest_: the checkpoint thread here and the witness thread in
    // keepCosigned. The mutex makes each one's test and store a single step; readers need no lock.
    const std::lock_guard<std::mutex> lock(newestMutex_);
    const auto current = newestCheckpoint();
    // An unchanged checkpoint must not be stored again, as that would replace a note that has
    // gained cosignatures with the plain one.
    if (current && current->plain == note) return;
    tlog::Checkpoint checkpoint;
    std::string error;
    if (!tlog::checkpointOfNote(note, checkpoint, error)) return;  // the store's own note
    // A new object is built each time, because readers may still hold the old one through their
    // shared pointer.
    auto next = std::make_shared<NewestCheckpoint>();
    next->note = note;
    next->size = checkpoint.size;
    next->plain = note;
    std::atomic_store(&newest_, std::shared_ptr<const NewestCheckpoint>(std::move(next)));
}

std::string TransparencyLog::served(const std::string& plain) const {
    const auto newest = newestCheckpoint();
    // The plain note is the key: cosignatures are added just when they belong to the very note the
    // caller used. If the store already has a newer checkpoint than newest_, the caller's note
    // goes out as it is.
    return newest && newest->plain == plain ? newest->note : plain;
}

// The log's note with the cosignature lines appended, read back as a note
// (the log's signature checked, the cosignatures kept as lines of other keys)
// and written out again: it becomes the served note while `plain` is still
// the newest checkpoint.
void TransparencyLog::keepCosigned(const std::string& plain, const std::vector<std::string>& lines) {
    std::string combined = plain;
    // The lines always go onto the plain note, not onto the served one, so lines must hold all
    // cosignatures collected so far for this checkpoint; otherwise earlier ones would be dropped.
    for (const std::string& line : lines) combined += line;
    tlog::Verifiers verifiers;
    verifiers.add(config_.signer->verifierKey());
    tlog::Note note;
    std::string error;
    if (!tlog::openNote(combined, verifiers, note, error)) {
        say("the cosigned checkpoint cannot be read back (" + error + "); the plain one is served");
        return;
    }
    const std::lock_guard<std::mutex> lock(newestMutex_);
    const auto current = newestCheckpoint();
    if (!current || current->plain != plain) return;  // a newer checkpoint came meanwhile
    // The copy keeps plain and size, which identify the checkpoint, and changes just the note that
    // is served.
    auto next = std::make_shared<NewestCheckpoint>(*current);
    next->note = tlog::formatNote(note);
    std::atomic_store(&newest_, std::shared_ptr<const NewestCheckpoint>(std::move(next)));
    cosignedSize_ = current->size;
}

// A change between a witness cosigning and failing, said once; every failure
// counted.
void TransparencyLog::witnessState(std::size_t witness, bool working, const std::string& why) {
    // Runs on the witness thread through cosign, so the state needs no lock.
    WitnessState& state = witnessStates_[witness];
    const LogWitness& w = config_.witnesses[witness];
    // Counted before the test for a change, so a witness that fails ten checkpoints in a row adds
    // ten to the metric but one line to stderr.
    if (!working) ++witnessFailures_;
    if (working == state.working) return;
    state.working = working;
    say(working ? "the witness " + w.key.name + " at " + w.url + " cosigns checkpoints again"
                : "the witness " + w.key.name + " at " + w.url + " did not cosign the checkpoint: " +
                      why + "; signatures and checkpoints go on without its cosignature");
}

// Sends the checkpoint to one witness from the size it last cosigned, and on
// a 409 once more from the size it names. True with the verified
// cosignature line (with its newline).
bool TransparencyLog::cosign(std::size_t witness, const std::string& plain, std::uint64_t size,
                             std::string& line) {
    const LogWitness& w = config_.witnesses[witness];
    WitnessState& state = witnessStates_[witness];
    const std::size_t blank = plain.find("\n\n");
    if (blank == std::string::npos) return false;  // not the store's note
    // A note is its text, an empty line, then signature lines. The cosignature is verified over
    // the text alone, including the newline that ends its last line but not the empty line, hence
    // blank + 1.
    const std::string text = plain.substr(0, blank + 1);
    std::uint64_t old = state.cosigned;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A consistency proof goes from a smaller tree to a larger one, so none can be made here.
        // With a checkpoint of 100 entries, a witness that answers 409 with 120 ends up here on
        // the second pass.
        if (old > size) {
            witnessState(witness, false,
                         "it has cosigned " + std::to_string(old) + " entries, more than the " +
                             std::to_string(size) + " of this log's newest checkpoint");
            return false;
        }
        std::vector<tlog::Hash> proof;
        if (!tlog::consistencyProof(*store_, old, size, proof)) {
            witnessState(witness, false,
                         "no consistency proof from " + std::to_string(old) + " entries");
            return false;
        }
        // The body is the line "old N", the hash lines of the proof, an empty line and the plain
        // signed note. The witness gets the plain note, without cosignatures of other witnesses.
        const WitnessReply reply =
            postToWitness(w, "old " + std::to_string(old) + "\n" + tlog::formatHashLines(proof) +
                                 "\n" + plain,
                          kWitnessTimeout);
        if (reply.status == 200) {
            // Just the first line is taken, and its newline is put back so that it can be appended
            // to a note as it stands. Without a newline in the body, find gives npos and the whole
            // body is the line.
            line = reply.body.substr(0, reply.body.find('\n')) + "\n";
            std::uint64_t time = 0;
            std::string error;
            if (!tlog::verifyCosignature(line, text, w.key, time, error)) {
                witnessState(witness, false, "its answer is no valid cosignature: " + error);
                return false;
            }
            // Moved forward after verification, and not on a 409: the size a witness merely names
            // is used for the second attempt but is not remembered unless that attempt succeeds.
            state.cosigned = size;
            witnessState(witness, true, "");
            return true;
        }
        // A second 409 does not come in here; it falls through to the general failure below, so a
        // witness that keeps changing its answer cannot hold the loop.
        if (reply.status == 409 && attempt == 0) {
            std::string number = reply.body.substr(0, reply.body.find('\n'));
            // The number comes from the network, so it is checked before stoull: at most 19 digits
            // fit in 64 bits, and nothing but digits means it cannot throw.
            if (number.empty() || number.size() > 19 ||
                number.find_first_not_of("0123456789") != std::string::npos) {
                witnessState(witness, false, "HTTP 409 without its size");
                return false;
            }
            old = std::stoull(number);
            continue;
        }
        // Status 0 means there was no HTTP answer, and error says why. Otherwise at most 200
        // characters of the body's first line are quoted, which keeps a long error page out of the
        // message.
        witnessState(witness, false,
                     reply.status == 0 ? reply.error
                                       : "HTTP " + std::to_string(reply.status) + ": " +
                                             reply.body.substr(0, std::min<std::size_t>(
                                                                      200, reply.body.find('\n'))));
        return false;
    }
    return false;
}

// Each new checkpoint goes to the witnesses one after the other, on this
// thread of its own: a slow or absent witness delays only the cosignatures
// (each request bounded by kWitnessTimeout), never a signature or a
// checkpoint. A checkpoint that is no longer the newest when a witness is
// due is left for the newest one.
void TransparencyLog::witnessLoop() {
    std::string submitted;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        witnessWake_.wait(lock, [&] {
            const auto newest = newestCheckpoint();
            // The test compares the plain notes, so cosignatures added to the newest checkpoint do
            // not wake the thread for the same checkpoint again.
            return stopping_ || (newest && newest->plain != submitted);
        });
        if (stopping_) break;
        const auto newest = newestCheckpoint();
        // Marked as submitted before any witness is asked, so a witness that fails is not tried
        // again for this checkpoint; its next turn comes with the next new one.
        submitted = newest->plain;
        // The requests run without mutex_, as holding it would block checkpointLoop and the
        // destructor for as long as a witness takes to answer.
        lock.unlock();
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < config_.witnesses.size(); ++i) {
            {
                const std::lock_guard<std::mutex> stop(mutex_);
                if (stopping_) break;
            }
            if (newestCheckpoint()->plain != submitted) break;
            std::string line;
            if (cosign(i, submitted, newest->size, line)) {
                lines.push_back(std::move(line));
                // Called after each success with all lines so far, so the first cosignature is
                // served without waiting for the remaining witnesses.
                keepCosigned(submitted, lines);
            }
        }
        lock.lock();
    }
}

// The tiles of the newest checkpoint, and then the checkpoint, into the
// publish folder (tile_writer.h: what is there already is kept, and a reader
// never sees a checkpoint whose tiles are missing). Publishing is a copy for
// readers: a failure stops neither signatures nor checkpoints. It is counted,
// said once, and tried again every kPublishRetry until it works.
void TransparencyLog::publishTiles(const std::string& note) {
    // Reached from checkpointLoop alone, so the publishing state that is not atomic needs no lock.
    // Callers pass the plain note: a cosigned one would differ from publishedNote_ after each
    // cosignature and start the copy again.
    if (config_.publishDirectory.empty() || note == publishedNote_) return;
    const auto now = std::chrono::steady_clock::now();
    // The delay applies after a failure; while publishing works, a new checkpoint is copied at
    // once.
    if (!publishWorking_ && now < publishRetryAt_) return;
    std::string error;
    const bool ok = tlog::writeTiles(*store_, note, config_.publishDirectory, error);
    if (ok) {
        publishedNote_ = note;
        tlog::Checkpoint checkpoint;
        std::string ignored;
        if (tlog::checkpointOfNote(note, checkpoint, ignored)) publishedSize_ = checkpoint.size;
    } else {
        ++publishFailures_;
        publishRetryAt_ = now + kPublishRetry;
    }
    if (ok != publishWorking_) {
        say(ok ? "the transparency log's tiles are published in " + config_.publishDirectory +
                     " again"
               : "the transparency log's tiles cannot be published in " +
                     config_.publishDirectory + ": " + error +
                     "; signatures and checkpoints go on, and publishing is tried again every "
                     "second");
        publishWorking_ = ok;
    }
}

// Signs a checkpoint whenever the tree grew (the store signs nothing for a
// tree its newest checkpoint covers): every entry is covered within the
// interval and one signing, and an idle log writes nothing. With a publish
// folder, the tiles of each new checkpoint follow it there (and at start,
// whatever the folder lacks of the newest one).
void TransparencyLog::checkpointLoop() {
    // Before the first wait, so that a folder left behind by an earlier run catches up without
    // waiting for an interval.
    if (const auto newest = newestCheckpoint()) publishTiles(newest->plain);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // There is no predicate because an early wake does no harm: it just brings the round
        // forward. A stop requested while the round below runs unlocked is seen by the loop
        // condition once the lock is taken again.
        wake_.wait_for(lock, kCheckpointInterval);
        if (stopping_) break;
        lock.unlock();
        // Once a round, so that a service that gets no requests because it is unhealthy can still
        // find that writing works again.
        checkWritable();
        std::string note;
        std::string error;
        const std::string before = store_->latestCheckpoint();
        const bool ok = store_->publishCheckpoint(*config_.signer, config_.origin, note, error);
        if (ok) {
            // The time moves when a different note came out, so on an idle log the reported age
            // keeps growing although nothing is wrong.
            if (note != before) checkpointTime_ = secondsNow();
            keepNewest(note);
        } else {
            ++checkpointFailures_;
        }
        // Tried even after a failed signing, since the newest checkpoint may still be waiting for
        // a retry of its publication.
        if (const auto newest = newestCheckpoint()) publishTiles(newest->plain);
        lock.lock();
        witnessWake_.notify_all();  // under mutex_: the witness thread cannot miss it
        // A failure is said when it begins and again when its reason changes; the same error
        // repeated on each round is just counted. Both values are updated after this test, which
        // needs the previous ones.
        if (ok != checkpointsWorking_.load() || (!ok && error != lastError_)) {
            say(ok ? "checkpoints of the transparency log are signed and kept again"
                   : error + "; no checkpoint is signed until it can be kept");
        }
        checkpointsWorking_ = ok;
        lastError_ = ok ? std::string() : error;
    }
}

bool TransparencyLog::entryFor(std::int32_t spid, std::int32_t keyId, const std::string& hexId,
                               const std::string& data, const std::vector<std::uint8_t>& signature,
                               const std::string& certificateFingerprint, std::string& line) {
    tlog::Entry entry;
    entry.time = tlog::entryTime(std::chrono::system_clock::now());
    entry.spid = static_cast<std::uint32_t>(spid);
    entry.keyId = static_cast<std::uint32_t>(keyId);
    entry.hexId = hexId;
    // The data and the signature enter the entry as SHA-256 digests, not as themselves.
    entry.dataSha256 = tlog::sha256(data.data(), data.size());
    entry.signatureSha256 = tlog::sha256(signature.data(), signature.size());
    // The fingerprint must be exactly 64 hex digits; anything else makes the call fail before line
    // is written.
    if (!hashFromHex(certificateFingerprint, entry.certificateSha256)) return false;
    std::string error;
    return tlog::formatEntry(entry, line, error);
}

// The newest checkpoint and its size: what every proof is made against.
bool TransparencyLog::latestSize(std::string& note, std::uint64_t& size) const {
    note = store_->latestCheckpoint();
    tlog::Checkpoint checkpoint;
    std::string error;
    // Callers treat false as "no checkpoint yet": the request handlers answer 503, while the
    // metrics and the audit check count 0 entries as covered.
    if (note.empty() || !tlog::checkpointOfNote(note, checkpoint, error)) return false;
    size = checkpoint.size;
    return true;
}

// Any operation other than the first three is answered as a consistency request, so the caller
// must send none but the log's operations here.
Response TransparencyLog::handle(Operation operation, const Request& req) const {
    const char* name = nameOf(operation);
    if (operation == Operation::kLogCheckpoint) {
        std::map<std::string, std::string> params;
        std::string error;
        // The list of known names is empty, so a checkpoint request with any parameter is refused
        // with 400.
        if (!parseQuery(req.query, {}, params, error)) return refusal(name, 400, error);
        const std::string note = store_->latestCheckpoint();
        if (note.empty()) return refusal(name, 503, "no checkpoint yet");
        return text(name, 200, served(note));
    }
    if (operation == Operation::kLogEntries) return entries(req);
    if (operation == Operation::kLogProof) return proof(req);
    return consistency(req);
}

Response TransparencyLog::entries(const Request& req) const {
    const char* name = nameOf(Operation::kLogEntries);
    std::map<std::string, std::string> params;
    std::string error;
    std::uint64_t start = 0;
    std::uint64_t count = 0;
    if (!parseQuery(req.query, {"start", "count"}, params, error) ||
        !readNumber(params, "start", start, error) || !readNumber(params, "count", count, error)) {
        return refusal(name, 400, error);
    }
    if (count == 0 || count > kMaxEntriesPerRequest) {
        return refusal(name, 400, "count must be 1.." + std::to_string(kMaxEntriesPerRequest));
    }
    // What the newest checkpoint covers: an entry past it is in no signed
    // tree yet.
    std::string note;
    std::uint64_t size = 0;
    if (!latestSize(note, size)) return refusal(name, 503, "no checkpoint yet");
    // The first test must come first: it keeps size - start from wrapping below zero. With 100
    // entries covered, start=95 and count=5 is answered, while count=6 gets 404 and not the five
    // entries that exist.
    if (start >= size || count > size - start) {
        return refusal(name, 404, "the newest checkpoint covers " + std::to_string(size) + " entries");
    }
    std::vector<std::string> lines;
    if (!store_->entries(start, count, lines, error)) return refusal(name, 500, "cannot read the log");
    std::string body;
    for (const std::string& line : lines) body += line + "\n";
    return text(name, 200, std::move(body));
}

Response TransparencyLog::proof(const Request& req) const {
    const char* name = nameOf(Operation::kLogProof);
    std::map<std::string, std::string> params;
    std::string error;
    if (!parseQuery(req.query, {"index", "sha256", "spid", "keyId"}, params, error)) {
        return refusal(name, 400, error);
    }
    // Taken once, before the entry is looked up, so the index check, the path and the checkpoint
    // in the answer all refer to the same tree even if a newer checkpoint is signed meanwhile.
    std::string note;
    std::uint64_t size = 0;
    if (!latestSize(note, size)) return refusal(name, 503, "no checkpoint yet");
    std::uint64_t index = 0;
    if (params.count("index") != 0) {
        // With index present, another parameter could contradict it, so the request is refused and
        // no choice is made between them.
        if (params.size() != 1) return refusal(name, 400, "index goes alone");
        if (!readNumber(params, "index", index, error)) return refusal(name, 400, error);
    } else {
        tlog::Hash digest{};
        std::uint64_t spid = 0;
        std::uint64_t keyId = 0;
        const auto sha = params.find("sha256");
        if (sha == params.end() || !hashFromHex(sha->second, digest)) {
            return refusal(name, 400, "give index=N, or sha256=64 hex digits with spid and keyId");
        }
        if (!readNumber(params, "spid", spid, error) || !readNumber(params, "keyId", keyId, error)) {
            return refusal(name, 400, error);
        }
        // readNumber allows 19 digits, so the range is checked before the casts; 4294967296 would
        // otherwise become 0 and match another key's entry.
        if (spid > std::numeric_limits<std::uint32_t>::max() ||
            keyId > std::numeric_limits<std::uint32_t>::max()) {
            return refusal(name, 400, "spid and keyId must be below 2^32");
        }
        const auto found = store_->findNewest(digest, static_cast<std::uint32_t>(spid),
                                              static_cast<std::uint32_t>(keyId));
        if (!found) return refusal(name, 404, "no entry of that data and key");
        index = *found;
    }
    // The lookup by digest can also find an entry appended after the checkpoint; the same request
    // succeeds once a checkpoint covers it.
    if (index >= size) {
        return refusal(name, 404,
                       "entry " + std::to_string(index) + " is not covered by the checkpoint of " +
                           std::to_string(size) + " entries (yet)");
    }
    tlog::ProofFile file;
    file.index = index;
    std::vector<std::string> lines;
    if (!store_->entries(index, 1, lines, error) || lines.size() != 1 ||
        !tlog::inclusionProof(*store_, index, size, file.path)) {
        return refusal(name, 500, "cannot read the log");
    }
    file.extra = lines.front();
    // Cosignatures add lines to the note but do not change its tree, so the path made for the
    // plain note's size fits the served one too.
    file.checkpoint = served(note);
    // What is handed out must prove itself: an index or tree that disagrees
    // with the entries (damaged while open) shows here, not at the verifier.
    tlog::Checkpoint checkpoint;
    if (!tlog::checkpointOfNote(note, checkpoint, error) ||
        !tlog::verifyInclusion(tlog::leafHash(file.extra), index, size, file.path, checkpoint.root)) {
        // exchange lets the first failure write the message and keeps later ones silent, also when
        // requests run at the same time; each of them still gets a 500.
        if (!proofsDisagree_.exchange(true)) {
            say("the proof of transparency log entry " + std::to_string(index) +
                " does not lead to the newest checkpoint's root: the stored tree or index "
                "disagrees with the entries (a restart makes them again from the entries); "
                "check it with: quv-signing-service log-verify " + config_.directory);
        }
        return refusal(name, 500, "cannot read the log");
    }
    return text(name, 200, tlog::formatProof(file));
}

Response TransparencyLog::consistency(const Request& req) const {
    const char* name = nameOf(Operation::kLogConsistency);
    std::map<std::string, std::string> params;
    std::string error;
    std::uint64_t oldSize = 0;
    std::uint64_t newSize = 0;
    if (!parseQuery(req.query, {"old", "new"}, params, error) ||
        !readNumber(params, "old", oldSize, error) || !readNumber(params, "new", newSize, error)) {
        return refusal(name, 400, error);
    }
    // With the test against size below, this keeps old <= new <= size before a proof is made. With
    // 100 entries covered, old=120 and new=50 gives 400, and old=50 and new=120 gives 404.
    if (oldSize > newSize) return refusal(name, 400, "old must not exceed new");
    std::string note;
    std::uint64_t size = 0;
    if (!latestSize(note, size)) return refusal(name, 503, "no checkpoint yet");
    if (newSize > size) {
        return refusal(name, 404, "the newest checkpoint covers " + std::to_string(size) + " entries");
    }
    std::vector<tlog::Hash> hashes;
    if (!tlog::consistencyProof(*store_, oldSize, newSize, hashes)) {
        return refusal(name, 500, "cannot read the log");
    }
    return text(name, 200, tlog::formatHashLines(hashes));
}

}  // namespace quv_service
