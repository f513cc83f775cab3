// Checkpoints: the C2SP text and its signature line, refused when anything of
// them is changed or comes from another key or another log; read back from a
// note without its key; the monitor's check of a newer checkpoint; and the
// consistency proofs' hash lines.
#include <gtest/gtest.h>

#include "quv/base64.h"
#include "quv/tlog/checkpoint.h"
#include "quv/tlog/merkle.h"
#include "quv/tlog/note.h"
#include "tlog_test_support.h"

namespace {

using quv::tlog::Checkpoint;
using quv::tlog::VerifierKey;

using tlog_test::kOrigin;

// Gives each test a signed checkpoint of an 11-entry tree. gtest builds a new fixture and runs
// SetUp again for each test, so changes to the members do not reach the next one. A fatal failure
// in SetUp skips the test body, which is why the tests use signer_ and note_ without checking them
// again.
class CheckpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        signer_ = tlog_test::newSigner(kOrigin);
        ASSERT_TRUE(signer_);
        quv::tlog::MemoryTree tree;
        for (std::uint64_t i = 0; i < 11; ++i) tree.append(quv::tlog::leafHash(tlog_test::lineNumber(i)));
        checkpoint_.origin = kOrigin;
        checkpoint_.size = 11;
        // The root has to come from the same 11 leaves that the size states, since the tests
        // compare both with what is read back.
        ASSERT_TRUE(quv::tlog::rootHash(tree, 11, checkpoint_.root));
        std::string error;
        ASSERT_TRUE(quv::tlog::signCheckpoint(checkpoint_, *signer_, note_, error)) << error;
    }

    std::unique_ptr<quv::tlog::NoteSigner> signer_;
    Checkpoint checkpoint_;
    // The complete note: the checkpoint text, a blank line and one signature line.
    std::string note_;
};

TEST_F(CheckpointTest, IsTheC2spTextWithOneSignatureLine) {
    // Spelled out from origin, decimal size and base64 root instead of calling checkpointText, so
    // a change of the layout there shows up here.
    const std::string text = kOrigin + "\n11\n" +
                             quv::base64::encode(checkpoint_.root.data(), 32) + "\n";
    // The one byte beyond the text is the newline that makes the blank line before the signatures.
    ASSERT_EQ(note_.substr(0, text.size() + 1), text + "\n");
    const std::string signatureLine = note_.substr(text.size() + 1);
    // "— NAME BASE64(4-byte key ID || 64-byte signature)\n"
    ASSERT_EQ(signatureLine.substr(0, 4 + kOrigin.size() + 1), "\xE2\x80\x94 " + kOrigin + " ");
    std::vector<std::uint8_t> signature;
    // The first 4 bytes are the dash in UTF-8 (3 bytes) and a space. The last 2 subtracted are the
    // space after the name and the final newline, so the base64 alone is decoded.
    ASSERT_TRUE(quv::base64::decode(
        signatureLine.substr(4 + kOrigin.size() + 1, signatureLine.size() - 4 - kOrigin.size() - 2),
        signature));
    ASSERT_EQ(signature.size(), 68u);
    // The key ID stands with its high byte first, so bytes 0x12 0x34 0x56 0x78 would read as
    // 0x12345678.
    EXPECT_EQ((std::uint32_t{signature[0]} << 24) | (std::uint32_t{signature[1]} << 16) |
                  (std::uint32_t{signature[2]} << 8) | signature[3],
              signer_->verifierKey().id);
    EXPECT_EQ(signatureLine.back(), '\n');

    Checkpoint parsed;
    std::string error;
    ASSERT_TRUE(quv::tlog::verifyCheckpoint(note_, signer_->verifierKey(), kOrigin, parsed, error))
        << error;
    EXPECT_EQ(parsed.size, 11u);
    EXPECT_EQ(parsed.root, checkpoint_.root);
}

TEST_F(CheckpointTest, RefusedWhenChangedOrOfAnotherKeyOrLog) {
    // Carries the log's name but another key, so a match by name alone would let its case through.
    const auto otherSigner = tlog_test::newSigner(kOrigin);
    const auto otherName = tlog_test::newSigner("other.example/log");
    std::string otherNote;
    std::string error;
    Checkpoint other = checkpoint_;
    other.origin = "other.example/log";
    // The log's own key signs this text, so the signature holds and the origin is what remains to
    // be refused.
    ASSERT_TRUE(quv::tlog::signCheckpoint(other, *signer_, otherNote, error));
    std::string biggerSize = note_;
    // Steps over the origin and its newline to turn the size 11 into 12, while the signature still
    // belongs to the old text.
    biggerSize.replace(kOrigin.size() + 1, 2, "12");
    std::string badSignature = note_;
    // 68 bytes make 92 base64 characters, the last of them one padding sign. Six back from the end
    // lies just before the last group of four, so the character carries six real bits of the
    // signature and the line stays valid base64. Taking B where A already stands makes sure that
    // something changes.
    badSignature[badSignature.size() - 6] = badSignature[badSignature.size() - 6] == 'A' ? 'B' : 'A';
    // Two cases cut the note at its first blank line: find + 2 keeps text and blank line but no
    // signature, while find + 1 keeps just the newline ending the text, so the signature line
    // follows directly.
    const struct {
        const char* name;
        std::string note;
        VerifierKey key;
        std::string origin;
    } cases[] = {
        {"the size changed", biggerSize, signer_->verifierKey(), kOrigin},
        {"the signature changed", badSignature, signer_->verifierKey(), kOrigin},
        {"another key of the same name", note_, otherSigner->verifierKey(), kOrigin},
        {"another key name", note_, otherName->verifierKey(), kOrigin},
        {"another origin", otherNote, signer_->verifierKey(), kOrigin},
        {"another origin expected", note_, signer_->verifierKey(), "other.example/log"},
        {"no signature", note_.substr(0, note_.find("\n\n") + 2), signer_->verifierKey(), kOrigin},
        {"no blank line", note_.substr(0, note_.find("\n\n") + 1) + note_.substr(note_.find("\n\n") + 2),
         signer_->verifierKey(), kOrigin},
        {"a control character", "\t" + note_, signer_->verifierKey(), kOrigin},
        {"no final newline", note_.substr(0, note_.size() - 1), signer_->verifierKey(), kOrigin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Checkpoint parsed;
        EXPECT_FALSE(quv::tlog::verifyCheckpoint(c.note, c.key, c.origin, parsed, error));
        EXPECT_FALSE(error.empty());
    }
    // Signatures of other keys are ignored; the log's own must still be there and valid.
    std::string cosigned;
    ASSERT_TRUE(otherName->sign(quv::tlog::checkpointText(checkpoint_), cosigned, error));
    // Both signers signed the same text, so what follows the blank line of the second note can
    // simply be appended to the first.
    const std::string twoSignatures = note_ + cosigned.substr(cosigned.find("\n\n") + 2);
    Checkpoint parsed;
    EXPECT_TRUE(quv::tlog::verifyCheckpoint(twoSignatures, signer_->verifierKey(), kOrigin, parsed,
                                            error))
        << error;
    // The key's name differs from the expected origin here, and that is accepted: the key selects
    // the signature line, the origin is compared with the text.
    EXPECT_TRUE(quv::tlog::verifyCheckpoint(twoSignatures, otherName->verifierKey(), kOrigin,
                                            parsed, error))
        << error;
}

// checkpointOfNote checks the form and no signature: a note with a damaged signature or none is
// still read. What it returns is therefore unauthenticated until verifyCheckpoint has accepted the
// note.
TEST_F(CheckpointTest, ReadFromANoteWithoutItsKey) {
    const std::string text = quv::tlog::checkpointText(checkpoint_);
    std::string cosigned;
    std::string error;
    ASSERT_TRUE(tlog_test::newSigner("witness.example/w1")->sign(text, cosigned, error)) << error;
    cosigned = note_ + cosigned.substr(text.size() + 1);
    std::string badSignature = note_;
    badSignature[badSignature.size() - 6] = badSignature[badSignature.size() - 6] == 'A' ? 'B' : 'A';
    // In the last case a second blank line and signature line follow the note. The split is made
    // at the last blank line, so the first signature line and the empty line before it fall into
    // the text, which is refused for that.
    const struct {
        const char* name;
        std::string note;
        std::string reason;  ///< empty: read
    } cases[] = {
        {"the log's note", note_, ""},
        {"a cosigned note", cosigned, ""},
        {"a signature that does not verify", badSignature, ""},
        {"no signature lines", text + "\n", ""},
        {"no blank line", text, "the note has no blank line before its signatures"},
        {"nothing", "", "the note has no blank line before its signatures"},
        {"not a checkpoint's text", "hello\n\n" + note_.substr(text.size() + 1),
         "the checkpoint has fewer than three lines"},
        {"the text ends at the last blank line", note_ + "\n" + note_.substr(text.size() + 1),
         "the checkpoint has an empty line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Checkpoint read;
        EXPECT_EQ(quv::tlog::checkpointOfNote(c.note, read, error), c.reason.empty());
        if (c.reason.empty()) {
            EXPECT_EQ(read.origin, kOrigin);
            EXPECT_EQ(read.size, 11u);
            EXPECT_EQ(read.root, checkpoint_.root);
        } else {
            EXPECT_EQ(error, c.reason);
        }
    }
}

TEST(HashLines, ReadBackAndRefuseOtherText) {
    std::vector<quv::tlog::Hash> hashes(3);
    // Different first bytes make the comparison below fail if lines were swapped or repeated.
    for (std::size_t i = 0; i < hashes.size(); ++i) hashes[i][0] = static_cast<std::uint8_t>(i + 1);
    const std::string text = quv::tlog::formatHashLines(hashes);
    std::vector<quv::tlog::Hash> parsed;
    std::string error;
    ASSERT_TRUE(quv::tlog::parseHashLines(text, parsed, error)) << error;
    EXPECT_EQ(parsed, hashes);
    // An empty text is a valid list of no hashes. parsed still holds three from the call before,
    // so success has to replace them.
    ASSERT_TRUE(quv::tlog::parseHashLines("", parsed, error));
    EXPECT_TRUE(parsed.empty());
    // Refused in turn: a last line without its newline, an extra empty line, and a line of 3
    // decoded bytes where a hash has 32.
    EXPECT_FALSE(quv::tlog::parseHashLines(text.substr(0, text.size() - 1), parsed, error));
    EXPECT_FALSE(quv::tlog::parseHashLines(text + "\n", parsed, error));
    EXPECT_FALSE(quv::tlog::parseHashLines("AAAA\n", parsed, error));
}

// A monitor that kept the checkpoint of 20 entries sees the log again.
TEST(Monitor, CatchesARewrittenShrunkOrForkedHistory) {
    const auto signer = tlog_test::newSigner(kOrigin);
    const auto other = tlog_test::newSigner(kOrigin);
    // The log's history, and a copy of it with `changed` entry replaced and
    // then `size` entries long.
    const auto treeOf = [](std::uint64_t size, std::uint64_t changed) {
        quv::tlog::MemoryTree tree;
        for (std::uint64_t i = 0; i < size; ++i) {
            tree.append(quv::tlog::leafHash(tlog_test::lineNumber(i == changed ? 1000 + i : i)));
        }
        return tree;
    };
    const auto noteOf = [&](const quv::tlog::MemoryTree& tree, const quv::tlog::NoteSigner& key) {
        Checkpoint cp;
        cp.origin = kOrigin;
        cp.size = tree.size();
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so do
        // not compile in a lambda that returns one.
        EXPECT_TRUE(quv::tlog::rootHash(tree, cp.size, cp.root));
        std::string note, error;
        EXPECT_TRUE(quv::tlog::signCheckpoint(cp, key, note, error)) << error;
        return note;
    };
    const auto proofOf = [](const quv::tlog::MemoryTree& tree, std::uint64_t from) {
        std::vector<quv::tlog::Hash> proof;
        // The tree of 15 entries is smaller than the 20 asked for; the minimum turns its request
        // into a proof from 15 to 15.
        EXPECT_TRUE(quv::tlog::consistencyProof(tree, std::min(from, tree.size()), tree.size(), proof));
        return proof;
    };
    // The largest 64-bit value, an index the loop in treeOf does not reach, so no entry is
    // changed.
    constexpr std::uint64_t kNone = ~std::uint64_t{0};
    const std::string kept = noteOf(treeOf(20, kNone), *signer);
    // The changed entries 3, 17 and 19 all lie below 20, inside the part the monitor has kept. A
    // change from entry 20 on would look like honest growth.
    const struct {
        const char* name;
        quv::tlog::MemoryTree tree;
        const quv::tlog::NoteSigner* key;
        std::string reason;  ///< empty: accepted
    } cases[] = {
        {"grown honestly", treeOf(31, kNone), signer.get(), ""},
        {"unchanged", treeOf(20, kNone), signer.get(), ""},
        {"an entry changed", treeOf(31, 3), signer.get(),
         "the log's tree of 31 entries does not extend the kept one of 20: its history was "
         "rewritten or forked"},
        {"the tail cut and regrown", treeOf(31, 17), signer.get(),
         "the log's tree of 31 entries does not extend the kept one of 20: its history was "
         "rewritten or forked"},
        {"a fork of the same size", treeOf(20, 19), signer.get(),
         "the log's tree of 20 entries does not extend the kept one of 20: its history was "
         "rewritten or forked"},
        {"a smaller tree", treeOf(15, kNone), signer.get(),
         "the log's tree shrank from 20 to 15 entries"},
        {"signed by another key", treeOf(31, kNone), other.get(),
         "the log's checkpoint: the note carries no signature of the key " + kOrigin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Checkpoint accepted;
        std::string error;
        // The proof is made from the very tree the log now shows, so it is consistent in itself; a
        // rewritten history fails because the proof does not lead back to the kept root.
        const bool ok = quv::tlog::verifyCheckpointUpdate(kept, noteOf(c.tree, *c.key),
                                                          proofOf(c.tree, 20),
                                                          signer->verifierKey(), kOrigin, accepted,
                                                          error);
        EXPECT_EQ(ok, c.reason.empty()) << error;
        // For accepted cases the reason is empty, so this also demands that success leaves error
        // empty.
        EXPECT_EQ(error, c.reason);
        if (ok) {
            EXPECT_EQ(accepted.size, c.tree.size());
        }
    }
    // The first run has nothing to compare with: the signature alone.
    Checkpoint accepted;
    std::string error;
    EXPECT_TRUE(quv::tlog::verifyCheckpointUpdate("", kept, {}, signer->verifierKey(), kOrigin,
                                                  accepted, error))
        << error;
}

}  // namespace
