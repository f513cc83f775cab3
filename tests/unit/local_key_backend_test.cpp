// The mode-1 back-end tells the header handler which key it verified each
// signature with; the handler leaves out its own check only when that is the
// very key it fetched, so what is told must be the key the file held when the
// signature was made.
#include "backends/backend.h"
#include "backends/key_cache.h"
#include "config/quv_signing_config.h"
#include "test_keys.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using quv_test::KeyKind;
using quv_test::testKey;
using Bytes = std::vector<std::uint8_t>;

TEST(LocalKeyBackend, TellsTheKeyTheFileHeldWhenItSigned) {
    quv_test::TempDir dir;
    const std::string path = dir.file("key.pem");
    quv_test::writeFile(path, quv_test::readFile(testKey(KeyKind::Rsa2048).privatePath));
    quv::QUVSigningConfig config;
    String file = path;
    String pass = "NOTSET";
    const LocalKeyParams params{&file, &pass};
    ASSERT_EQ(config.setLocalKeyParams(&params), SIGN_OK);
    const quv::Backend* backend = quv::backendFor(SIGNING_MODE_LOCAL_KEY);
    ASSERT_NE(backend, nullptr);
    ASSERT_NE(backend->signTellingKey, nullptr);

    Bytes fetched;
    ASSERT_EQ(backend->publicKey(config, fetched), SIGN_OK);
    EXPECT_EQ(fetched, testKey(KeyKind::Rsa2048).publicDer);

    const Bytes data(1000, 0x5A);
    const std::uint32_t length = static_cast<std::uint32_t>(data.size());
    // The key file changes between the fetch and the signature (Rsa2048E3
    // is another 2048-bit key), and back.
    for (const KeyKind kind : {KeyKind::Rsa2048, KeyKind::Rsa2048E3, KeyKind::Rsa2048}) {
        SCOPED_TRACE(static_cast<int>(kind));
        quv_test::writeFile(path, quv_test::readFile(testKey(kind).privatePath));
        Bytes signature;
        Bytes told;
        ASSERT_EQ(backend->signTellingKey(config, data.data(), length, signature, told), SIGN_OK);
        EXPECT_EQ(told, testKey(kind).publicDer);
        EXPECT_EQ(told == fetched, kind == KeyKind::Rsa2048);
        EXPECT_TRUE(quv_test::verifiesWith(testKey(kind).publicPem, data, signature));
    }

    // A failed signature tells nothing and leaves both outputs as they were.
    quv_test::writeFile(path, std::string("not a key\n"));
    Bytes signature{1, 2, 3};
    Bytes told{4, 5};
    EXPECT_EQ(backend->signTellingKey(config, data.data(), length, signature, told),
              SIGN_ERR_SIGNING);
    EXPECT_EQ(signature, (Bytes{1, 2, 3}));
    EXPECT_EQ(told, (Bytes{4, 5}));
}

// The public half of a kept key, as fetchPublicKey hands it out: the bytes of
// i2d_PublicKey (PKCS#1 RSAPublicKey for RSA keys) for every kind of key.
TEST(LocalKeyUse, PublicHalfIsTheKeysOwnEncoding) {
    for (const KeyKind kind : {KeyKind::Rsa2048, KeyKind::Rsa2048E3, KeyKind::Rsa3072,
                               KeyKind::Rsa2040, KeyKind::Rsa2048BigE, KeyKind::Ec}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const auto local = quv::loadLocalKey(testKey(kind).privatePath, "r", "NOTSET");
        ASSERT_NE(local, nullptr);
        EXPECT_EQ(local->publicDer(), testKey(kind).publicDer);
        EXPECT_FALSE(local->publicDer().empty());
    }
}

// Calls that overlap each get a key object of their own (a copy of the same
// key) while there are at most kCopiesPerKey copies; beyond that they share
// the key itself. A copy given back is lent again rather than made anew.
TEST(LocalKeyUse, OverlappingCallsGetCopiesOfTheSameKey) {
    const auto local = quv::loadLocalKey(testKey(KeyKind::Rsa2048).privatePath, "r", "NOTSET");
    ASSERT_NE(local, nullptr);
    EVP_PKEY* const key = local->key.get();
    {
        const quv::LocalKey::Use alone = local->use();
        EXPECT_EQ(alone.get(), key);
    }
    struct Held {
        explicit Held(const quv::LocalKey& k) : use(k.use()) {}
        const quv::LocalKey::Use use;
        EVP_PKEY* get() const { return use.get(); }
    };
    std::vector<std::unique_ptr<Held>> held;
    std::set<EVP_PKEY*> lent;
    for (std::size_t i = 0; i < quv::kCopiesPerKey + 3; ++i) {
        held.push_back(std::make_unique<Held>(*local));
        lent.insert(held.back()->get());
        EXPECT_EQ(EVP_PKEY_eq(held.back()->get(), key), 1);
    }
    // The key, kCopiesPerKey copies, and then the key again.
    EXPECT_EQ(lent.size(), quv::kCopiesPerKey + 1);
    EXPECT_EQ(held.front()->get(), key);
    EXPECT_EQ(held.back()->get(), key);
    EVP_PKEY* const copy = held[1]->get();
    EXPECT_NE(copy, key);
    held.clear();
    // Given back: the key first, then the copies kept.
    const quv::LocalKey::Use first = local->use();
    const quv::LocalKey::Use second = local->use();
    EXPECT_EQ(first.get(), key);
    EXPECT_EQ(lent.count(second.get()), 1u);
    EXPECT_NE(second.get(), key);
}

}  // namespace
