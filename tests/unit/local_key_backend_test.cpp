// The mode-1 back-end tells the header handler which key it verified each
// signature with; the handler leaves out its own check only when that is the
// very key it fetched, so what is told must be the key the file held when the
// signature was made.
#include "backends/backend.h"
#include "config/quv_signing_config.h"
#include "test_keys.h"

#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
