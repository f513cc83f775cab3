// Verifier keys, the note signer and signed notes opened against a set of
// keys: made, read back, and refused when a known key's signature is missing
// or does not verify, while other keys' signatures are kept as they came; and
// the published example of Go's note package, taken and signed byte for byte.
#include <gtest/gtest.h>

#include "quv/base64.h"
#include "quv/tlog/hash.h"
#include "quv/tlog/note.h"
#include "tlog_test_support.h"

namespace {

using quv::tlog::Note;
using quv::tlog::NoteSigner;
using quv::tlog::VerifierKey;
using quv::tlog::Verifiers;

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

// The signature lines `signer` gives `text` (what follows the blank line).
std::string signatureLineOf(const NoteSigner& signer, const std::string& text) {
    std::string note;
    std::string error;
    EXPECT_TRUE(signer.sign(text, note, error)) << error;
    return note.substr(text.size() + 1);
}

class NoteTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = tlog_test::newSigner(kOrigin);
        rotated_ = tlog_test::newSigner("signing.example/log-2027");
        witness_ = tlog_test::newSigner("witness.example/w1");
        ASSERT_TRUE(log_ && rotated_ && witness_);
        ASSERT_TRUE(known_.add(log_->verifierKey()));
        ASSERT_TRUE(known_.add(rotated_->verifierKey()));
    }

    const std::string text_ = "signing.example/log\n42\nsome more text: \xC3\xA9t\xC3\xA9\n";
    std::unique_ptr<NoteSigner> log_;
    std::unique_ptr<NoteSigner> rotated_;
    std::unique_ptr<NoteSigner> witness_;
    Verifiers known_;  ///< log_ and rotated_
};

TEST_F(NoteTest, KeepsUnknownSignaturesAndFormatsTheSameBytes) {
    const std::string cosigned =
        text_ + "\n" + signatureLineOf(*log_, text_) + signatureLineOf(*witness_, text_);
    Note opened;
    std::string error;
    ASSERT_TRUE(quv::tlog::openNote(cosigned, known_, opened, error)) << error;
    EXPECT_EQ(opened.text, text_);
    ASSERT_EQ(opened.verified.size(), 1u);
    EXPECT_EQ(opened.verified[0].name, kOrigin);
    EXPECT_EQ(opened.verified[0].id, log_->verifierKey().id);
    EXPECT_EQ(opened.verified[0].signature.size(), 64u);
    ASSERT_EQ(opened.unknown.size(), 1u);
    EXPECT_EQ(opened.unknown[0].name, "witness.example/w1");
    EXPECT_EQ(opened.unknown[0].id, witness_->verifierKey().id);
    EXPECT_EQ(quv::tlog::formatNote(opened), cosigned);

    // The kept line is the witness's signature as it came: a reader that
    // knows the witness verifies it in the note put back together.
    Verifiers both = known_;
    ASSERT_TRUE(both.add(witness_->verifierKey()));
    Note reopened;
    ASSERT_TRUE(quv::tlog::openNote(quv::tlog::formatNote(opened), both, reopened, error)) << error;
    EXPECT_EQ(reopened.verified.size(), 2u);
    EXPECT_TRUE(reopened.unknown.empty());

    // A cosignature added later to the log's own note gives the same note.
    std::string logNote;
    ASSERT_TRUE(log_->sign(text_, logNote, error)) << error;
    Note single;
    ASSERT_TRUE(quv::tlog::openNote(logNote, known_, single, error)) << error;
    EXPECT_EQ(quv::tlog::formatNote(single), logNote);
    single.unknown = opened.unknown;
    EXPECT_EQ(quv::tlog::formatNote(single), cosigned);
}

// What every verifier must take: 16 signatures of any algorithm beside ours
// (here of ML-DSA-87's size, 4,627 bytes each: a note of some 100 KB), and
// any text without ASCII controls but newline (DEL and C1 are text).
TEST_F(NoteTest, TakesSixteenLargeSignaturesAndAnyTextButControls) {
    std::string others;
    for (int i = 0; i < 16; ++i) {
        std::vector<std::uint8_t> signature(4 + 4627, static_cast<std::uint8_t>(i));
        others += "\xE2\x80\x94 pq.example/witness-" + std::to_string(i) + " " +
                  quv::base64::encode(signature) + "\n";
    }
    const std::string big = text_ + "\n" + signatureLineOf(*log_, text_) + others;
    ASSERT_GT(big.size(), 90u * 1024);
    Note opened;
    std::string error;
    ASSERT_TRUE(quv::tlog::openNote(big, known_, opened, error)) << error;
    EXPECT_EQ(opened.unknown.size(), 16u);
    EXPECT_EQ(quv::tlog::formatNote(opened), big);

    const struct {
        const char* name;
        std::string text;
        bool taken;
    } texts[] = {
        {"DEL", "a\x7F" "b\n", true},
        {"a C1 control (U+0085)", "a\xC2\x85" "b\n", true},
        {"a tab", "a\tb\n", false},
        {"a carriage return", "a\r\n", false},
        {"NUL", std::string("a\0b\n", 4), false},
        {"not UTF-8", "a\xC3(b\n", false},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.name);
        std::string note;
        const bool signed_ = log_->sign(t.text, note, error);
        EXPECT_EQ(signed_, t.taken) << error;
        // A refused text's line is any signature: the bytes refuse it first.
        const std::string handMade =
            t.text + "\n" + signatureLineOf(*log_, t.taken ? t.text : text_);
        EXPECT_EQ(quv::tlog::openNote(handMade, known_, opened, error), t.taken) << error;
    }
}

TEST_F(NoteTest, EveryKnownSignatureMustVerify) {
    const std::string good = signatureLineOf(*log_, text_);
    const std::string rotatedGood = signatureLineOf(*rotated_, text_);
    // Valid signatures, but of another text.
    const std::string bad = signatureLineOf(*log_, "another text\n");
    const std::string rotatedBad = signatureLineOf(*rotated_, "another text\n");
    const auto sameName = tlog_test::newSigner(kOrigin);
    const struct {
        const char* name;
        std::string lines;
        std::string reason;  ///< empty: opened
    } cases[] = {
        {"both known keys", good + rotatedGood, ""},
        {"an unknown key's line is not checked",
         good + signatureLineOf(*witness_, "another text\n"), ""},
        {"one known key bad, the other good", good + rotatedBad,
         "the signature of signing.example/log-2027 is not valid"},
        {"the other way round", rotatedGood + bad, "the signature of " + kOrigin + " is not valid"},
        {"a good and a bad line of the same key", good + bad,
         "the signature of " + kOrigin + " is not valid"},
        {"only an unknown key", signatureLineOf(*witness_, text_),
         "the note carries no signature of the keys " + kOrigin + ", signing.example/log-2027"},
        {"another key of a known name", signatureLineOf(*sameName, text_),
         "the note carries no signature of the keys " + kOrigin + ", signing.example/log-2027"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Note opened;
        opened.text = "untouched";
        std::string error;
        EXPECT_EQ(quv::tlog::openNote(text_ + "\n" + c.lines, known_, opened, error),
                  c.reason.empty());
        EXPECT_EQ(error, c.reason);
        if (!c.reason.empty()) {
            EXPECT_EQ(opened.text, "untouched");
        }
    }
}

TEST_F(NoteTest, VerifiersTellKeysApartByNameAndKeyId) {
    const auto sameName = tlog_test::newSigner(kOrigin);
    EXPECT_FALSE(known_.add(log_->verifierKey()));
    VerifierKey sameNameAndId = sameName->verifierKey();
    sameNameAndId.id = log_->verifierKey().id;
    EXPECT_FALSE(known_.add(sameNameAndId));
    ASSERT_TRUE(known_.add(sameName->verifierKey()));

    const VerifierKey* found = known_.find(kOrigin, log_->verifierKey().id);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->publicKey, log_->verifierKey().publicKey);
    found = known_.find(kOrigin, sameName->verifierKey().id);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->publicKey, sameName->verifierKey().publicKey);
    EXPECT_EQ(known_.find("signing.example/log-2027", log_->verifierKey().id), nullptr);
}

// The signed note, signer key and verifier key published as the example of
// Go's golang.org/x/mod/sumdb/note package (its package documentation): our
// verifier key parser, signer and opener give and take the same bytes.
struct GoExample {
    static constexpr const char* kSignerKey =
        "PRIVATE+KEY+PeterNeumann+c74f20a3+AYEKFALVFGyNhPJEMzD1QIDr+Y7hfZx09iUvxdXHKDFz";
    static constexpr const char* kVerifierKey =
        "PeterNeumann+c74f20a3+ARpc2QcUPDhMQegwxbzhKqiBfsVkmqq/LDE4izWy10TW";
    static constexpr const char* kText =
        "If you think cryptography is the answer to your problem,\n"
        "then you don't know what your problem is.\n";
    static constexpr const char* kSignature =
        "\xE2\x80\x94 PeterNeumann "
        "x08go/ZJkuBS9UG/SffcvIAQxVBtiFupLLr8pAcElZInNIuGUgYN1FFYC2pZSNXgKvqfqdngotpRZb6KE6RyyBwJnAM=\n";
    static constexpr const char* kCosignature =
        "\xE2\x80\x94 EnochRoot "
        "rwz+eBzmZa0SO3NbfRGzPCpDckykFXSdeX+MNtCOXm2/5n2tiOHp+vAF1aGrQ5ovTG01oOTGwnWLox33WWd1RvMc+QQ=\n";
    static std::string note() { return std::string(kText) + "\n" + kSignature; }
    /// The signer key's Ed25519 seed (after its 0x01 type byte) as PKCS#8 PEM.
    static std::string signerPem() {
        // PRIVATE+KEY+NAME+HASH+KEYDATA, where the base64 key data may hold '+'.
        const std::string text = kSignerKey;
        std::size_t at = 0;
        for (int field = 0; field < 4; ++field) {
            at = text.find('+', at);
            if (at == std::string::npos) return {};
            ++at;
        }
        std::vector<std::uint8_t> typed;
        if (!quv::base64::decode(text.substr(at), typed) || typed.size() != 33 ||
            typed[0] != 0x01) {
            return {};
        }
        // PKCS#8 of an Ed25519 key (RFC 8410): SEQUENCE { INTEGER 0, SEQUENCE
        // { OID 1.3.101.112 }, OCTET STRING { OCTET STRING (32 bytes) } }.
        std::vector<std::uint8_t> der = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                         0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
        der.insert(der.end(), typed.begin() + 1, typed.end());
        return "-----BEGIN PRIVATE KEY-----\n" + quv::base64::encode(der) +
               "\n-----END PRIVATE KEY-----\n";
    }
};

TEST(GoNoteExample, OpensWithItsKeyAndSignsTheSameBytes) {
    VerifierKey key;
    std::string error;
    ASSERT_TRUE(quv::tlog::parseVerifierKey(GoExample::kVerifierKey, key, error)) << error;
    EXPECT_EQ(key.name, "PeterNeumann");
    EXPECT_EQ(key.id, 0xc74f20a3u);
    EXPECT_EQ(quv::tlog::formatVerifierKey(key), GoExample::kVerifierKey);

    std::string text;
    ASSERT_TRUE(quv::tlog::verifyNote(GoExample::note(), key, text, error)) << error;
    EXPECT_EQ(text, GoExample::kText);

    // Ed25519 signs deterministically: the documented key signs the text
    // into the documented note, byte for byte.
    const auto signer = NoteSigner::fromPem(GoExample::signerPem(), "PeterNeumann", error);
    ASSERT_TRUE(signer) << error;
    EXPECT_EQ(signer->verifierKey().publicKey, key.publicKey);
    EXPECT_EQ(signer->verifierKey().id, key.id);
    std::string signedNote;
    ASSERT_TRUE(signer->sign(GoExample::kText, signedNote, error)) << error;
    EXPECT_EQ(signedNote, GoExample::note());

    // The example's note cosigned by a key we do not know: that line is kept
    // as it came.
    Verifiers known;
    ASSERT_TRUE(known.add(key));
    Note opened;
    const std::string cosigned = GoExample::note() + GoExample::kCosignature;
    ASSERT_TRUE(quv::tlog::openNote(cosigned, known, opened, error)) << error;
    ASSERT_EQ(opened.verified.size(), 1u);
    EXPECT_EQ(opened.verified[0].name, "PeterNeumann");
    ASSERT_EQ(opened.unknown.size(), 1u);
    EXPECT_EQ(opened.unknown[0].name, "EnochRoot");
    EXPECT_EQ(quv::tlog::formatNote(opened), cosigned);
}

TEST(GoNoteExample, RefusedWithOneByteChanged) {
    VerifierKey key;
    std::string error;
    ASSERT_TRUE(quv::tlog::parseVerifierKey(GoExample::kVerifierKey, key, error)) << error;
    Verifiers known;
    ASSERT_TRUE(known.add(key));
    const std::string note = GoExample::note();
    const std::size_t signatureAt = note.find("x08go");
    ASSERT_NE(signatureAt, std::string::npos);
    const auto changed = [&note](std::size_t at, char to) {
        std::string copy = note;
        copy[at] = to;
        return copy;
    };
    const struct {
        const char* name;
        std::string note;
    } cases[] = {
        {"a letter of the text", changed(note.find("cryptography"), 'C')},
        {"the text's first newline", changed(note.find('\n'), ' ')},
        {"a byte of the signature", changed(signatureAt + 10, 'A')},
        {"the key ID in the signature", changed(signatureAt, 'y')},
        {"the signer's name", changed(note.find("PeterNeumann"), 'p')},
        {"the blank line", changed(std::string(GoExample::kText).size(), 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.note, note);
        std::string text;
        EXPECT_FALSE(quv::tlog::verifyNote(c.note, key, text, error));
        Note opened;
        EXPECT_FALSE(quv::tlog::openNote(c.note, known, opened, error));
    }
}

}  // namespace
