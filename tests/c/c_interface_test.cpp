// The C interface through a C99 host: every function, the capacity rules, null
// handles and pointers, and mode 1 with results checked by OpenSSL.
#include "c_host_expect.h"

#include <thread>

namespace {

using namespace quv_c_test;
using quv_test::KeyKind;
using quv_test::testKey;

TEST(CInterface, ArgumentsSlotsNamesAndVersion) { EXPECT_EQ(c_host_check_arguments(), 0); }

TEST(CInterface, ConfigurationSettersAndGetters) {
    quv_test::TempDir dir;
    EXPECT_EQ(c_host_check_config(testKey(KeyKind::Rsa2048).privatePath.c_str(),
                                  testKey(KeyKind::Rsa2048Encrypted).privatePath.c_str(),
                                  quv_test::kTestPassphrase.c_str(),
                                  testKey(KeyKind::Rsa2048).publicPath.c_str(),
                                  dir.file("missing.pem").c_str()),
              0);
}

Config localConfig(KeyKind kind, const std::string& passphrase) {
    Config config(quv_config_create());
    EXPECT_EQ(quv_config_set_local_key(config.get(), testKey(kind).privatePath.c_str(),
                                       passphrase.data(), passphrase.size()),
              QUV_SIGN_OK);
    return config;
}

TEST(CInterface, LocalKeyMode) {
    testing::internal::CaptureStdout();
    const Config plain = localConfig(KeyKind::Rsa2048, "NOTSET");
    const c_host_outputs out = runMode(plain.get());
    const Config encrypted = localConfig(KeyKind::Rsa2048Encrypted, quv_test::kTestPassphrase);
    const c_host_outputs fromEncrypted = runMode(encrypted.get());
    // Nothing printed: no field is added twice.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    expectOutputs(out, testKey(KeyKind::Rsa2048).publicPem, testKey(KeyKind::Rsa2048).publicDer);
    expectOutputs(fromEncrypted, testKey(KeyKind::Rsa2048Encrypted).publicPem,
                  testKey(KeyKind::Rsa2048Encrypted).publicDer);
}

TEST(CInterface, KeyOfAnotherSizeIsReportedBySize) {
    // A 3072-bit key: its DER does not fit a buffer sized for RSA-2048, and
    // the interface says so instead of writing past it.
    const Config config = localConfig(KeyKind::Rsa3072, "NOTSET");
    std::vector<std::uint8_t> key(QUV_PUBLIC_KEY_SIZE + 8, 0xA5);
    std::size_t size = 0;
    EXPECT_EQ(quv_fetch_public_key(config.get(), key.data(), QUV_PUBLIC_KEY_SIZE, &size),
              QUV_C_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, testKey(KeyKind::Rsa3072).publicDer.size());
    EXPECT_EQ(key, std::vector<std::uint8_t>(QUV_PUBLIC_KEY_SIZE + 8, 0xA5));
}

TEST(CInterface, ConcurrentCallsOnTheirOwnConfigurations) {
    constexpr int kThreads = 4, kRounds = 8;
    std::vector<int> bad(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &bad] {
            quv_config* config = quv_config_create();
            const std::string& path = testKey(KeyKind::Rsa2048).privatePath;
            if (quv_config_set_local_key(config, path.c_str(), "NOTSET", 6) != QUV_SIGN_OK) ++bad[t];
            for (int i = 0; i < kRounds; ++i) {
                std::uint8_t signature[QUV_SIGNATURE_SIZE];
                std::size_t size = 0;
                const std::vector<std::uint8_t> data(1 + t * 100 + i, static_cast<std::uint8_t>(t));
                if (quv_sign(config, data.data(), static_cast<std::uint32_t>(data.size()), signature,
                             sizeof signature, &size) != QUV_SIGN_OK ||
                    !quv_test::verifiesWith(testKey(KeyKind::Rsa2048).publicPem, data,
                                            std::vector<std::uint8_t>(signature, signature + size))) {
                    ++bad[t];
                }
            }
            quv_config_free(config);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(bad, std::vector<int>(kThreads, 0));
}

}  // namespace
