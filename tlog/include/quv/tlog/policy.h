// Trust policies in the Sigsum policy file's form: which log a verifier
// trusts, which witnesses, and how many of them must have cosigned a
// checkpoint (the quorum) before the verifier believes it.
//
//   log <hex public key> [url]                  the log's Ed25519 key (32 bytes, 64 hex digits)
//   witness <name> <hex public key> [url]       a witness and its Ed25519 key
//   group <name> <k|all|any> <member>...        k of the members (witnesses or groups named before)
//   quorum <name|none>                          the witness or group that must be satisfied
//
// '#' starts a comment to the end of its line; blank lines are ignored. A
// witness's name is its key name: the name its cosignature lines carry, its
// verifier key NAME+ID+BASE64(0x04 || KEY) with id cosignatureKeyId. A log
// line gives a public key only; the log's verifier key (its name and ID) is
// pinned beside the policy, and a policy with log lines must name its key.
#ifndef QUV_TLOG_POLICY_H
#define QUV_TLOG_POLICY_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quv/tlog/note.h"

namespace quv::tlog {

struct PolicyLog {
    std::array<std::uint8_t, 32> publicKey{};
    std::string url;  ///< empty when the line gives none
};

struct PolicyWitness {
    VerifierKey key;  ///< name, cosignatureKeyId and public key
    std::string url;
};

struct PolicyGroup {
    std::string name;
    std::size_t threshold = 0;         ///< how many members must be satisfied, 1..members.size()
    std::vector<std::string> members;  ///< witness or group names, each defined before the group
};

struct Policy {
    std::vector<PolicyLog> logs;
    std::vector<PolicyWitness> witnesses;
    std::vector<PolicyGroup> groups;
    std::string quorum;  ///< a witness or group name; empty for "quorum none"
};

/// Parses a policy text strictly: unknown keywords, malformed keys, names
/// defined twice, members not defined before, repeated members, k out of
/// 1..n, and a missing or second quorum line are refused. False with a
/// reason that names the line ("line 4: ..."); `policy` is then unchanged.
bool parsePolicy(std::string_view text, Policy& policy, std::string& error);

/// True when the policy has no log line or one of them is `logKey`'s public key.
bool policyNamesLog(const Policy& policy, const VerifierKey& logKey);

/// True when the witnesses named (those with a valid cosignature) satisfy
/// the quorum: a witness by being named, a group when at least k of its
/// members are satisfied. "quorum none" always holds. Names the policy does
/// not know count for nothing.
bool evaluateQuorum(const Policy& policy, const std::vector<std::string>& validWitnessNames);

/// A policy witness's valid cosignature and its time (seconds since the epoch).
struct WitnessTime {
    std::string name;
    std::uint64_t time = 0;
};

/// Checks a checkpoint note's cosignatures against the policy: every
/// signature line of a policy witness's name and key ID must verify over the
/// note's text (one bad line refuses the note, as openNote does); lines of
/// other keys (the log's, other witnesses') are left alone. `times` gets one
/// item per policy witness that cosigned (its earliest time), sorted by time
/// then name, even when the quorum fails. False with a one-line reason when
/// a line does not verify or the quorum is not met. The log's own signature
/// is not checked here: verify it first.
bool verifyPolicyCosignatures(const Policy& policy, std::string_view checkpointNote,
                              std::vector<WitnessTime>& times, std::string& error);

/// The earliest time at which the witnesses that had cosigned by then
/// satisfied the quorum: the checkpoint existed, as that quorum saw it, at
/// that time. `witnesses` is how many had cosigned by then. False when the
/// quorum is none (no witness bounds it) or the times never satisfy it.
bool quorumTime(const Policy& policy, const std::vector<WitnessTime>& times, std::uint64_t& time,
                std::size_t& witnesses);

}  // namespace quv::tlog

#endif  // QUV_TLOG_POLICY_H
