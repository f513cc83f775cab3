/*
 * Fetches proofs and checkpoints from the signing service's transparency log, checks them locally
 * and stores or reports what passed. The two run functions read their inputs, open a ServiceLink
 * for the HTTP requests, hand the answers to the tlog parsers and verifiers, and turn a failure
 * into one stderr line and an exit code. checkImageLogProof works offline on a proof file already
 * fetched. The monitor carries state between runs in two files of its folder, the last accepted
 * checkpoint and a compact range of hashed entries, and replaces them after the checks on the new
 * data have passed.
 */
#include "log_commands.h"

#include "errors.h"
#include "fetch_text.h"
#include "files.h"
#include "image.h"
#include "prompt.h"
#include "secrets.h"
#include "subcommand.h"

#include "quv/base64.h"
#include "quv/hex.h"
#include "quv/tlog/checkpoint.h"
#include "quv/tlog/entry.h"
#include "quv/tlog/hash.h"
#include "quv/tlog/merkle.h"
#include "quv/tlog/note.h"
#include "quv/tlog/policy.h"
#include "quv/tlog/proof_file.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace quv_sign {

namespace {

namespace tlog = quv::tlog;

// Limit handed to readFile for the signed data or image: 2^32 bytes, which is 4 GiB.
constexpr std::uint64_t kMaxInput = std::uint64_t{1} << 32;
// Upper bound of one entries request: 2500 outstanding entries are fetched as 1000, 1000 and 500.
constexpr std::uint64_t kEntriesPerFetch = 1000;
// Holds the service's answer byte for byte, so that its signature can be verified again on the
// next run.
constexpr char kKeptCheckpoint[] = "checkpoint";
// Holds the tree size and peaks reached by --entries, so that a later run can go on hashing from
// there instead of from entry 0.
constexpr char kKeptRange[] = "range";

// Prints the one error line and returns the exit code for the kind, so a command can end with
// "return failWith(...)".
int failWith(ErrorKind kind, const std::string& message) {
    std::fprintf(stderr, "quv-sign: %s\n", message.c_str());
    return exitCode(kind);
}

std::string hexOf(const tlog::Hash& hash) { return quv::hex::encode(hash.data(), hash.size()); }

// The digest the log names for a signature: of the bytes the service signed.
tlog::Hash signedBytesDigest(const std::vector<std::uint8_t>& image) {
    // Joins the first kSignedPrefixSize bytes to everything from kHeaderSize on; the header bytes
    // between them stay out of the digest. The iterator arithmetic needs an image of at least
    // kHeaderSize bytes, which both callers test first. An image of exactly that size has an empty
    // payload and gives the digest of the prefix alone.
    std::vector<std::uint8_t> bytes(image.begin(), image.begin() + kSignedPrefixSize);
    bytes.insert(bytes.end(), image.begin() + kHeaderSize, image.end());
    return tlog::sha256(bytes.data(), bytes.size());
}

// Hashes the signature field alone, at the offset and size the layout table gives. There is no
// bounds check here: checkImageLogProof turns away images shorter than kHeaderSize before calling.
tlog::Hash signatureDigest(const std::vector<std::uint8_t>& image) {
    const auto& field = quv::layout::field(kSignatureId);
    return tlog::sha256(image.data() + field.offset, field.size);
}

// One GET of the service; kOk with the answer, or the failure as a message.
struct Fetched {
    // True for HTTP 200 alone; any other status leaves it false and fills error.
    bool ok = false;
    // Kept apart from ok because runLogProof treats 404 as "not yet" and asks again.
    int httpStatus = 0;
    std::string body;
    std::string error;
};

// Pairs the client options with the pass phrase they lead to. Call prepare() and see it return
// true before the first get(), which passes the stored pass phrase to each request.
class ServiceLink {
public:
    explicit ServiceLink(const LogServiceOptions& options) : options_(options) {}

    /// Reads the client key's pass phrase; false with a message.
    bool prepare(std::string& error) {
        // The command line marks both options as required; this also refuses values that are
        // present but empty.
        if (options_.clientConfig.empty() || options_.clientCert.empty()) {
            error = "the signing service needs --client-config and --client-cert";
            return false;
        }
        if (options_.clientPassphrase.empty()) {
            passphrase_.assign("NOTSET", 6);
            return true;
        }
        std::string why;
        // The secret is obtained once here and reused by later requests, so the monitor's many
        // fetches do not ask for it again.
        if (obtainSecret(options_.clientPassphrase,
                         Question{"pass phrase for " + options_.clientCert, false}, passphrase_,
                         why) != SecretStatus::Ok) {
            error = "--client-passphrase: " + why;
            return false;
        }
        return true;
    }

    Fetched get(const std::string& target) const {
        Fetched out;
        // Two kinds of failure are kept apart: a non-zero status means the fetch itself failed and
        // is shown as eight hex digits, while a completed fetch is judged by its HTTP status
        // further down.
        const std::uint32_t status =
            quv_client::fetchText(options_.clientConfig.c_str(), passphrase_.value().c_str(),
                                  options_.clientCert.c_str(), target, out.httpStatus, out.body);
        if (status != 0) {
            char word[16];
            std::snprintf(word, sizeof word, "0x%08X", static_cast<unsigned>(status));
            out.error = "the signing service could not be asked for " + target + " (status " +
                        word + ")";
            return out;
        }
        out.ok = out.httpStatus == 200;
        if (!out.ok) {
            // Takes the first line of the body, at most 200 characters, so that a long or
            // multi-line error page still gives a one-line message. Without a newline, find
            // returns npos and the whole body is the candidate.
            std::string reason = out.body.substr(0, out.body.find('\n')).substr(0, 200);
            out.error = "the signing service answered " + target + " with HTTP " +
                        std::to_string(out.httpStatus) + (reason.empty() ? "" : ": " + reason);
        }
        return out;
    }

private:
    // A reference, not a copy: the options must outlive this object.
    const LogServiceOptions& options_;
    SecretString passphrase_;
};

// Reads a small text file whole, with the log library's note length as the limit. On failure `out`
// is left as it was and `error` is filled.
bool readText(const std::string& path, std::string& out, std::string& error) {
    std::vector<std::uint8_t> bytes;
    if (readFile(path, tlog::kMaxNoteLength, bytes, error) != ReadStatus::Ok) {
        // readFile can fail without giving a message; that case is reported as a file over the
        // limit.
        if (error.empty()) error = path + ": larger than a proof or checkpoint may be";
        return false;
    }
    out.assign(bytes.begin(), bytes.end());
    return true;
}

// Names the option in front of the parser's reason, so both users of a log key report a bad one
// alike.
bool parseKey(const std::string& text, tlog::VerifierKey& key, std::string& error) {
    std::string why;
    if (!tlog::parseVerifierKey(text, key, why)) {
        error = "--log-key: " + why;
        return false;
    }
    return true;
}

// Writes `text` as DIR/NAME through a new file renamed over the old one.
bool keep(const std::filesystem::path& dir, const char* name, const std::string& text,
          std::string& error) {
    const std::filesystem::path target = dir / name;
    // The new file lies in the same folder as the target, so the rename stays within one file
    // system and a failed write leaves the old file untouched.
    const std::filesystem::path temporary = dir / (std::string(name) + ".new");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Flushing before the test brings buffered write errors, such as a full disk, to light
        // here. The block then closes the stream before the rename, since Windows may refuse to
        // rename a file that is still open.
        out.flush();
        if (!out) {
            error = "cannot write " + temporary.string();
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temporary, target, ec);
    if (ec) {
        error = "cannot replace " + target.string() + ": " + ec.message();
        return false;
    }
    return true;
}

// The kept compact range: "SIZE\n" then one base64 peak per line.
bool readRange(const std::filesystem::path& file, tlog::CompactRange& range, std::string& error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return true;  // none yet: from the first entry
    std::string sizeLine;
    std::getline(in, sizeLine);
    std::stringstream rest;
    rest << in.rdbuf();
    std::vector<tlog::Hash> peaks;
    std::string why;
    // The digits-only test comes before stoull, which would also take a sign, leading blanks or
    // trailing text: "12abc" would be read as 12.
    if (sizeLine.empty() || sizeLine.find_first_not_of("0123456789") != std::string::npos ||
        !tlog::parseHashLines(rest.str(), peaks, why)) {
        error = file.string() + " is damaged";
        return false;
    }
    const std::uint64_t size = std::stoull(sizeLine);
    std::size_t bits = 0;
    // Each step clears the lowest set bit, so this counts the one bits of the size. A compact
    // range has one peak per one bit: size 6 is binary 110, a subtree of 4 and one of 2, hence two
    // peaks. Any other number of peaks means the file does not fit its own size line.
    for (std::uint64_t s = size; s != 0; s &= s - 1) ++bits;
    if (bits != peaks.size()) {
        error = file.string() + " is damaged";
        return false;
    }
    range.reset(size, std::move(peaks));
    return true;
}

// RFC 3339 in UTC, to the second, from the civil calendar's arithmetic (no
// gmtime: the tool is built for Windows too).
std::string utcTime(std::uint64_t seconds) {
    const std::int64_t days = static_cast<std::int64_t>(seconds / 86400);
    const unsigned daySeconds = static_cast<unsigned>(seconds % 86400);
    // Moves day 0 from 1970-01-01 to 0000-03-01. With years starting in March the leap day is the
    // last day of a year, so the month arithmetic below needs no leap year case. 146097 is the
    // number of days in 400 Gregorian years.
    const std::int64_t z = days + 719468;
    const std::int64_t era = z / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Year within the 400-year era, with leap days taken out before dividing by 365. For
    // 2000-02-29, days is 11016, z 730484, era 4 and doe 146096, giving (146096 - 100 + 4 - 1) /
    // 365 = 399. Without the last term the quotient would be 400, one year too far.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March as 0. Continuing the example, doy is 365, so mp is 1827 / 153 = 11,
    // day is 365 - 337 + 1 = 29 and month is 11 - 9 = 2.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so they get one added: 399 +
    // 1600 + 1 = 2000.
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02uZ",
                  static_cast<long long>(year), month, day, daySeconds / 3600,
                  daySeconds / 60 % 60, daySeconds % 60);
    return text;
}

// The policy file for the pinned log key: read, parsed, and naming that key
// when it has log lines. False with a reason, `io` set when unreadable.
bool readPolicy(const std::string& path, const tlog::VerifierKey& logKey, tlog::Policy& policy,
                std::string& error, bool& io) {
    std::string text;
    if (!readText(path, text, error)) {
        // Set for an unreadable file and not touched otherwise, so callers must start with it
        // false.
        io = true;
        return false;
    }
    std::string why;
    if (!tlog::parsePolicy(text, policy, why)) {
        error = "--log-policy: " + path + ": " + why;
        return false;
    }
    if (!tlog::policyNamesLog(policy, logKey)) {
        error = "--log-policy: " + path + " trusts other logs than the key " + logKey.name;
        return false;
    }
    return true;
}

// One JSON shape for both verify's result and the monitor's lines. The index is passed in
// separately because it is the entry's place in the log, and time is handed on as the entry holds
// it, without utcTime.
nlohmann::json entryJson(std::uint64_t index, const tlog::Entry& e) {
    return {{"index", index},
            {"time", e.time},
            {"spid", e.spid},
            {"keyId", e.keyId},
            {"hexId", e.hexId},
            {"dataSha256", hexOf(e.dataSha256)},
            {"signatureSha256", hexOf(e.signatureSha256)},
            {"certificateSha256", hexOf(e.certificateSha256)}};
}

}  // namespace

// Binds the options to this object's fields, so the object must stay in place until the command
// line has been parsed.
void LogServiceOptions::addOptions(CLI::App& cmd) {
    const char* group = "Signing service";
    cmd.add_option("--client-config", clientConfig, "client configuration file")
        ->type_name("FILE")->group(group)->required();
    cmd.add_option("--client-cert", clientCert, "client certificate and key (PEM)")
        ->type_name("FILE")->group(group)->required();
    cmd.add_option("--client-passphrase", clientPassphrase,
                   std::string("where the client key's pass phrase is: ") + kSecretSourceForms)
        ->type_name("SOURCE")->group(group);
}

void addLogCommands(CLI::App& app, const std::string& chosen, LogProofArgs& proof,
                    LogMonitorArgs& monitor) {
    // The callback captures `proof` by reference and the options write into it; the caller's
    // struct must outlive parsing.
    command(app, chosen, "log-proof",
            "fetch the transparency log's proof that a signature was logged",
            [&proof](CLI::App& p) {
        CLI::Option* data = p.add_option("--data", proof.data, "the bytes that were signed")
                                ->type_name("FILE");
        // excludes() rejects both options together; giving neither is caught at the start of
        // runLogProof.
        p.add_option("--image", proof.image, "or a signed image (its prefix and payload were signed)")
            ->type_name("FILE")->excludes(data);
        p.add_option("--spid", proof.spid, "SPID of the signing key")->type_name("N")->required();
        p.add_option("--keyid", proof.keyId, "KeyID of the signing key")->type_name("N")->required();
        p.add_option("-o,--output", proof.output, "proof file to write (FILE.tlog-proof; '-': stdout)")
            ->type_name("FILE")->required();
        // A value of 0 means a single request with no retry.
        p.add_option("--wait", proof.waitSeconds,
                     "seconds to wait for a checkpoint to cover a new entry (default 10)")
            ->type_name("SECONDS")->check(CLI::Range(0, 3600));
        proof.service.addOptions(p);
        p.footer("The proof is checked against its own checkpoint before it is written; verify\n"
                 "--log-proof checks it against the pinned log key.");
    });

    command(app, chosen, "log-monitor",
            "check the transparency log's newest checkpoint against the kept one",
            [&monitor](CLI::App& m) {
        m.add_option("--state", monitor.state, "folder of the kept checkpoint (created if absent)")
            ->type_name("DIR")->required();
        m.add_option("--log-key", monitor.logKey, "the log's verifier key, NAME+KEYID+KEY")
            ->type_name("VKEY")->required();
        m.add_option("--log-origin", monitor.origin, "the log's origin (default: the key's name)")
            ->type_name("ORIGIN");
        m.add_option("--log-policy", monitor.policy,
                     "accept a new checkpoint only with the witnesses' quorum of this policy file")
            ->type_name("FILE");
        m.add_flag("--entries", monitor.entries,
                   "print the new entries, one JSON object per line, checked against the new root");
        monitor.service.addOptions(m);
        m.footer("Exit 1 with the reason when the checkpoint's signature is bad, the tree is\n"
                 "smaller than the kept one, its history is not the kept one's, or (with\n"
                 "--log-policy) it lacks valid cosignatures of the policy's quorum: the kept\n"
                 "checkpoint then stays. Run it from cron or a timer.");
    });
}

int runLogProof(const LogProofArgs& args) {
    // The two tests are equal when both options are given and when neither is, so one comparison
    // covers both mistakes.
    if (args.data.empty() == args.image.empty()) {
        return failWith(ErrorKind::Usage, "give exactly one of --data and --image");
    }
    if (args.spid < 0 || args.keyId < 0) return failWith(ErrorKind::Usage, "--spid and --keyid must not be negative");
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (readFile(args.image.empty() ? args.data : args.image, kMaxInput, bytes, error) !=
        ReadStatus::Ok) {
        return failWith(ErrorKind::Io, error);
    }
    tlog::Hash digest{};
    if (!args.image.empty()) {
        // Must precede signedBytesDigest, which steps kHeaderSize bytes into the image unchecked.
        if (bytes.size() < kHeaderSize) return failWith(ErrorKind::Usage, args.image + " is not a signed image");
        digest = signedBytesDigest(bytes);
    } else {
        digest = tlog::sha256(bytes.data(), bytes.size());
    }
    ServiceLink link(args.service);
    if (!link.prepare(error)) return failWith(ErrorKind::Usage, error);
    const std::string target = "/v1/log/proof?sha256=" + hexOf(digest) +
                               "&spid=" + std::to_string(args.spid) +
                               "&keyId=" + std::to_string(args.keyId);
    // An entry is covered by a checkpoint within a second or so of its answer.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(args.waitSeconds);
    Fetched answer = link.get(target);
    // A 404 is the one answer worth repeating, as the entry may not be covered yet; any other
    // failure ends the loop at once. The deadline is tested before the pause, so the last request
    // can start up to about 250 ms after it. The steady clock keeps changes of the system time
    // from stretching or cutting the wait.
    while (!answer.ok && answer.httpStatus == 404 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        answer = link.get(target);
    }
    if (!answer.ok) return failWith(ErrorKind::Io, answer.error);
    // The proof must at least hold together (its checkpoint's key is the
    // verifier's to pin): a parsed entry of this data whose path leads to
    // the checkpoint's root.
    tlog::ProofFile file;
    tlog::Entry entry;
    tlog::Checkpoint checkpoint;
    if (!tlog::parseProof(answer.body, file, error) ||
        !tlog::parseEntry(file.extra, entry, error)) {
        return failWith(ErrorKind::Io, "the service's proof is not one: " + error);
    }
    // The signed text of a note ends at its first blank line, with the signatures after it. Taking
    // blank + 1 characters keeps the newline that closes the last text line and drops the empty
    // line.
    const std::size_t blank = file.checkpoint.find("\n\n");
    // The order matters: the checkpoint must parse before its size and root can be used. The entry
    // must name the digest asked for, and its leaf hash, taken over the exact entry text, must
    // lead along the path to that root.
    if (blank == std::string::npos ||
        !tlog::parseCheckpointText(std::string_view(file.checkpoint).substr(0, blank + 1),
                                   checkpoint, error) ||
        entry.dataSha256 != digest ||
        !tlog::verifyInclusion(tlog::leafHash(file.extra), file.index, checkpoint.size, file.path,
                               checkpoint.root)) {
        return failWith(ErrorKind::Io, "the service's proof does not prove the entry of this data");
    }
    // Writes the answer unchanged rather than a re-formatted proof, so the signatures in it still
    // cover the same bytes. A proof that failed above leaves no output file.
    if (!writeFile(args.output, reinterpret_cast<const std::uint8_t*>(answer.body.data()),
                   answer.body.size(), error)) {
        return failWith(ErrorKind::Io, error);
    }
    return 0;
}

// Works from the outside in: key and policy, then the proof's own validity, then whether its entry
// is about this image, then the witnesses. On success `reason` is filled too, with the summary
// line to show.
bool checkImageLogProof(const std::vector<std::uint8_t>& image, const std::string& proofPath,
                        const std::string& logKey, const std::string& origin,
                        const std::string& policyPath, std::string& reason, nlohmann::json& proven,
                        bool& io) {
    // Cleared first because the helpers below only ever set it.
    io = false;
    tlog::VerifierKey key;
    if (!parseKey(logKey, key, reason)) return false;
    tlog::Policy policy;
    if (!policyPath.empty() && !readPolicy(policyPath, key, policy, reason, io)) return false;
    std::string text;
    if (!readText(proofPath, text, reason)) {
        io = true;
        return false;
    }
    if (image.size() < kHeaderSize) {
        reason = "log proof: the image is too short to name its signature";
        return false;
    }
    tlog::ProvenEntry entry;
    std::string why;
    if (!tlog::verifyEntryProof(text, key, origin.empty() ? key.name : origin, entry, why)) {
        reason = "log proof: " + why;
        return false;
    }
    // Two comparisons are needed: this one ties the entry to the image's content, the next to the
    // very signature it carries. The same content signed twice with differing signatures passes
    // here but matches just one of them below.
    if (entry.entry.dataSha256 != signedBytesDigest(image)) {
        reason = "log proof: its entry names other signed bytes than the image's";
        return false;
    }
    if (entry.entry.signatureSha256 != signatureDigest(image)) {
        reason = "log proof: its entry names another signature than the image's";
        return false;
    }
    // Filled before the witnesses are checked, so the return value, not the presence of data here,
    // tells whether the proof held.
    proven = {{"index", entry.index},
              {"entry", entryJson(entry.index, entry.entry)},
              {"checkpoint", {{"origin", entry.checkpoint.origin},
                              {"size", entry.checkpoint.size},
                              {"root", quv::base64::encode(entry.checkpoint.root.data(),
                                                           entry.checkpoint.root.size())}}}};
    std::string witnessed;
    if (!policyPath.empty()) {
        // The proof's note verified under the log key above; its witnesses now.
        tlog::ProofFile file;
        std::vector<tlog::WitnessTime> times;
        // The text is parsed a second time because cosignatures cover the checkpoint note as
        // written, which ProofFile gives and ProvenEntry's decoded fields do not replace.
        if (!tlog::parseProof(text, file, why) ||
            !tlog::verifyPolicyCosignatures(policy, file.checkpoint, times, why)) {
            reason = "log proof: the checkpoint's witnesses: " + why;
            return false;
        }
        nlohmann::json witnesses = nlohmann::json::array();
        for (const tlog::WitnessTime& t : times) {
            witnesses.push_back({{"name", t.name}, {"time", utcTime(t.time)}});
        }
        std::uint64_t before = 0;
        std::size_t count = 0;
        // Stays JSON null when quorumTime yields no time, so with a policy the "loggedBefore" key
        // is present either way.
        nlohmann::json loggedBefore;
        if (tlog::quorumTime(policy, times, before, count)) {
            loggedBefore = utcTime(before);
            witnessed = ", logged before " + utcTime(before) + " as seen by " +
                        std::to_string(count) + (count == 1 ? " witness" : " independent witnesses");
        }
        proven["witnesses"] = std::move(witnesses);
        proven["loggedBefore"] = std::move(loggedBefore);
    }
    reason = "logged as entry " + std::to_string(entry.index) + " of " +
             std::to_string(entry.checkpoint.size) + " in " + entry.checkpoint.origin + witnessed;
    return true;
}

// Verifies in stages, each resting on the one before: the kept checkpoint, the newest one, its
// witnesses, the history between the two, and on request the entries. The state files are written
// at the end, so a failed check leaves the old state for the next run to compare against.
int runLogMonitor(const LogMonitorArgs& args) {
    tlog::VerifierKey key;
    std::string error;
    if (!parseKey(args.logKey, key, error)) return failWith(ErrorKind::Usage, error);
    const std::string origin = args.origin.empty() ? key.name : args.origin;
    tlog::Policy policy;
    bool io = false;
    if (!args.policy.empty() && !readPolicy(args.policy, key, policy, error, io)) {
        return failWith(io ? ErrorKind::Io : ErrorKind::Usage, error);
    }
    const std::filesystem::path dir(args.state);
    std::error_code ec;
    // Creating a folder that already exists is no error, so the outcome is judged by the error
    // code and by what now stands at the path.
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir)) {
        return failWith(ErrorKind::Io, "cannot use " + args.state + " as the state folder");
    }
    std::string kept;
    // A missing file means a first run: `kept` stays empty and there is no earlier history to
    // compare with. An empty file is treated the same way.
    if (std::filesystem::exists(dir / kKeptCheckpoint) &&
        !readText((dir / kKeptCheckpoint).string(), kept, error)) {
        return failWith(ErrorKind::Io, error);
    }
    tlog::Checkpoint keptCheckpoint;
    // The kept checkpoint is verified again on each run, so changing --log-key or --log-origin for
    // an existing state folder is refused here unless it still matches.
    if (!kept.empty() && !tlog::verifyCheckpoint(kept, key, origin, keptCheckpoint, error)) {
        return failWith(ErrorKind::VerifyFailed, "the kept checkpoint: " + error);
    }
    ServiceLink link(args.service);
    if (!link.prepare(error)) return failWith(ErrorKind::Usage, error);
    const Fetched latest = link.get("/v1/log/checkpoint");
    if (!latest.ok) return failWith(ErrorKind::Io, latest.error);
    tlog::Checkpoint newer;
    if (!tlog::verifyCheckpoint(latest.body, key, origin, newer, error)) {
        return failWith(ErrorKind::VerifyFailed, "the log's checkpoint: " + error);
    }
    std::vector<tlog::WitnessTime> times;
    if (!args.policy.empty() &&
        !tlog::verifyPolicyCosignatures(policy, latest.body, times, error)) {
        return failWith(ErrorKind::VerifyFailed, "the log's checkpoint's witnesses: " + error);
    }
    std::vector<tlog::Hash> proof;
    // A consistency proof is fetched when a non-empty tree has grown: kept 100 and newest 150 ask
    // for old=100 and new=150. In the other cases the proof stays empty and verifyCheckpointUpdate
    // below decides on the two checkpoints alone.
    if (!kept.empty() && keptCheckpoint.size != 0 && newer.size > keptCheckpoint.size) {
        const Fetched consistency = link.get("/v1/log/consistency?old=" +
                                             std::to_string(keptCheckpoint.size) +
                                             "&new=" + std::to_string(newer.size));
        if (!consistency.ok) return failWith(ErrorKind::Io, consistency.error);
        if (!tlog::parseHashLines(consistency.body, proof, error)) {
            return failWith(ErrorKind::VerifyFailed, "the log's consistency proof: " + error);
        }
    }
    tlog::Checkpoint accepted;
    if (!tlog::verifyCheckpointUpdate(kept, latest.body, proof, key, origin, accepted, error)) {
        return failWith(ErrorKind::VerifyFailed, error);
    }
    if (args.entries) {
        tlog::CompactRange range;
        if (!readRange(dir / kKeptRange, range, error)) return failWith(ErrorKind::Io, error);
        // The range may be ahead of the kept checkpoint, as it is written first, but it cannot be
        // ahead of the tree just accepted: the loop below can add entries, not take them away.
        if (range.size() > accepted.size) {
            return failWith(ErrorKind::VerifyFailed, "the kept entries go beyond the log's tree");
        }
        // Output is gathered here and held back until the root has been checked, so entries that
        // do not belong to the signed tree are not printed.
        std::string printed;
        for (std::uint64_t start = range.size(); start < accepted.size;) {
            const std::uint64_t count = std::min(kEntriesPerFetch, accepted.size - start);
            const Fetched got = link.get("/v1/log/entries?start=" + std::to_string(start) +
                                         "&count=" + std::to_string(count));
            if (!got.ok) return failWith(ErrorKind::Io, got.error);
            std::istringstream lines(got.body);
            std::string line;
            std::uint64_t read = 0;
            // Stops at the number asked for even if the answer has more lines; too few lines are
            // caught after the loop.
            while (read < count && std::getline(lines, line)) {
                tlog::Entry entry;
                if (!tlog::parseEntry(line, entry, error)) {
                    return failWith(ErrorKind::VerifyFailed,
                                    "entry " + std::to_string(start + read) + ": " + error);
                }
                // Hashes the line as received, without its newline. Serialising the parsed entry
                // again could change bytes and so the leaf hash.
                range.append(tlog::leafHash(line));
                // Older entries may have to be fetched just to rebuild the range. With a kept
                // checkpoint of 100, no range file and a new size of 150, entries 0 to 149 are
                // hashed but only 100 to 149 are printed. The same rule leaves out entries already
                // accepted by a run without --entries.
                if (start + read >= keptCheckpoint.size || kept.empty()) {
                    printed += entryJson(start + read, entry).dump() + "\n";
                }
                ++read;
            }
            if (read != count) {
                return failWith(ErrorKind::VerifyFailed, "the log sent fewer entries than asked");
            }
            start += count;
        }
        // The single test that ties the entries to the signed checkpoint: a changed, swapped or
        // missing entry, or wrong peaks in the range file, gives another root.
        if (range.root() != accepted.root) {
            return failWith(ErrorKind::VerifyFailed,
                            "the log's entries do not make the root of its checkpoint of " +
                                std::to_string(accepted.size) + " entries");
        }
        // Must stay in the form readRange expects: the size on the first line, then the peaks.
        std::string rangeText = std::to_string(range.size()) + "\n" +
                                tlog::formatHashLines(range.peaks());
        // Printing comes before storing: if the output fails, neither file moves on and the next
        // run prints these entries again.
        if (!writeResult(printed)) return failWith(ErrorKind::Io, "cannot write the entries");
        if (!keep(dir, kKeptRange, rangeText, error)) return failWith(ErrorKind::Io, error);
    }
    // Written last. If this fails after the range was stored, the next run starts from the new
    // range, and its history check still begins at the old checkpoint.
    if (!keep(dir, kKeptCheckpoint, latest.body, error)) return failWith(ErrorKind::Io, error);
    // Goes to stderr, so the entries' JSON lines are not mixed with it; a first run reports the
    // kept size as 0.
    std::fprintf(stderr, "quv-sign: the log %s holds %llu entries, consistent with the kept %llu\n",
                 accepted.origin.c_str(), static_cast<unsigned long long>(accepted.size),
                 static_cast<unsigned long long>(kept.empty() ? 0 : keptCheckpoint.size));
    return 0;
}

}  // namespace quv_sign
