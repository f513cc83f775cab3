/*
 * Reads a witness policy from text and checks a checkpoint's cosignatures against it. parsePolicy
 * turns lines into logs, witnesses, groups and one quorum name. It accepts only names defined
 * earlier, so the groups it builds form a tree or a shared graph without cycles.
 * verifyPolicyCosignatures matches signature lines to witnesses, keeps one time per witness and
 * passes the names to evaluateQuorum, which walks the groups down from the quorum. quorumTime
 * takes those times afterwards and finds when the quorum was first met. Nothing is shared between
 * calls except the Policy the caller holds.
 */
#include "quv/tlog/policy.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "quv/base64.h"
#include "quv/hex.h"
#include "quv/tlog/cosignature.h"
#include "text_fields.h"

namespace quv::tlog {

namespace {

// Three UTF-8 bytes for the dash and one for the space, so the prefix takes four bytes off a line,
// not two.
constexpr std::string_view kSignaturePrefix = "\xE2\x80\x94 ";
// Lines of a policy file: far more than any real policy, few enough that
// the quorum's check stays trivial.
constexpr std::size_t kMaxPolicyLines = 4096;

// The words are views into `line` and last only as long as its text. Runs of blanks give no empty
// words: "log  ab " yields "log" and "ab".
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        // The last word has no blank after it, so find_first_of gives npos; the clamp to size()
        // then ends both the word and the loop.
        const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
        out.push_back(line.substr(start, end - start));
        at = end;
    }
    return out;
}

// Exactly two digits per byte: "1f" becomes 1 * 16 + 15 = 31. A bad digit midway leaves `key`
// partly written, so callers must drop it on false.
bool parseHexKey(std::string_view text, std::array<std::uint8_t, 32>& key) {
    if (text.size() != 2 * key.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const int high = quv::hex::digitValue(text[2 * i]);
        const int low = quv::hex::digitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        key[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

// The bound is checked before the cast, so the value fits whatever the width of size_t. Zero
// passes here and is refused by the group line, which needs at least 1.
bool parseCount(std::string_view text, std::size_t& out) {
    std::uint64_t value = 0;
    if (!detail::parseDecimal(text, value) || value > kMaxPolicyLines) return false;
    out = static_cast<std::size_t>(value);
    return true;
}

// The witness and group names defined so far: one namespace for both.
class Names {
public:
    bool defined(std::string_view name) const { return names_.count(std::string(name)) != 0; }
    void define(std::string_view name) { names_.insert(std::string(name)); }

private:
    std::set<std::string> names_;
};

// The pointer goes into policy.groups and dies when that vector changes. A null result means that
// the name is a witness or unknown.
const PolicyGroup* findGroup(const Policy& policy, std::string_view name) {
    for (const PolicyGroup& group : policy.groups) {
        if (group.name == name) return &group;
    }
    return nullptr;
}

// Whether `name` is satisfied by `valid`; `depth` bounds a hand-made policy
// whose groups refer to each other (a parsed one cannot).
bool satisfied(const Policy& policy, std::string_view name, const std::set<std::string>& valid,
               std::size_t depth) {
    if (const PolicyGroup* group = findGroup(policy, name)) {
        // A chain without a cycle visits each group once, so it cannot get this deep. Two groups
        // that name each other are cut off at depth 3, and that branch counts as not satisfied.
        if (depth > policy.groups.size()) return false;
        std::size_t count = 0;
        for (const std::string& member : group->members) {
            if (satisfied(policy, member, valid, depth + 1)) ++count;
        }
        // A threshold of 0, possible only in a hand-made policy, counts as unmet instead of being
        // met by nobody.
        return group->threshold != 0 && count >= group->threshold;
    }
    // A name counts only when the policy lists it as a witness; a valid name from elsewhere adds
    // nothing.
    for (const PolicyWitness& witness : policy.witnesses) {
        if (witness.key.name == name) return valid.count(witness.key.name) != 0;
    }
    return false;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

// Only the group's direct members are listed, nested groups by their name, as in "2 of a, b, c".
std::string needs(const Policy& policy) {
    if (const PolicyGroup* group = findGroup(policy, policy.quorum)) {
        return std::to_string(group->threshold) + " of " + joined(group->members);
    }
    return "the cosignature of " + policy.quorum;
}

}  // namespace

// Everything is collected in `parsed` and moved out at the very end, so the caller's policy stays
// unchanged on failure. The first bad line stops the reading and is named in `error`, counted from
// 1.
bool parsePolicy(std::string_view text, Policy& policy, std::string& error) {
    if (text.size() > kMaxNoteLength) {
        error = "the policy is longer than " + std::to_string(kMaxNoteLength) + " bytes";
        return false;
    }
    const std::vector<std::string_view> lines = detail::splitLines(text);
    if (lines.size() > kMaxPolicyLines) {
        error = "the policy has more than " + std::to_string(kMaxPolicyLines) + " lines";
        return false;
    }
    Policy parsed;
    Names names;
    bool haveQuorum = false;
    std::size_t number = 0;
    for (std::string_view line : lines) {
        ++number;
        // Returns false itself so that each check below can refuse in one statement; it captures
        // `number` by reference and reports the current line.
        const auto refuse = [&](const std::string& why) {
            error = "line " + std::to_string(number) + ": " + why;
            return false;
        };
        // words() does not treat '\r' as a blank, so without this a CRLF file would carry it into
        // the last word of a line.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A '#' starts a comment wherever it stands, even inside a word. Without one, find gives
        // npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        const std::vector<std::string_view> w = words(line);
        if (w.empty()) continue;
        const std::string_view keyword = w[0];
        if (keyword == "log") {
            if (w.size() < 2 || w.size() > 3) return refuse("a log line is 'log KEY [URL]'");
            PolicyLog log;
            if (!parseHexKey(w[1], log.publicKey)) {
                return refuse("the log's key is not 64 hex digits");
            }
            for (const PolicyLog& other : parsed.logs) {
                if (other.publicKey == log.publicKey) return refuse("the log's key is listed twice");
            }
            if (w.size() == 3) log.url = std::string(w[2]);
            parsed.logs.push_back(std::move(log));
        } else if (keyword == "witness") {
            if (w.size() < 3 || w.size() > 4) return refuse("a witness line is 'witness NAME KEY [URL]'");
            // "none" is reserved because the quorum line uses it for no quorum at all; a witness
            // of that name could not be chosen there.
            if (!validKeyName(w[1]) || w[1] == "none") {
                return refuse("'" + std::string(w[1]) + "' is not a witness's key name");
            }
            // Members and the quorum refer to a bare name, so a witness and a group may not share
            // one.
            if (names.defined(w[1])) return refuse("the name " + std::string(w[1]) + " is defined twice");
            PolicyWitness witness;
            if (!parseHexKey(w[2], witness.key.publicKey)) {
                return refuse("the key of " + std::string(w[1]) + " is not 64 hex digits");
            }
            // One key under two names would let a single signer count twice towards a threshold.
            for (const PolicyWitness& other : parsed.witnesses) {
                if (other.key.publicKey == witness.key.publicKey) {
                    return refuse("the key of " + std::string(w[1]) + " is also " + other.key.name + "'s");
                }
            }
            witness.key.name = std::string(w[1]);
            // The ID is derived from the name and the key, so both must be set first.
            // verifyPolicyCosignatures compares it with the ID that a signature line carries.
            witness.key.id = cosignatureKeyId(witness.key.name, witness.key.publicKey);
            if (w.size() == 4) witness.url = std::string(w[3]);
            names.define(w[1]);
            parsed.witnesses.push_back(std::move(witness));
        } else if (keyword == "group") {
            if (w.size() < 4) return refuse("a group line is 'group NAME K|all|any MEMBER...'");
            if (!validKeyName(w[1]) || w[1] == "none") {
                return refuse("'" + std::string(w[1]) + "' is not a group name");
            }
            if (names.defined(w[1])) return refuse("the name " + std::string(w[1]) + " is defined twice");
            PolicyGroup group;
            group.name = std::string(w[1]);
            // The group's own name is defined only after this loop, so a group can hold neither
            // itself nor a later group. This is what keeps cycles out of a parsed policy.
            for (std::size_t i = 3; i < w.size(); ++i) {
                if (!names.defined(w[i])) {
                    return refuse("the member " + std::string(w[i]) + " is not defined before the group");
                }
                // A member listed twice would be counted twice by satisfied().
                if (std::find(group.members.begin(), group.members.end(), w[i]) != group.members.end()) {
                    return refuse("the member " + std::string(w[i]) + " is listed twice");
                }
                group.members.emplace_back(w[i]);
            }
            // At least 1, since the line has four words or more. For "group g 2 a b c" n is 3 and
            // the threshold 2; "all" would give 3 and "any" 1, while 0 and 4 are refused.
            const std::size_t n = group.members.size();
            if (w[2] == "all") {
                group.threshold = n;
            } else if (w[2] == "any") {
                group.threshold = 1;
            } else if (!parseCount(w[2], group.threshold) || group.threshold < 1 ||
                       group.threshold > n) {
                return refuse("the group's threshold is all, any or a number from 1 to " +
                              std::to_string(n) + ", not '" + std::string(w[2]) + "'");
            }
            names.define(w[1]);
            parsed.groups.push_back(std::move(group));
        } else if (keyword == "quorum") {
            if (w.size() != 2) return refuse("a quorum line is 'quorum NAME|none'");
            if (haveQuorum) return refuse("a second quorum line");
            if (w[1] != "none" && !names.defined(w[1])) {
                return refuse("the quorum " + std::string(w[1]) + " is not defined before it");
            }
            // "none" is kept as an empty name, which evaluateQuorum takes as met. The name may be
            // a single witness as well as a group.
            parsed.quorum = w[1] == "none" ? std::string() : std::string(w[1]);
            haveQuorum = true;
        } else {
            return refuse("unknown keyword '" + std::string(keyword) + "'");
        }
    }
    if (!haveQuorum) {
        error = "line " + std::to_string(number) + ": the policy ends without a quorum line";
        return false;
    }
    policy = std::move(parsed);
    return true;
}

// A policy without log lines accepts any log. Otherwise only the public key bytes are compared,
// not the key's name or ID.
bool policyNamesLog(const Policy& policy, const VerifierKey& logKey) {
    if (policy.logs.empty()) return true;
    return std::any_of(policy.logs.begin(), policy.logs.end(),
                       [&](const PolicyLog& log) { return log.publicKey == logKey.publicKey; });
}

// The set folds repeated names together, so a witness given twice still counts once.
bool evaluateQuorum(const Policy& policy, const std::vector<std::string>& validWitnessNames) {
    if (policy.quorum.empty()) return true;
    const std::set<std::string> valid(validWitnessNames.begin(), validWitnessNames.end());
    return satisfied(policy, policy.quorum, valid, 0);
}

// `times` is empty after a malformed note or a bad cosignature. When only the quorum is missed, it
// still holds the witnesses that did cosign, earliest first.
bool verifyPolicyCosignatures(const Policy& policy, std::string_view checkpointNote,
                              std::vector<WitnessTime>& times, std::string& error) {
    times.clear();
    if (checkpointNote.size() > kMaxNoteLength || checkpointNote.empty() ||
        checkpointNote.back() != '\n') {
        error = "the checkpoint is not a note ending in a newline";
        return false;
    }
    // The signed text keeps the first of the two newlines and the signatures start after the
    // second. In "a\n\nS\n" blank is 1, the text is "a\n" and the signatures are "S\n".
    const std::size_t blank = detail::lastBlankLine(checkpointNote);
    if (blank == std::string_view::npos) {
        error = "the checkpoint has no blank line before its signatures";
        return false;
    }
    const std::string_view text = checkpointNote.substr(0, blank + 1);
    std::map<std::string, std::uint64_t> earliest;
    for (const std::string_view line : detail::splitLines(checkpointNote.substr(blank + 2))) {
        if (line.substr(0, kSignaturePrefix.size()) != kSignaturePrefix) {
            error = "a signature line of the checkpoint does not start with an em dash and a space";
            return false;
        }
        const std::string_view rest = line.substr(kSignaturePrefix.size());
        // Without a space find gives npos and `name` becomes all of `rest`, which the size
        // comparison below detects.
        const std::string_view name = rest.substr(0, rest.find(' '));
        const auto witness =
            std::find_if(policy.witnesses.begin(), policy.witnesses.end(),
                         [&](const PolicyWitness& w) { return w.key.name == name; });
        // Lines under names the policy does not list are passed over undecoded, but they still had
        // to start with the prefix.
        if (witness == policy.witnesses.end()) continue;
        std::vector<std::uint8_t> bytes;
        // The order matters: with no space after the name, substr would start past the end and
        // throw, and the ID below needs four bytes.
        if (name.size() == rest.size() ||
            !quv::base64::decode(std::string(rest.substr(name.size() + 1)), bytes) ||
            bytes.size() < 4) {
            error = "the signature line of " + std::string(name) + " is not base64 of a key ID and a signature";
            return false;
        }
        // The ID is stored big-endian: bytes 0, 0, 1, 2 give 258. Each byte is widened to 32
        // unsigned bits first, as shifting a promoted int by 24 could reach its sign bit.
        const std::uint32_t id = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                 (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
        if (id != witness->key.id) continue;  // another key of that name
        std::uint64_t time = 0;
        std::string why;
        // Once name and ID match, a cosignature that does not verify fails the whole note, even if
        // the other witnesses would meet the quorum.
        if (!verifyCosignature(line, text, witness->key, time, why)) {
            error = "witness " + witness->key.name + ": " + why;
            return false;
        }
        // emplace leaves an existing entry alone, so a witness that signed at 100 and again at 90
        // ends up with 90 and still counts once.
        const auto [at, fresh] = earliest.emplace(witness->key.name, time);
        if (!fresh) at->second = std::min(at->second, time);
    }
    std::vector<std::string> cosigned;
    for (const auto& [name, time] : earliest) {
        times.push_back({name, time});
        cosigned.push_back(name);
    }
    // Equal times are ordered by name, so the result does not depend on the order of the signature
    // lines.
    std::sort(times.begin(), times.end(), [](const WitnessTime& a, const WitnessTime& b) {
        return a.time != b.time ? a.time < b.time : a.name < b.name;
    });
    // An empty quorum passes, so the message below has a name to show, as in "the quorum g needs 2
    // of a, b, c".
    if (!evaluateQuorum(policy, cosigned)) {
        error = std::to_string(cosigned.size()) + " of the policy's " +
                std::to_string(policy.witnesses.size()) + " witnesses cosigned" +
                (cosigned.empty() ? "" : " (" + joined(cosigned) + ")") + "; the quorum " +
                policy.quorum + " needs " + needs(policy);
        return false;
    }
    return true;
}

// Adds witnesses in order of time until the quorum is met: for 2 of a, b, c with times 10, 20 and
// 30 it gives time 20 and 2 witnesses. The names are taken as already verified. False, with both
// outputs untouched, when the quorum is never met or the policy has none, since no time would then
// mean anything.
bool quorumTime(const Policy& policy, const std::vector<WitnessTime>& times, std::uint64_t& time,
                std::size_t& witnesses) {
    if (policy.quorum.empty()) return false;
    std::vector<WitnessTime> sorted = times;
    std::sort(sorted.begin(), sorted.end(),
              [](const WitnessTime& a, const WitnessTime& b) { return a.time < b.time; });
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        seen.push_back(sorted[i].name);
        // Witnesses of the same time join together.
        if (i + 1 < sorted.size() && sorted[i + 1].time == sorted[i].time) continue;
        // Tested only after the last witness of a given time. With times 10, 20, 20 and a
        // threshold of 2 the answer is 20 with 3 witnesses, whatever order the sort left the equal
        // ones in.
        if (evaluateQuorum(policy, seen)) {
            time = sorted[i].time;
            witnesses = seen.size();
            return true;
        }
    }
    return false;
}

}  // namespace quv::tlog
