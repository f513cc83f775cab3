// Witness cosignatures: a line made for a checkpoint at a time verifies
// against the witness's verifier key and gives that time back; it is refused
// for another key, another checkpoint, a changed time or a damaged line; the
// bytes signed and the key ID are the published ones, checked here with
// OpenSSL directly; and the time of the published example line reads back.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "quv/base64.h"
#include "quv/ossl.h"
#include "quv/tlog/checkpoint.h"
#include "quv/tlog/cosignature.h"
#include "quv/tlog/merkle.h"
#include "quv/tlog/note.h"
#include "tlog_test_support.h"

namespace {

using quv::tlog::Cosigner;
using quv::tlog::VerifierKey;

constexpr std::uint64_t kTime = 1767225600;  // 2026-01-01T00:00:00Z
const std::string kWitnessName = "witness.example/w1";

// A failure is only recorded here and the null pointer is returned, so the tests assert the result
// before they use it.
std::unique_ptr<Cosigner> newCosigner(const std::string& name = kWitnessName) {
    std::string error;
    auto cosigner = Cosigner::fromPem(tlog_test::newEd25519Pem(), name, error);
    EXPECT_TRUE(cosigner) << error;
    return cosigner;
}

// Two calls with the same size give the same text, and another size gives another checkpoint of
// the same log.
std::string checkpointTextOfSize(std::uint64_t size) {
    quv::tlog::MemoryTree tree;
    for (std::uint64_t i = 0; i < size; ++i) tree.append(quv::tlog::leafHash(tlog_test::lineNumber(i)));
    quv::tlog::Checkpoint checkpoint;
    checkpoint.origin = tlog_test::kOrigin;
    checkpoint.size = size;
    EXPECT_TRUE(quv::tlog::rootHash(tree, size, checkpoint.root));
    return quv::tlog::checkpointText(checkpoint);
}

// The 76 bytes after the name: key ID, time, signature.
std::vector<std::uint8_t> lineBytes(const std::string& line, const std::string& name) {
    const std::size_t start = 4 + name.size() + 1;  // "— " is 4 bytes, then NAME and a space
    std::vector<std::uint8_t> bytes;
    // The 1 taken off is the final newline, which is not part of the base64.
    EXPECT_TRUE(quv::base64::decode(line.substr(start, line.size() - start - 1), bytes));
    return bytes;
}

// The reverse of lineBytes: a test can decode a line, change one byte and get a well-formed line
// again, so that a refusal comes from the content and not from the base64.
std::string lineOfBytes(const std::vector<std::uint8_t>& bytes, const std::string& name) {
    return "\xE2\x80\x94 " + name + " " + quv::base64::encode(bytes) + "\n";
}

TEST(Cosignature, MadeAndVerifiedGivesItsTimeBack) {
    const auto cosigner = newCosigner();
    ASSERT_TRUE(cosigner);
    const std::string text = checkpointTextOfSize(5);
    std::string line, error;
    ASSERT_TRUE(cosigner->cosign(text, kTime, line, error)) << error;
    std::uint64_t time = 0;
    ASSERT_TRUE(quv::tlog::verifyCosignature(line, text, cosigner->verifierKey(), time, error))
        << error;
    EXPECT_EQ(time, kTime);
    // Set back to 0 so that the next check proves cosignatureTime wrote the value, not the call
    // before it.
    time = 0;
    // Needs neither key nor checkpoint, so the time it reads is unverified; verifyCosignature is
    // what ties it to a signature.
    ASSERT_TRUE(quv::tlog::cosignatureTime(line, time, error)) << error;
    EXPECT_EQ(time, kTime);

    // The verifier key's text round-trips and verifies the same line.
    VerifierKey parsed;
    ASSERT_TRUE(quv::tlog::parseWitnessKey(quv::tlog::formatWitnessKey(cosigner->verifierKey()),
                                           parsed, error))
        << error;
    EXPECT_TRUE(quv::tlog::verifyCosignature(line, text, parsed, time, error)) << error;
}

TEST(Cosignature, SignsThePublishedBytesUnderThePublishedKeyId) {
    const std::string pem = tlog_test::newEd25519Pem();
    std::string error;
    const auto cosigner = Cosigner::fromPem(pem, kWitnessName, error);
    ASSERT_TRUE(cosigner) << error;
    const VerifierKey& key = cosigner->verifierKey();

    // SHA-256(name || 0x0A || 0x04 || public key)[:4]
    std::string idInput = kWitnessName + "\n" + std::string(1, '\x04');
    // The public key goes in as raw bytes, not as base64 or hex.
    idInput.append(reinterpret_cast<const char*>(key.publicKey.data()), key.publicKey.size());
    const quv::tlog::Hash digest = quv::tlog::sha256(idInput.data(), idInput.size());
    EXPECT_EQ(key.id, (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                          (std::uint32_t{digest[2]} << 8) | digest[3]);
    // The same name and key give another ID as an ordinary note key, so the two kinds of signature
    // cannot be taken for each other by ID.
    EXPECT_NE(key.id, quv::tlog::ed25519KeyId(kWitnessName, key.publicKey));

    const std::string text = checkpointTextOfSize(3);
    std::string line;
    ASSERT_TRUE(cosigner->cosign(text, kTime, line, error)) << error;
    const std::vector<std::uint8_t> bytes = lineBytes(line, kWitnessName);
    ASSERT_EQ(bytes.size(), 76u);
    // Bytes 0 to 3 are the key ID, 4 to 11 the time and 12 to 75 the signature.
    const std::vector<std::uint8_t> time(bytes.begin() + 4, bytes.begin() + 12);
    // The time is a 64-bit number with its high byte first: 1767225600 is 0x6955b900, padded in
    // front with four zero bytes.
    EXPECT_EQ(time, (std::vector<std::uint8_t>{0, 0, 0, 0, 0x69, 0x55, 0xb9, 0x00}));

    // The signature covers two header lines and then the whole checkpoint text. The time is in
    // decimal here, though the line carries it in binary.
    const std::string message = "cosignature/v1\ntime 1767225600\n" + text;
    EXPECT_EQ(quv::tlog::cosignedMessage(text, kTime), message);
    quv::ossl::PKey publicKey(EVP_PKEY_new_raw_public_key_ex(
        nullptr, "ED25519", nullptr, key.publicKey.data(), key.publicKey.size()));
    quv::ossl::MdCtx ctx(EVP_MD_CTX_new());
    ASSERT_TRUE(publicKey && ctx);
    // The digest name stays null because Ed25519 does its own hashing and OpenSSL accepts no
    // separate digest for it.
    ASSERT_EQ(EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr,
                                      publicKey.get(), nullptr),
              1);
    // Ed25519 is verified in one call over the whole message. The result is compared with 1
    // because failure may be 0 or a negative value, and a negative one would count as true.
    EXPECT_EQ(EVP_DigestVerify(ctx.get(), bytes.data() + 12, 64,
                               reinterpret_cast<const unsigned char*>(message.data()),
                               message.size()),
              1);
}

TEST(Cosignature, RefusedUnlessKeyCheckpointAndTimeAreTheSigned) {
    const auto cosigner = newCosigner();
    const auto other = newCosigner();
    const auto otherName = newCosigner("witness.example/w2");
    ASSERT_TRUE(cosigner && other && otherName);
    const std::string text = checkpointTextOfSize(5);
    std::string line, error;
    ASSERT_TRUE(cosigner->cosign(text, kTime, line, error)) << error;

    std::vector<std::uint8_t> laterTime = lineBytes(line, kWitnessName);
    // Byte 11 is the lowest byte of the time, so this moves it by one second, from 1767225600 to
    // 1767225601, under the old signature.
    laterTime[11] ^= 1;
    std::vector<std::uint8_t> flippedSignature = lineBytes(line, kWitnessName);
    // Byte 40 lies within the signature, which starts at byte 12; key ID and time stay as they
    // were.
    flippedSignature[40] ^= 0x80;
    VerifierKey noteTypeId = cosigner->verifierKey();
    // The right name and public key under the ID of a note key: the ID has to match too, even
    // where the signature itself would verify.
    noteTypeId.id = quv::tlog::ed25519KeyId(noteTypeId.name, noteTypeId.publicKey);

    struct Case {
        const char* name;
        std::string line;
        std::string text;
        VerifierKey key;
    };
    // Each case starts from the one good line. The added extension line shows that the signature
    // covers all of the text and not just its first three lines. The short signature is cut to 68
    // bytes, the length a plain note signature has with its key ID, where a cosignature needs 76.
    const Case cases[] = {
        {"another key of the same name", line, text, other->verifierKey()},
        {"another witness name", line, text, otherName->verifierKey()},
        {"the key under the note key ID", line, text, noteTypeId},
        {"another checkpoint", line, checkpointTextOfSize(6), cosigner->verifierKey()},
        {"an extension line added", line, text + "extension\n", cosigner->verifierKey()},
        {"a changed time", lineOfBytes(laterTime, kWitnessName), text, cosigner->verifierKey()},
        {"a changed signature", lineOfBytes(flippedSignature, kWitnessName), text,
         cosigner->verifierKey()},
        {"a short signature",
         lineOfBytes(std::vector<std::uint8_t>(laterTime.begin(), laterTime.begin() + 68),
                     kWitnessName),
         text, cosigner->verifierKey()},
        {"no dash", line.substr(4), text, cosigner->verifierKey()},
        {"not base64", "\xE2\x80\x94 " + kWitnessName + " !!!!\n", text, cosigner->verifierKey()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t time = 0;
        std::string why;
        EXPECT_FALSE(quv::tlog::verifyCosignature(c.line, c.text, c.key, time, why));
        EXPECT_FALSE(why.empty());
        // A refused line must not hand out its time, so time keeps the 0 it was given.
        EXPECT_EQ(time, 0u);
    }
}

TEST(Cosignature, RidesOnTheCheckpointBesideTheLogsSignature) {
    const auto log = tlog_test::newSigner(tlog_test::kOrigin);
    const auto cosigner = newCosigner();
    ASSERT_TRUE(log && cosigner);
    const std::string text = checkpointTextOfSize(4);
    std::string note, line, error;
    ASSERT_TRUE(log->sign(text, note, error)) << error;
    ASSERT_TRUE(cosigner->cosign(text, kTime, line, error)) << error;

    quv::tlog::Verifiers verifiers;
    // Only the log's key is known to openNote, so the witness's line has to come back under
    // unknown instead of making the note fail.
    verifiers.add(log->verifierKey());
    quv::tlog::Note opened;
    // A cosignature is a signature line like the log's own, so appending it to the finished note
    // is enough.
    ASSERT_TRUE(quv::tlog::openNote(note + line, verifiers, opened, error)) << error;
    ASSERT_EQ(opened.unknown.size(), 1u);
    EXPECT_EQ(opened.unknown[0].name, kWitnessName);
    EXPECT_EQ(opened.unknown[0].id, cosigner->verifierKey().id);
    std::uint64_t time = 0;
    // Checked against the text that openNote returned, which must therefore be byte for byte what
    // the witness signed.
    EXPECT_TRUE(quv::tlog::verifyCosignature(line, opened.text, cosigner->verifierKey(), time,
                                             error))
        << error;
}

TEST(Cosignature, CosignerRefusesWhatCannotBeSigned) {
    const auto cosigner = newCosigner();
    ASSERT_TRUE(cosigner);
    struct Case {
        const char* name;
        std::string text;
        std::uint64_t time;
    };
    // 2^63 is the first time refused, as one more than the largest signed 64-bit value. The text
    // without a final newline is refused because the signed message is made of whole lines.
    const Case cases[] = {
        {"a time beyond 2^63 - 1", checkpointTextOfSize(1), std::uint64_t{1} << 63},
        {"a text without its final newline", "origin\n1", kTime},
        {"an empty text", "", kTime},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string line, error;
        EXPECT_FALSE(cosigner->cosign(c.text, c.time, line, error));
        // On refusal nothing may be left in line that a caller could append to a note.
        EXPECT_TRUE(line.empty());
    }
    std::string error;
    // A space ends the name in a signature line, so a name containing one could not be read back.
    EXPECT_FALSE(Cosigner::fromPem(tlog_test::newEd25519Pem(), "bad name", error));
    EXPECT_FALSE(Cosigner::fromPem("not a key", kWitnessName, error));
}

TEST(Cosignature, WitnessKeyTextIsStrict) {
    const auto cosigner = newCosigner();
    ASSERT_TRUE(cosigner);
    const std::string good = quv::tlog::formatWitnessKey(cosigner->verifierKey());
    VerifierKey noteKey = cosigner->verifierKey();
    noteKey.id = quv::tlog::ed25519KeyId(noteKey.name, noteKey.publicKey);
    // The same key written with its note ID and type: well formed as a verifier key, but not a
    // witness key.
    const std::string noteVkey = quv::tlog::formatVerifierKey(noteKey);  // type 0x01
    std::string wrongId = good;
    // The character after the name and the plus sign is the first hex digit of the key ID.
    // Choosing 1 where 0 already stands guarantees a different ID that is still valid hex.
    wrongId[kWitnessName.size() + 1] = wrongId[kWitnessName.size() + 1] == '0' ? '1' : '0';
    // The case without a key keeps the name, the plus sign and the 8 hex digits of the ID and
    // drops the rest. The trailing space shows that the text is not trimmed before parsing.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"a note key (type 0x01)", noteVkey},
        {"a key ID that is not the key's", wrongId},
        {"no key", kWitnessName + "+" + good.substr(kWitnessName.size() + 1, 8)},
        {"trailing space", good + " "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VerifierKey key;
        std::string error;
        EXPECT_FALSE(quv::tlog::parseWitnessKey(c.text, key, error));
        EXPECT_FALSE(error.empty());
    }
}

// The cosignature line of the example checkpoint in c2sp.org/tlog-cosignature
// (C2SP/C2SP, tlog-cosignature.md): its witness key is not published, so only
// the key ID and the time are known answers; the time is the one of that
// document's example of the signed message ("time 1679315147").
TEST(Cosignature, ReadsTheTimeOfThePublishedExample) {
    const std::string line =
        "\xE2\x80\x94 witness.example.com/w1 jWbPPwAAAABkGFDLEZMHwSRaJNiIDoe9DYn/zXcrtPHeolMI5OWXEh"
        "ZCB9dlrDJsX3b2oyin1nPZqhf5nNo0xUe+mbIUBkBIfZ+qnA==\n";
    std::uint64_t time = 0;
    std::string error;
    ASSERT_TRUE(quv::tlog::cosignatureTime(line, time, error)) << error;
    EXPECT_EQ(time, 1679315147u);
    // The key ID comes first in the decoded bytes, so index 0 is its highest byte.
    EXPECT_EQ(lineBytes(line, "witness.example.com/w1")[0], 0x8d);
    // The time just read goes back into the message, so this checks the header's decimal form
    // against the published text as well.
    EXPECT_EQ(quv::tlog::cosignedMessage("example.com/behind-the-sofa\n20852163\n"
                                         "CsUYapGGPo4dkMgIAUqom/Xajj7h2fB2MPA3j2jxq2I=\n",
                                         time),
              "cosignature/v1\ntime 1679315147\nexample.com/behind-the-sofa\n20852163\n"
              "CsUYapGGPo4dkMgIAUqom/Xajj7h2fB2MPA3j2jxq2I=\n");
}

}  // namespace
