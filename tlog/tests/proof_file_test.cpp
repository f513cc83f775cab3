// Proof files of one entry: the framing read back, and an entry's proof
// verified for every index and refused when anything of it is changed or
// comes from another key or another log.
#include <gtest/gtest.h>

#include "quv/base64.h"
#include "quv/tlog/checkpoint.h"
#include "quv/tlog/merkle.h"
#include "quv/tlog/proof_file.h"
#include "tlog_test_support.h"

namespace {

using quv::tlog::VerifierKey;

using tlog_test::kOrigin;

// A log of 11 entries, its signed checkpoint and the proofs of its entries.
class ProofFileTest : public ::testing::Test {
protected:
    // Eleven entries make an uneven tree, of subtrees with 8, 2 and 1 leaves, so the proofs differ
    // in length and shape. The note is signed once and shared by the proofs of a test.
    void SetUp() override {
        signer_ = tlog_test::newSigner(kOrigin);
        ASSERT_TRUE(signer_);
        for (std::uint64_t i = 0; i < 11; ++i) tree_.append(quv::tlog::leafHash(tlog_test::lineNumber(i)));
        quv::tlog::Checkpoint checkpoint;
        checkpoint.origin = kOrigin;
        checkpoint.size = 11;
        ASSERT_TRUE(quv::tlog::rootHash(tree_, 11, checkpoint.root));
        std::string error;
        ASSERT_TRUE(quv::tlog::signCheckpoint(checkpoint, *signer_, note_, error)) << error;
    }

    // Builds the proof text of one entry from its parts: the entry line as the extra data, its
    // index, the path in the tree of 11, and the signed note. The index must be below 11, or no
    // path exists and the EXPECT fails.
    std::string proofOf(std::uint64_t index) const {
        quv::tlog::ProofFile proof;
        proof.extra = tlog_test::lineNumber(index);
        proof.index = index;
        EXPECT_TRUE(quv::tlog::inclusionProof(tree_, index, 11, proof.path));
        proof.checkpoint = note_;
        return quv::tlog::formatProof(proof);
    }

    std::unique_ptr<quv::tlog::NoteSigner> signer_;
    quv::tlog::MemoryTree tree_;
    std::string note_;
};

TEST_F(ProofFileTest, FramingReadsBack) {
    const std::string text = proofOf(6);
    // The format line is 22 characters and a newline, hence 23. The next check starts right behind
    // it.
    ASSERT_EQ(text.substr(0, 23), "c2sp.org/tlog-proof@v1\n");
    ASSERT_EQ(text.substr(23, 6), "extra ");
    quv::tlog::ProofFile proof;
    std::string error;
    ASSERT_TRUE(quv::tlog::parseProof(text, proof, error)) << error;
    EXPECT_EQ(proof.extra, tlog_test::lineNumber(6));
    EXPECT_EQ(proof.index, 6u);
    // Entry 6 lies in the left subtree of 8 leaves. Three hashes lead up to that subtree's top:
    // those of 7, of 4 to 5 and of 0 to 3. A fourth, of 8 to 10, leads to the root.
    EXPECT_EQ(proof.path.size(), 4u);
    EXPECT_EQ(proof.checkpoint, note_);
    // Formatting the parsed proof must give the same bytes, so nothing was lost or normalised on
    // the way.
    EXPECT_EQ(quv::tlog::formatProof(proof), text);
    // Without extra data, as other logs write it.
    proof.extra.clear();
    quv::tlog::ProofFile bare;
    // The extra data is optional in the format. Parsing goes into a fresh object, so nothing from
    // the first proof can hide a missing field.
    ASSERT_TRUE(quv::tlog::parseProof(quv::tlog::formatProof(proof), bare, error)) << error;
    EXPECT_EQ(bare.index, 6u);
    EXPECT_TRUE(bare.extra.empty());
}

TEST_F(ProofFileTest, EntryProofVerifiedForEveryIndex) {
    // All indices are tried because the path length varies: entry 6 needs 4 hashes, entry 8 needs
    // 3, and entry 10, the single leaf at the end, needs 2.
    for (std::uint64_t i = 0; i < 11; ++i) {
        quv::tlog::ProvenEntry proven;
        std::string error;
        // The verifier gets only the proof text, the log's public key and the origin. The outputs
        // checked below are therefore read from the proof and not from the tree.
        ASSERT_TRUE(quv::tlog::verifyEntryProof(proofOf(i), signer_->verifierKey(), kOrigin, proven,
                                                error))
            << i << ": " << error;
        EXPECT_EQ(proven.index, i);
        EXPECT_EQ(proven.line, tlog_test::lineNumber(i));
        EXPECT_EQ(proven.entry.dataSha256, tlog_test::entryNumber(i).dataSha256);
        EXPECT_EQ(proven.checkpoint.size, 11u);
    }
}

TEST_F(ProofFileTest, EntryProofRefusedWhenAnythingIsChanged) {
    const std::string good = proofOf(6);
    // Returns the good proof with the first occurrence of one piece exchanged. The EXPECT catches
    // a piece that is not there, without which a case could pass for the wrong reason.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    const std::string line = tlog_test::lineNumber(6);
    // The proof carries the entry line in base64, so a piece of the entry can be found in the text
    // only in that form.
    const auto b64 = [](const std::string& s) {
        return quv::base64::encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    quv::tlog::ProofFile parsed;
    std::string error;
    ASSERT_TRUE(quv::tlog::parseProof(good, parsed, error));
    const std::string firstHash = quv::base64::encode(parsed.path[0].data(), 32);
    quv::tlog::Hash changedHash = parsed.path[0];
    // One flipped bit in the last byte keeps the hash at 32 bytes, so it still parses and only the
    // root computed from it changes.
    changedHash[31] ^= 1;
    // Same origin, different key: a signer's name alone must not be enough to accept the note.
    const auto otherSigner = tlog_test::newSigner(kOrigin);
    // Changes just the last character and always to a different one. The line still reads as an
    // entry, as the expected reason shows: the refusal comes from the path and not from the
    // entry's form.
    const std::string changedEntry = line.substr(0, line.size() - 1) + (line.back() == '0' ? '1' : '0');
    // With the index set to 7 the path still has the right length, but the neighbour at the lowest
    // level is then hashed on the other side, so the root differs. Index 11 is one past the last
    // entry and is refused by comparing it with the checkpoint's size. Dropping one hash leaves 3
    // where entry 6 needs 4.
    const struct {
        const char* name;
        std::string text;
        VerifierKey key;
        std::string origin;
        std::string reason;
    } cases[] = {
        {"a changed entry", replaced(b64(line), b64(changedEntry)), signer_->verifierKey(), kOrigin,
         "the inclusion path does not lead from entry 6 to the checkpoint's root"},
        {"another entry's line", replaced(b64(line), b64(tlog_test::lineNumber(7))),
         signer_->verifierKey(), kOrigin,
         "the inclusion path does not lead from entry 6 to the checkpoint's root"},
        {"a changed path", replaced(firstHash, quv::base64::encode(changedHash.data(), 32)),
         signer_->verifierKey(), kOrigin,
         "the inclusion path does not lead from entry 6 to the checkpoint's root"},
        {"a hash left out", replaced(firstHash + "\n", ""), signer_->verifierKey(), kOrigin,
         "the inclusion path does not lead from entry 6 to the checkpoint's root"},
        {"another index", replaced("index 6\n", "index 7\n"), signer_->verifierKey(), kOrigin,
         "the inclusion path does not lead from entry 7 to the checkpoint's root"},
        {"an index beyond the checkpoint", replaced("index 6\n", "index 11\n"),
         signer_->verifierKey(), kOrigin, "entry 11 is beyond the checkpoint's 11 entries"},
        {"a wrong key", good, otherSigner->verifierKey(), kOrigin,
         "the note carries no signature of the key " + kOrigin},
        {"another origin", good, signer_->verifierKey(), "other.example/log",
         "the checkpoint is of the log " + kOrigin + ", not other.example/log"},
        {"no entry", replaced("extra " + b64(line) + "\n", ""), signer_->verifierKey(), kOrigin,
         "the proof does not carry its entry"},
        {"not an entry", replaced(b64(line), b64("hello")), signer_->verifierKey(), kOrigin,
         "the proof's entry is not a log entry: not eight fields separated by single spaces"},
        {"another format", replaced("@v1", "@v2"), signer_->verifierKey(), kOrigin,
         "not a c2sp.org/tlog-proof@v1 text"},
        {"index with a leading zero", replaced("index 6\n", "index 06\n"), signer_->verifierKey(),
         kOrigin, "the proof's index line is not 'index N'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quv::tlog::ProvenEntry proven;
        EXPECT_FALSE(quv::tlog::verifyEntryProof(c.text, c.key, c.origin, proven, error));
        // The whole message is compared, so each kind of change has to be refused by its own check
        // and not by some other one.
        EXPECT_EQ(error, c.reason);
    }
}

}  // namespace
