// Verifier keys, signed notes, checkpoints and proof files: made, read back,
// and refused when anything of them is changed or comes from another key or
// another log.
#include <gtest/gtest.h>

#include "quv/base64.h"
#include "quv/tlog/merkle.h"
#include "quv/tlog/note.h"
#include "tlog_test_support.h"

namespace {

using quv::tlog::Checkpoint;
using quv::tlog::VerifierKey;

using tlog_test::kOrigin;

TEST(VerifierKey, FormatsAndParsesWithItsKeyId) {
    const auto signer = tlog_test::newSigner(kOrigin);
    ASSERT_TRUE(signer);
    const VerifierKey& key = signer->verifierKey();
    const std::string text = quv::tlog::formatVerifierKey(key);
    // NAME+8 hex digits+base64 of 33 bytes (44 characters).
    ASSERT_EQ(text.size(), kOrigin.size() + 1 + 8 + 1 + 44);
    EXPECT_EQ(text.substr(0, kOrigin.size() + 1), kOrigin + "+");
    // The key ID is SHA-256(name || 0x0A || 0x01 || key)[:4].
    std::string input = kOrigin + "\n\x01";
    input.append(reinterpret_cast<const char*>(key.publicKey.data()), 32);
    const quv::tlog::Hash digest = quv::tlog::sha256(input.data(), input.size());
    EXPECT_EQ(text.substr(kOrigin.size() + 1, 8), quv::hex::encode(digest.data(), 4));

    VerifierKey parsed;
    std::string error;
    ASSERT_TRUE(quv::tlog::parseVerifierKey(text, parsed, error)) << error;
    EXPECT_EQ(parsed.name, key.name);
    EXPECT_EQ(parsed.id, key.id);
    EXPECT_EQ(parsed.publicKey, key.publicKey);

    const std::size_t idAt = kOrigin.size() + 1;
    std::string otherId = text;
    otherId[idAt] = otherId[idAt] == '0' ? '1' : '0';
    std::string otherName = text;
    otherName[0] = 't';
    std::string otherType = text;
    {
        std::vector<std::uint8_t> typed;
        quv::base64::decode(text.substr(idAt + 9), typed);
        typed[0] = 0x04;
        otherType = text.substr(0, idAt + 9) + quv::base64::encode(typed);
    }
    const struct {
        const char* name;
        std::string text;
    } bad[] = {
        {"key ID of another key", otherId},
        {"another name (the ID no longer matches)", otherName},
        {"another signature type", otherType},
        {"no key", text.substr(0, idAt + 9)},
        {"short key", text.substr(0, text.size() - 4)},
        {"upper-case key ID", text.substr(0, idAt) + "ABCDEF01" + text.substr(idAt + 8)},
        {"a '+' in the name", "a+" + text},
        {"white space", text + "\n"},
        {"nothing", ""},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(quv::tlog::parseVerifierKey(c.text, parsed, error));
    }
}

TEST(NoteSigner, RefusesKeysThatAreNotEd25519AndBadNames) {
    std::string error;
    EXPECT_FALSE(quv::tlog::NoteSigner::fromPem(tlog_test::newEd25519Pem(), "a name", error));
    EXPECT_FALSE(quv::tlog::NoteSigner::fromPem(tlog_test::newEd25519Pem(), "a+b", error));
    EXPECT_FALSE(quv::tlog::NoteSigner::fromPem("not a key", kOrigin, error));
    quv::ossl::PKey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    quv::ossl::Bio bio(BIO_new(BIO_s_mem()));
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), ec.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    EXPECT_FALSE(quv::tlog::NoteSigner::fromPem(std::string(data, static_cast<std::size_t>(length)),
                                                kOrigin, error));
    EXPECT_EQ(error, "not an Ed25519 key");
    EXPECT_FALSE(quv::tlog::NoteSigner::fromPemFile("/nonexistent/log.key", kOrigin, error));
}

class CheckpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        signer_ = tlog_test::newSigner(kOrigin);
        ASSERT_TRUE(signer_);
        for (std::uint64_t i = 0; i < 11; ++i) tree_.append(quv::tlog::leafHash(tlog_test::lineNumber(i)));
        checkpoint_.origin = kOrigin;
        checkpoint_.size = 11;
        ASSERT_TRUE(quv::tlog::rootHash(tree_, 11, checkpoint_.root));
        std::string error;
        ASSERT_TRUE(quv::tlog::signCheckpoint(checkpoint_, *signer_, note_, error)) << error;
    }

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
    Checkpoint checkpoint_;
    std::string note_;
};

TEST_F(CheckpointTest, IsTheC2spTextWithOneSignatureLine) {
    const std::string text = kOrigin + "\n11\n" +
                             quv::base64::encode(checkpoint_.root.data(), 32) + "\n";
    ASSERT_EQ(note_.substr(0, text.size() + 1), text + "\n");
    const std::string signatureLine = note_.substr(text.size() + 1);
    // "— NAME BASE64(4-byte key ID || 64-byte signature)\n"
    ASSERT_EQ(signatureLine.substr(0, 4 + kOrigin.size() + 1), "\xE2\x80\x94 " + kOrigin + " ");
    std::vector<std::uint8_t> signature;
    ASSERT_TRUE(quv::base64::decode(
        signatureLine.substr(4 + kOrigin.size() + 1, signatureLine.size() - 4 - kOrigin.size() - 2),
        signature));
    ASSERT_EQ(signature.size(), 68u);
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
    const auto otherSigner = tlog_test::newSigner(kOrigin);
    const auto otherName = tlog_test::newSigner("other.example/log");
    std::string otherNote;
    std::string error;
    Checkpoint other = checkpoint_;
    other.origin = "other.example/log";
    ASSERT_TRUE(quv::tlog::signCheckpoint(other, *signer_, otherNote, error));
    std::string biggerSize = note_;
    biggerSize.replace(kOrigin.size() + 1, 2, "12");
    std::string badSignature = note_;
    badSignature[badSignature.size() - 6] = badSignature[badSignature.size() - 6] == 'A' ? 'B' : 'A';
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
    const std::string twoSignatures = note_ + cosigned.substr(cosigned.find("\n\n") + 2);
    Checkpoint parsed;
    EXPECT_TRUE(quv::tlog::verifyCheckpoint(twoSignatures, signer_->verifierKey(), kOrigin, parsed,
                                            error))
        << error;
    EXPECT_TRUE(quv::tlog::verifyCheckpoint(twoSignatures, otherName->verifierKey(), kOrigin,
                                            parsed, error))
        << error;
}

TEST_F(CheckpointTest, ProofFileFramingReadsBack) {
    const std::string text = proofOf(6);
    ASSERT_EQ(text.substr(0, 23), "c2sp.org/tlog-proof@v1\n");
    ASSERT_EQ(text.substr(23, 6), "extra ");
    quv::tlog::ProofFile proof;
    std::string error;
    ASSERT_TRUE(quv::tlog::parseProof(text, proof, error)) << error;
    EXPECT_EQ(proof.extra, tlog_test::lineNumber(6));
    EXPECT_EQ(proof.index, 6u);
    EXPECT_EQ(proof.path.size(), 4u);
    EXPECT_EQ(proof.checkpoint, note_);
    EXPECT_EQ(quv::tlog::formatProof(proof), text);
    // Without extra data, as other logs write it.
    proof.extra.clear();
    quv::tlog::ProofFile bare;
    ASSERT_TRUE(quv::tlog::parseProof(quv::tlog::formatProof(proof), bare, error)) << error;
    EXPECT_EQ(bare.index, 6u);
    EXPECT_TRUE(bare.extra.empty());
}

TEST_F(CheckpointTest, EntryProofVerifiedForEveryIndex) {
    for (std::uint64_t i = 0; i < 11; ++i) {
        quv::tlog::ProvenEntry proven;
        std::string error;
        ASSERT_TRUE(quv::tlog::verifyEntryProof(proofOf(i), signer_->verifierKey(), kOrigin, proven,
                                                error))
            << i << ": " << error;
        EXPECT_EQ(proven.index, i);
        EXPECT_EQ(proven.line, tlog_test::lineNumber(i));
        EXPECT_EQ(proven.entry.dataSha256, tlog_test::entryNumber(i).dataSha256);
        EXPECT_EQ(proven.checkpoint.size, 11u);
    }
}

TEST_F(CheckpointTest, EntryProofRefusedWhenAnythingIsChanged) {
    const std::string good = proofOf(6);
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    const std::string line = tlog_test::lineNumber(6);
    const auto b64 = [](const std::string& s) {
        return quv::base64::encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    quv::tlog::ProofFile parsed;
    std::string error;
    ASSERT_TRUE(quv::tlog::parseProof(good, parsed, error));
    const std::string firstHash = quv::base64::encode(parsed.path[0].data(), 32);
    quv::tlog::Hash changedHash = parsed.path[0];
    changedHash[31] ^= 1;
    const auto otherSigner = tlog_test::newSigner(kOrigin);
    const std::string changedEntry = line.substr(0, line.size() - 1) + (line.back() == '0' ? '1' : '0');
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
        EXPECT_EQ(error, c.reason);
    }
}

TEST(HashLines, ReadBackAndRefuseOtherText) {
    std::vector<quv::tlog::Hash> hashes(3);
    for (std::size_t i = 0; i < hashes.size(); ++i) hashes[i][0] = static_cast<std::uint8_t>(i + 1);
    const std::string text = quv::tlog::formatHashLines(hashes);
    std::vector<quv::tlog::Hash> parsed;
    std::string error;
    ASSERT_TRUE(quv::tlog::parseHashLines(text, parsed, error)) << error;
    EXPECT_EQ(parsed, hashes);
    ASSERT_TRUE(quv::tlog::parseHashLines("", parsed, error));
    EXPECT_TRUE(parsed.empty());
    EXPECT_FALSE(quv::tlog::parseHashLines(text.substr(0, text.size() - 1), parsed, error));
    EXPECT_FALSE(quv::tlog::parseHashLines(text + "\n", parsed, error));
    EXPECT_FALSE(quv::tlog::parseHashLines("AAAA\n", parsed, error));
}

}  // namespace

namespace {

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
        EXPECT_TRUE(quv::tlog::rootHash(tree, cp.size, cp.root));
        std::string note, error;
        EXPECT_TRUE(quv::tlog::signCheckpoint(cp, key, note, error)) << error;
        return note;
    };
    const auto proofOf = [](const quv::tlog::MemoryTree& tree, std::uint64_t from) {
        std::vector<quv::tlog::Hash> proof;
        EXPECT_TRUE(quv::tlog::consistencyProof(tree, std::min(from, tree.size()), tree.size(), proof));
        return proof;
    };
    constexpr std::uint64_t kNone = ~std::uint64_t{0};
    const std::string kept = noteOf(treeOf(20, kNone), *signer);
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
        const bool ok = quv::tlog::verifyCheckpointUpdate(kept, noteOf(c.tree, *c.key),
                                                          proofOf(c.tree, 20),
                                                          signer->verifierKey(), kOrigin, accepted,
                                                          error);
        EXPECT_EQ(ok, c.reason.empty()) << error;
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
