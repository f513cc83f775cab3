// Mode 1: signing and key retrieval with a PEM key file, checked against
// OpenSSL and the openssl command-line tool.
#include "header_fixture.h"
#include "mode_contract.h"
#include "quv_mobile_signing.h"
#include "quv_signing_ptr.h"
#include "test_keys.h"
#include "threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace quv_test;
using quv::BlobPtr;
using quv::ConfigPtr;
using Bytes = std::vector<std::uint8_t>;

struct Signed {
    ResultCode rc;
    Bytes signature;  // the caller's 256-byte buffer as the call left it
    std::uint32_t length;
};

// Signs into a 256-byte buffer followed by a guard area that must stay intact.
Signed sign(ISigningConfig* config, const Bytes& data) {
    Bytes buffer(256 + 64, 0xCC);
    std::uint32_t length = 0xDEADBEEF;
    const ResultCode rc = getSignatureDataToSign(config, data.data(),
                                                 static_cast<std::uint32_t>(data.size()),
                                                 buffer.data(), &length);
    EXPECT_EQ(Bytes(buffer.begin() + 256, buffer.end()), Bytes(64, 0xCC)) << "written past 256 bytes";
    buffer.resize(256);
    return {rc, buffer, length};
}

// The contract of every mode, with a plain RSA-2048 key file; data as long
// as a host likes.
INSTANTIATE_TEST_SUITE_P(LocalKey, ModeContract,
                         testing::Values(ModeUnderTest{
                             "LocalKey", [] { return localKeyConfig(testKey(KeyKind::Rsa2048).privatePath); },
                             [] { return testKey(KeyKind::Rsa2048).publicPem; },
                             [] { return testKey(KeyKind::Rsa2048).publicDer; }, 65536}));

TEST(LocalKey, PassPhraseRule) {
    struct Case {
        const char* name;
        KeyKind kind;
        std::string passphrase;
        ResultCode sign, fetch;
    };
    const std::string& good = kTestPassphrase;
    const Case cases[] = {
        {"plain key, NOTSET", KeyKind::Rsa2048, "NOTSET", SIGN_OK, SIGN_OK},
        {"plain key, a pass phrase is not needed", KeyKind::Rsa2048, "notset", SIGN_OK, SIGN_OK},
        {"encrypted key, right pass phrase", KeyKind::Rsa2048Encrypted, good, SIGN_OK, SIGN_OK},
        {"encrypted key, wrong pass phrase", KeyKind::Rsa2048Encrypted, good + "x", SIGN_ERR_SIGNING, SIGN_ERR_PUBLIC_KEY},
        {"encrypted key, NOTSET fails at once instead of prompting", KeyKind::Rsa2048Encrypted, "NOTSET", SIGN_ERR_SIGNING, SIGN_ERR_PUBLIC_KEY},
        {"encrypted key, NOTSET plus one character is a pass phrase", KeyKind::Rsa2048Encrypted, "NOTSETX", SIGN_ERR_SIGNING, SIGN_ERR_PUBLIC_KEY},
        // Cut at the NUL it would be the right one: a pass phrase holding a NUL
        // is refused instead.
        {"encrypted key, right pass phrase plus a NUL and more", KeyKind::Rsa2048Encrypted, good + std::string(1, '\0') + "x", SIGN_ERR_SIGNING, SIGN_ERR_PUBLIC_KEY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigPtr config = localKeyConfig(testKey(c.kind).privatePath, c.passphrase);
        const Bytes data = samplePayload(77);
        const Signed s = sign(config.get(), data);
        EXPECT_EQ(s.rc, c.sign);
        if (c.sign == SIGN_OK) {
            EXPECT_TRUE(verifiesWith(testKey(c.kind).publicPem, data, s.signature));
        } else {
            EXPECT_EQ(s.signature, Bytes(256, 0xCC));
            EXPECT_EQ(s.length, 0xDEADBEEFu);
        }
        Bytes key(4096, 0);
        std::uint32_t length = 0;
        EXPECT_EQ(fetchPublicKey(config.get(), key.data(), &length), c.fetch);
    }
}

TEST(LocalKey, FetchPublicKeyReturnsTheKeysOwnEncoding) {
    struct Case {
        KeyKind kind;
        std::size_t expectedLength;  // 0: whatever the key's encoding is
    };
    const Case cases[] = {{KeyKind::Rsa2048, 270}, {KeyKind::Rsa2048E3, 268}, {KeyKind::Rsa3072, 398}, {KeyKind::Ec, 65}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        const TestKey& key = testKey(c.kind);
        ConfigPtr config = localKeyConfig(key.privatePath);
        Bytes out(4096, 0xCC);
        std::uint32_t length = 0;
        ASSERT_EQ(fetchPublicKey(config.get(), out.data(), &length), SIGN_OK);
        EXPECT_EQ(length, c.expectedLength);
        out.resize(length);
        EXPECT_EQ(out, key.publicDer);
    }
}

TEST(LocalKey, KeysThatCannotSignForTheCallerAreRefused) {
    struct Case {
        const char* name;
        KeyKind kind;
    };
    // A 3072-bit key's signature would not fit the caller's 256 bytes; an EC
    // key is not an RSA key.
    for (const Case& c : {Case{"3072-bit", KeyKind::Rsa3072}, Case{"EC", KeyKind::Ec}}) {
        SCOPED_TRACE(c.name);
        ConfigPtr config = localKeyConfig(testKey(c.kind).privatePath);
        const Signed s = sign(config.get(), samplePayload(10));
        EXPECT_EQ(s.rc, SIGN_ERR_SIGNING);
        EXPECT_EQ(s.signature, Bytes(256, 0xCC));
    }
}

TEST(LocalKey, KeyFileThatGoesAwayOrIsNotAKey) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string content;  // written before the configuration is set
        enum { Keep, Remove, ReplaceByDirectory } afterSet;
    };
    const std::string key = [] {
        const Bytes pem = readFile(testKey(KeyKind::Rsa2048).privatePath);
        return std::string(pem.begin(), pem.end());
    }();
    const Case cases[] = {
        {"deleted after set", key, Case::Remove},
        {"replaced by a directory after set", key, Case::ReplaceByDirectory},
        {"empty", "", Case::Keep},
        {"not PEM", "this is not a key\n", Case::Keep},
        {"truncated PEM", key.substr(0, key.size() / 2), Case::Keep},
        {"public key only", testKey(KeyKind::Rsa2048).publicPem, Case::Keep},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("key.pem");
        writeFile(path, c.content);
        ConfigPtr config = localKeyConfig(path);
        if (c.afterSet != Case::Keep) std::remove(path.c_str());
        if (c.afterSet == Case::ReplaceByDirectory) std::filesystem::create_directory(path);
        testing::internal::CaptureStdout();
        EXPECT_EQ(sign(config.get(), samplePayload(5)).rc, SIGN_ERR_SIGNING);
        Bytes out(4096);
        std::uint32_t length = 0;
        EXPECT_EQ(fetchPublicKey(config.get(), out.data(), &length), SIGN_ERR_PUBLIC_KEY);
        BlobPtr blob(createQUVSigningBlob());
        fillStore(*blob, samplePrefix(), samplePayload(8));
        EXPECT_EQ(createSigningHeader(blob.get(), config.get()), SIGN_ERR_PUBLIC_KEY);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        std::filesystem::remove_all(path);
    }
}

TEST(LocalKey, ANewKeyFileTakesEffectAtTheNextCall) {
    TempDir dir;
    const std::string path = dir.file("rotating.pem");
    writeFile(path, readFile(testKey(KeyKind::Rsa2048).privatePath));
    ConfigPtr config = localKeyConfig(path);
    const Bytes data = samplePayload(20);
    EXPECT_TRUE(verifiesWith(testKey(KeyKind::Rsa2048).publicPem, data, sign(config.get(), data).signature));
    writeFile(path, readFile(testKey(KeyKind::Rsa2048E3).privatePath));
    EXPECT_TRUE(verifiesWith(testKey(KeyKind::Rsa2048E3).publicPem, data, sign(config.get(), data).signature));
}

// A parsed key is used again only for the same bytes and pass phrase: a file
// rewritten with other bytes of the same size and the same time stamp takes
// effect at the next call, and so does going back to the first content.
TEST(LocalKey, AKeyFileRewrittenWithTheSameSizeAndTimeTakesEffect) {
    const TestKey& first = testKey(KeyKind::Rsa2048);
    const TestKey& second = testKey(KeyKind::Rsa2048E3);
    Bytes firstPem = readFile(first.privatePath);
    Bytes secondPem = readFile(second.privatePath);
    // Line breaks after the PEM block make both files the same size.
    const std::size_t size = std::max(firstPem.size(), secondPem.size());
    firstPem.resize(size, '\n');
    secondPem.resize(size, '\n');
    ASSERT_NE(firstPem, secondPem);

    TempDir dir;
    const std::string path = dir.file("rewritten.pem");
    writeFile(path, firstPem);
    const auto stamp = std::filesystem::last_write_time(path);
    ConfigPtr config = localKeyConfig(path);
    const Bytes data = samplePayload(300);
    const struct {
        const char* name;
        const Bytes& pem;
        const TestKey& key;
    } steps[] = {{"first", firstPem, first}, {"second", secondPem, second}, {"first again", firstPem, first}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        writeFile(path, step.pem);
        std::filesystem::last_write_time(path, stamp);
        ASSERT_EQ(std::filesystem::file_size(path), size);
        const Signed s = sign(config.get(), data);
        ASSERT_EQ(s.rc, SIGN_OK);
        EXPECT_TRUE(verifiesWith(step.key.publicPem, data, s.signature));
        Bytes der(512);
        std::uint32_t length = 0;
        ASSERT_EQ(fetchPublicKey(config.get(), der.data(), &length), SIGN_OK);
        der.resize(length);
        EXPECT_EQ(der, step.key.publicDer);
        BlobPtr blob(createQUVSigningBlob());
        fillStore(*blob, samplePrefix(), data);
        ASSERT_EQ(createSigningHeader(blob.get(), config.get()), SIGN_OK);
        EXPECT_TRUE(verifiesWith(step.key.publicPem, signedPart(layOutImage(*blob)), fieldBytes(*blob, 18)));
    }
}

// The same encrypted file opens only with its pass phrase, also right after a
// call that opened it.
TEST(LocalKey, AKeyOpenedOnceNeedsItsPassPhraseAgain) {
    const TestKey& key = testKey(KeyKind::Rsa2048Encrypted);
    ConfigPtr right = localKeyConfig(key.privatePath, kTestPassphrase);
    ConfigPtr wrong = localKeyConfig(key.privatePath, kTestPassphrase + "x");
    ConfigPtr none = localKeyConfig(key.privatePath);
    const Bytes data = samplePayload(64);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(sign(right.get(), data).rc, SIGN_OK);
        EXPECT_EQ(sign(wrong.get(), data).rc, SIGN_ERR_SIGNING);
        EXPECT_EQ(sign(none.get(), data).rc, SIGN_ERR_SIGNING);
        Bytes der(512);
        std::uint32_t length = 0;
        EXPECT_EQ(fetchPublicKey(wrong.get(), der.data(), &length), SIGN_ERR_PUBLIC_KEY);
        EXPECT_EQ(fetchPublicKey(none.get(), der.data(), &length), SIGN_ERR_PUBLIC_KEY);
    }
}

// More keys than the library keeps parsed, used from eight threads at once,
// while one key file is replaced again and again: every call signs with the
// key its file holds at that moment.
TEST(LocalKey, ConcurrentCallsWithMoreKeysThanAreKept) {
    const KeyKind kinds[] = {KeyKind::Rsa2048, KeyKind::Rsa2048E3, KeyKind::Rsa2040,
                             KeyKind::Rsa2048BigE, KeyKind::Rsa2048Encrypted};
    std::vector<ConfigPtr> configs;
    for (const KeyKind kind : kinds) {
        configs.push_back(localKeyConfig(testKey(kind).privatePath,
                                      kind == KeyKind::Rsa2048Encrypted ? kTestPassphrase : "NOTSET"));
    }
    TempDir dir;
    const std::string rotating = dir.file("rotating.pem");
    const std::string next = dir.file("next.pem");
    writeFile(rotating, readFile(testKey(KeyKind::Rsa2048).privatePath));
    ConfigPtr rotatingConfig = localKeyConfig(rotating);

    constexpr int kCalls = 5;
    const std::vector<int> failures = failuresInThreads(
        8, kCalls,
        [&](int t, int i) {
            int failed = 0;
            const std::size_t which = static_cast<std::size_t>(t + i) % configs.size();
            const TestKey& key = testKey(kinds[which]);
            const Bytes data = samplePayload(static_cast<std::size_t>(50 + t * kCalls + i));
            Bytes sig(256);
            std::uint32_t length = 0;
            if (getSignatureDataToSign(configs[which].get(), data.data(),
                                       static_cast<std::uint32_t>(data.size()), sig.data(),
                                       &length) != SIGN_OK ||
                !verifiesWith(key.publicPem, Bytes(data), Bytes(sig.begin(), sig.begin() + length))) {
                ++failed;
            }
            Bytes der(512);
            if (fetchPublicKey(configs[which].get(), der.data(), &length) != SIGN_OK ||
                Bytes(der.begin(), der.begin() + length) != key.publicDer) {
                ++failed;
            }
            // The rotating file holds one of two keys; the signature is
            // made with one of them.
            if (getSignatureDataToSign(rotatingConfig.get(), data.data(),
                                       static_cast<std::uint32_t>(data.size()), sig.data(),
                                       &length) != SIGN_OK ||
                (!verifiesWith(testKey(KeyKind::Rsa2048).publicPem, data, sig) &&
                 !verifiesWith(testKey(KeyKind::Rsa2048E3).publicPem, data, sig))) {
                ++failed;
            }
            return failed;
        },
        [&] {
            // Each replacement is a rename, so that no call reads half a file.
            for (int i = 0; i < 20; ++i) {
                writeFile(next, readFile(testKey(i % 2 == 0 ? KeyKind::Rsa2048E3 : KeyKind::Rsa2048).privatePath));
                std::filesystem::rename(next, rotating);
            }
        });
    EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace

