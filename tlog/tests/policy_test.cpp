// Trust policies: the parser takes the policy lines and refuses every other
// text naming its line; the quorum is k of n down nested groups; a
// checkpoint's cosignatures by real witness keys meet it or not, a bad one
// of a policy witness refuses the checkpoint, and lines of other witnesses
// are ignored; the quorum's time is the earliest moment a quorum had cosigned.
#include <gtest/gtest.h>

#include "quv/hex.h"
#include "quv/tlog/checkpoint.h"
#include "quv/tlog/cosignature.h"
#include "quv/tlog/merkle.h"
#include "quv/tlog/note.h"
#include "quv/tlog/policy.h"
#include "tlog_test_support.h"

namespace {

using quv::tlog::Policy;
using quv::tlog::WitnessTime;

// Sixty-four equal hex digits decode to a 32-byte key, here 32 times 0xaa. The four keys differ
// because the parser refuses a second witness whose key is already listed. They only have to
// parse: the tests that need real signatures make their own keys.
const std::string kKeyA(64, 'a');
const std::string kKeyB(64, 'b');
const std::string kKeyC(64, 'c');
const std::string kKeyD(64, 'd');

// Parses a text the test expects to be accepted. Because it returns a value it can use EXPECT but
// not ASSERT: after a refusal the failure is recorded and the caller goes on with whatever the
// policy then holds.
Policy parsed(const std::string& text) {
    Policy policy;
    std::string error;
    EXPECT_TRUE(quv::tlog::parsePolicy(text, policy, error)) << error;
    return policy;
}

TEST(Policy, ParsesPolicyLinesIntoLogsWitnessesGroupsAndTheQuorum) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t logs, witnesses, groups;
        std::string quorum;
        // Expected thresholds in the order of the group lines: "any" becomes 1, "all" becomes the
        // number of members, a written number stays itself.
        std::vector<std::size_t> thresholds;
    };
    // The third text gathers the layout the parser has to put up with, and its second key is half
    // small letters, half capitals. In the fourth, "two 2 a b c" gives threshold 2, "one any a b"
    // gives 1 and "top all two one c" gives 3, its members being two groups and one witness.
    const std::vector<Case> cases = {
        {"quorum none alone", "quorum none\n", 0, 0, 0, "", {}},
        {"a witness as the quorum, no final newline",
         "witness w1 " + kKeyA + "\nquorum w1", 0, 1, 0, "w1", {}},
        {"comments, blank lines, tabs, CRLF, urls",
         "# our policy\n\nlog " + kKeyD + " https://log.example/\r\n"
         "witness\tw1 " + kKeyA + " https://w1.example/  # first\n"
         "witness w2 " + kKeyB.substr(0, 32) + "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB\n"
         "group g any w1 w2\nquorum g\n",
         1, 2, 1, "g", {1}},
        {"all, any and k; nested groups",
         "witness a " + kKeyA + "\nwitness b " + kKeyB + "\nwitness c " + kKeyC +
             "\ngroup two 2 a b c\ngroup one any a b\ngroup top all two one c\nquorum top\n",
         0, 3, 3, "top", {2, 1, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Policy p = parsed(c.text);
        EXPECT_EQ(p.logs.size(), c.logs);
        EXPECT_EQ(p.witnesses.size(), c.witnesses);
        // ASSERT here, because the loop below indexes the groups and would read past the end if
        // one were missing.
        ASSERT_EQ(p.groups.size(), c.groups);
        EXPECT_EQ(p.quorum, c.quorum);
        for (std::size_t i = 0; i < c.thresholds.size(); ++i) {
            EXPECT_EQ(p.groups[i].threshold, c.thresholds[i]);
        }
    }
    // The witness's key is its cosignature verifier key; the url is kept.
    const Policy p = parsed(cases[2].text);
    EXPECT_EQ(p.witnesses[0].key.name, "w1");
    EXPECT_EQ(p.witnesses[0].url, "https://w1.example/");
    EXPECT_EQ(p.witnesses[0].key.publicKey[0], 0xaa);
    // Byte 31 comes from the last two of the 64 digits, which lie in the capital half of the key,
    // so this shows that "BB" reads the same as "bb".
    EXPECT_EQ(p.witnesses[1].key.publicKey[31], 0xbb);
    // The id depends on the name as well as the key, so the same key under another name is to be
    // told apart from this one.
    EXPECT_EQ(p.witnesses[0].key.id,
              quv::tlog::cosignatureKeyId("w1", p.witnesses[0].key.publicKey));
    // This log line ends in CRLF, so the comparison also shows that no carriage return sticks to
    // the url.
    EXPECT_EQ(p.logs[0].url, "https://log.example/");
}

TEST(Policy, RefusesEveryOtherTextNamingItsLine) {
    // Both helper lines end in a newline, so each one put in front of a text moves the line number
    // expected in the error up by one.
    const std::string w1 = "witness w1 " + kKeyA + "\n";
    const std::string w2 = "witness w2 " + kKeyB + "\n";
    struct Case {
        const char* name;
        std::string text;
        std::string reason;  // begins the error
    };
    // A text that just ends is reported at its last line, which is 0 for an empty text and 2 after
    // two witnesses. Names have to be defined above the line that uses them. A group's own name is
    // not yet defined while its members are read, so "group g any g w1" is refused and groups
    // cannot form a cycle. Thresholds are plain numbers from 1 to the member count: 0, 3 of 2,
    // "+1" and "01" are all refused.
    const std::vector<Case> cases = {
        {"empty", "", "line 0: the policy ends without a quorum line"},
        {"no quorum", w1 + w2, "line 2: the policy ends without a quorum line"},
        {"unknown keyword", w1 + "witnesses w2 " + kKeyB + "\nquorum w1\n", "line 2: unknown keyword"},
        {"keyword in capitals", "Quorum none\n", "line 1: unknown keyword"},
        {"second quorum", "quorum none\n" + w1 + "quorum w1\n", "line 3: a second quorum line"},
        {"quorum of nothing defined", "quorum w1\n" + w1, "line 1: the quorum w1 is not defined"},
        {"quorum with two names", w1 + w2 + "quorum w1 w2\n", "line 3: a quorum line is"},
        {"short key", "witness w1 " + kKeyA.substr(1) + "\nquorum none\n", "line 1: the key of w1"},
        {"key not hex", "witness w1 " + std::string(63, 'a') + "g\nquorum none\n", "line 1: the key of w1"},
        {"log key not hex", "log xyz\nquorum none\n", "line 1: the log's key"},
        {"log without key", "log\nquorum none\n", "line 1: a log line is"},
        {"log listed twice", "log " + kKeyA + "\nlog " + kKeyA + "\nquorum none\n", "line 2: the log's key is listed twice"},
        {"witness with extra words", "witness w1 " + kKeyA + " url more\nquorum none\n", "line 1: a witness line is"},
        {"witness name with '+'", "witness w+1 " + kKeyA + "\nquorum none\n", "line 1: 'w+1' is not"},
        {"witness named none", "witness none " + kKeyA + "\nquorum none\n", "line 1: 'none' is not"},
        {"duplicate witness", w1 + "witness w1 " + kKeyB + "\nquorum w1\n", "line 2: the name w1 is defined twice"},
        {"two witnesses, one key", w1 + "witness w2 " + kKeyA + "\nquorum w1\n", "line 2: the key of w2 is also w1's"},
        {"group named as a witness", w1 + w2 + "group w1 any w2\nquorum w2\n", "line 3: the name w1 is defined twice"},
        {"group without members", w1 + "group g any\nquorum g\n", "line 2: a group line is"},
        {"undefined member", w1 + "group g any w1 w2\n" + w2 + "quorum g\n", "line 2: the member w2 is not defined"},
        {"member twice", w1 + w2 + "group g 2 w1 w1\nquorum g\n", "line 3: the member w1 is listed twice"},
        {"group as its own member", w1 + "group g any g w1\nquorum g\n", "line 2: the member g is not defined"},
        {"k zero", w1 + w2 + "group g 0 w1 w2\nquorum g\n", "line 3: the group's threshold"},
        {"k above n", w1 + w2 + "group g 3 w1 w2\nquorum g\n", "line 3: the group's threshold"},
        {"k with a sign", w1 + w2 + "group g +1 w1 w2\nquorum g\n", "line 3: the group's threshold"},
        {"k with leading zero", w1 + w2 + "group g 01 w1 w2\nquorum g\n", "line 3: the group's threshold"},
        {"threshold word", w1 + w2 + "group g most w1 w2\nquorum g\n", "line 3: the group's threshold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Policy policy;
        // A marker to show that a refused text leaves the caller's policy as it was, even when
        // earlier lines of that text were good.
        policy.quorum = "unchanged";
        std::string error;
        EXPECT_FALSE(quv::tlog::parsePolicy(c.text, policy, error));
        // Only the beginning is compared, so the table fixes the line number and the kind of fault
        // while the rest of the message may change. The whole error is printed on a mismatch.
        EXPECT_EQ(error.substr(0, c.reason.size()), c.reason) << error;
        EXPECT_EQ(policy.quorum, "unchanged");
    }
}

TEST(Policy, QuorumIsKOfNDownNestedGroups) {
    const std::string witnesses = "witness a " + kKeyA + "\nwitness b " + kKeyB + "\nwitness c " +
                                  kKeyC + "\nwitness d " + kKeyD + "\n";
    // Here a counts twice, once as a direct member of top and once inside ab. With a and c valid,
    // ab fails for want of b, but cd and a hold, which makes 2 of 3. With b and c only cd holds,
    // which makes 1. With a alone only the member a holds, again 1.
    const std::string nested = witnesses +
                               "group ab all a b\ngroup cd any c d\ngroup top 2 ab cd a\nquorum top\n";
    struct Case {
        const char* name;
        std::string policy;
        // Names of the witnesses taken as having cosigned. No signature is involved at this level,
        // so names can be repeated or unknown to the policy.
        std::vector<std::string> valid;
        bool holds;
    };
    // The cases go from no quorum at all, through a single witness, to flat groups and nested
    // ones. The count is of distinct members of the group: "c" given twice is still 1 of the 2
    // needed, and d, a policy witness outside the group, adds nothing to it.
    const std::vector<Case> cases = {
        {"none holds with nobody", "quorum none\n", {}, true},
        {"a witness quorum: it", witnesses + "quorum b\n", {"b"}, true},
        {"a witness quorum: the others", witnesses + "quorum b\n", {"a", "c", "d"}, false},
        {"2 of 3: two", witnesses + "group g 2 a b c\nquorum g\n", {"a", "c"}, true},
        {"2 of 3: one", witnesses + "group g 2 a b c\nquorum g\n", {"c"}, false},
        {"2 of 3: one and an outsider", witnesses + "group g 2 a b c\nquorum g\n", {"c", "d"}, false},
        {"2 of 3: a name twice counts once", witnesses + "group g 2 a b c\nquorum g\n", {"c", "c"}, false},
        {"2 of 3: unknown names count for nothing", witnesses + "group g 2 a b c\nquorum g\n",
         {"a", "x"}, false},
        {"all: every member", witnesses + "group g all a b c d\nquorum g\n", {"d", "c", "b", "a"}, true},
        {"all: one missing", witnesses + "group g all a b c d\nquorum g\n", {"a", "b", "c"}, false},
        {"any: one", witnesses + "group g any a b\nquorum g\n", {"b"}, true},
        {"any: nobody", witnesses + "group g any a b\nquorum g\n", {}, false},
        {"nested: ab whole and cd", nested, {"a", "b", "d"}, true},
        {"nested: a alone satisfies a and half of ab", nested, {"a"}, false},
        {"nested: a and c (member a, group cd)", nested, {"a", "c"}, true},
        {"nested: b and c (ab not whole)", nested, {"b", "c"}, false},
        {"nested: c and d satisfy cd only", nested, {"c", "d"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quv::tlog::evaluateQuorum(parsed(c.policy), c.valid), c.holds);
    }
}

// The times are given out of order in several cases, so the result must not depend on the order in
// which cosignatures are listed.
TEST(Policy, QuorumTimeIsTheEarliestMomentAQuorumHadCosigned) {
    const std::string witnesses =
        "witness a " + kKeyA + "\nwitness b " + kKeyB + "\nwitness c " + kKeyC + "\n";
    const Policy twoOfThree = parsed(witnesses + "group g 2 a b c\nquorum g\n");
    // This quorum cannot be met without a, however many others have cosigned, which separates the
    // quorum's time from a plain k-th smallest time.
    const Policy aAndAny = parsed(witnesses + "group bc any b c\ngroup g all a bc\nquorum g\n");
    struct Case {
        const char* name;
        const Policy& policy;
        std::vector<WitnessTime> times;
        // Whether the times reach the quorum at all. Where they do not, the time and the count are
        // expected to read 0.
        bool bounded;
        std::uint64_t time;
        // How many witnesses had cosigned by the quorum's time, which can be more than the
        // threshold.
        std::size_t witnesses;
    };
    // In the first case the sorted times are 100, 200, 300, and the second one completes 2 of 3,
    // giving 200 with 2 witnesses. With 10, 50, 50 the quorum is complete at 50, and both
    // witnesses of that moment count, giving 3. Under a and one of b, c, the times b 10 and c 20
    // are not enough until a at 30. With a 10, c 20, b 40 it is complete at 20, and b comes too
    // late to count.
    const std::vector<Case> cases = {
        {"2 of 3: the second time", twoOfThree, {{"c", 300}, {"a", 100}, {"b", 200}}, true, 200, 2},
        {"2 of 3: equal times join", twoOfThree, {{"a", 50}, {"b", 50}, {"c", 10}}, true, 50, 3},
        {"2 of 3: one alone never", twoOfThree, {{"a", 100}}, false, 0, 0},
        {"a and one of b, c: waits for a", aAndAny, {{"b", 10}, {"c", 20}, {"a", 30}}, true, 30, 3},
        {"a and one of b, c: the first of b, c", aAndAny, {{"a", 10}, {"c", 20}, {"b", 40}}, true, 20, 2},
        {"none: no bound", parsed("quorum none\n"), {}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t time = 0;
        std::size_t count = 0;
        EXPECT_EQ(quv::tlog::quorumTime(c.policy, c.times, time, count), c.bounded);
        EXPECT_EQ(time, c.time);
        EXPECT_EQ(count, c.witnesses);
    }
}

TEST(Policy, LogLineMustNameThePinnedLogKey) {
    const auto signer = tlog_test::newSigner(tlog_test::kOrigin);
    ASSERT_TRUE(signer);
    const auto& key = signer->verifierKey();
    const std::string hex = quv::hex::encode(key.publicKey.data(), key.publicKey.size());
    // A policy without log lines does not restrict the log, so it accepts this key.
    EXPECT_TRUE(quv::tlog::policyNamesLog(parsed("quorum none\n"), key));
    // One matching line among several is enough, and it need not be the first.
    EXPECT_TRUE(quv::tlog::policyNamesLog(parsed("log " + kKeyA + "\nlog " + hex + "\nquorum none\n"), key));
    // Once a policy lists logs, a key that is not among them is refused.
    EXPECT_FALSE(quv::tlog::policyNamesLog(parsed("log " + kKeyA + "\nquorum none\n"), key));
}

// Gives the cosignature tests a log key, four witnesses with freshly made keys, a signed
// checkpoint of three entries, and a policy that needs two of the first three witnesses. The tests
// append cosignature lines to the log's note and hand both to the verification.
class PolicyCosignatures : public ::testing::Test {
protected:
    void SetUp() override {
        log = tlog_test::newSigner(tlog_test::kOrigin);
        ASSERT_TRUE(log);
        // The order matters: the tests name witnesses by index, with 0 to 2 in the policy and 3
        // the outsider.
        for (const char* name : {"w1.example", "w2.example", "w3.example", "other.example"}) {
            std::string error;
            witnesses.push_back(quv::tlog::Cosigner::fromPem(tlog_test::newEd25519Pem(), name, error));
            ASSERT_TRUE(witnesses.back()) << error;
        }
        quv::tlog::MemoryTree tree;
        for (std::uint64_t i = 0; i < 3; ++i) tree.append(quv::tlog::leafHash(tlog_test::lineNumber(i)));
        // The root starts empty and is filled in from the tree by the next statement. It has to be
        // there before the text is made and signed.
        quv::tlog::Checkpoint checkpoint{tlog_test::kOrigin, 3, {}};
        ASSERT_TRUE(quv::tlog::rootHash(tree, 3, checkpoint.root));
        text = quv::tlog::checkpointText(checkpoint);
        std::string error;
        ASSERT_TRUE(quv::tlog::signCheckpoint(checkpoint, *log, note, error)) << error;
        // Only the size changes, after the real note has been signed. The result is a second
        // well-formed text of the same origin and root, so a cosignature of it is genuine but
        // belongs to a different checkpoint.
        checkpoint.size = 2;
        otherText = quv::tlog::checkpointText(checkpoint);
        // 2 of w1..w3; other.example is not the policy's.
        policyText = "log " + hexKey(log->verifierKey()) + "\n";
        // Stops at 3 on purpose: the fourth witness can sign, but the policy never learns its key.
        for (std::size_t i = 0; i < 3; ++i) {
            policyText += "witness " + witnesses[i]->verifierKey().name + " " +
                          hexKey(witnesses[i]->verifierKey()) + "\n";
        }
        policyText += "group two 2 w1.example w2.example w3.example\nquorum two\n";
    }

    static std::string hexKey(const quv::tlog::VerifierKey& key) {
        return quv::hex::encode(key.publicKey.data(), key.publicKey.size());
    }

    // Has one witness cosign at the given time and returns the line to append. Without a third
    // argument it signs the fixture's checkpoint, otherwise the text given. Lines are joined by
    // plain concatenation, so each must bring its own line end.
    std::string cosignature(std::size_t witness, std::uint64_t time, const std::string& over = {}) {
        std::string line, error;
        EXPECT_TRUE(witnesses[witness]->cosign(over.empty() ? text : over, time, line, error)) << error;
        return line;
    }

    std::unique_ptr<quv::tlog::NoteSigner> log;
    std::vector<std::unique_ptr<quv::tlog::Cosigner>> witnesses;
    std::string text, otherText, note, policyText;
};

TEST_F(PolicyCosignatures, QuorumOfValidCosignaturesOfPolicyWitnesses) {
    struct Case {
        const char* name;
        std::string lines;  // appended to the log's signed note
        bool ok;
        // Expected witnesses and times, earliest first, whatever the order of the lines.
        std::vector<std::pair<std::string, std::uint64_t>> times;
        std::string reason;  // begins the error
    };
    // Too few cosignatures still report the ones that verified, so the caller can say who is
    // missing. The last case differs: w1 and w2 alone would make the quorum, yet the bad line of
    // w3, also a policy witness, refuses everything and leaves no times. Where w1 signs at 300 and
    // at 100, it counts once, at 100.
    const std::vector<Case> cases = {
        {"two of three", cosignature(1, 200) + cosignature(0, 100), true,
         {{"w1.example", 100}, {"w2.example", 200}}, ""},
        {"all three", cosignature(2, 50) + cosignature(1, 200) + cosignature(0, 100), true,
         {{"w3.example", 50}, {"w1.example", 100}, {"w2.example", 200}}, ""},
        {"a witness twice: its earliest time", cosignature(0, 300) + cosignature(0, 100) + cosignature(2, 200),
         true, {{"w1.example", 100}, {"w3.example", 200}}, ""},
        {"one of three", cosignature(0, 100), false, {{"w1.example", 100}},
         "1 of the policy's 3 witnesses cosigned (w1.example); the quorum two needs 2 of "
         "w1.example, w2.example, w3.example"},
        {"none", "", false, {}, "0 of the policy's 3 witnesses cosigned; the quorum two needs 2"},
        {"an unknown witness's line is ignored", cosignature(3, 10) + cosignature(0, 100), false,
         {{"w1.example", 100}}, "1 of the policy's 3"},
        {"an unknown witness's line beside a quorum", cosignature(0, 100) + cosignature(3, 10) + cosignature(2, 5),
         true, {{"w3.example", 5}, {"w1.example", 100}}, ""},
        {"a policy witness's cosignature of another checkpoint refuses",
         cosignature(0, 100) + cosignature(1, 200) + cosignature(2, 300, otherText), false, {},
         "witness w3.example: the cosignature of w3.example does not verify"},
    };
    const Policy policy = parsed(policyText);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with a leftover element, so a call that appends to the caller's vector, or
        // returns early without clearing it, fails the comparison below.
        std::vector<WitnessTime> times{{"stale", 1}};
        std::string error;
        EXPECT_EQ(quv::tlog::verifyPolicyCosignatures(policy, note + c.lines, times, error), c.ok);
        EXPECT_EQ(error.substr(0, c.reason.size()), c.reason) << error;
        // Copied into pairs so that names, times and their order are compared in one step.
        std::vector<std::pair<std::string, std::uint64_t>> got;
        for (const WitnessTime& t : times) got.emplace_back(t.name, t.time);
        EXPECT_EQ(got, c.times);
    }
}

TEST_F(PolicyCosignatures, DamagedLineOfAPolicyWitnessRefuses) {
    const Policy policy = parsed(policyText);
    std::string line = cosignature(1, 200);
    // A base64 character inside the signature: a changed signature byte.
    char& c = line[line.size() - 10];
    // Either branch gives a character other than the one it replaces and still in the base64
    // alphabet.
    c = c == 'A' ? 'B' : 'A';
    std::vector<WitnessTime> times;
    std::string error;
    EXPECT_FALSE(quv::tlog::verifyPolicyCosignatures(policy, note + cosignature(0, 100) + line, times,
                                                     error));
    // The false result alone would prove little, since one good cosignature is short of the quorum
    // anyway. The prefix shows that the damaged line itself was the reason, and whose line it was.
    EXPECT_EQ(error.rfind("witness w2.example: ", 0), 0u) << error;
}

}  // namespace
