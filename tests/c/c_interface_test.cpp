// The C interface through a C99 host: every function, the capacity rules, null
// and wrong handles and pointers, and mode 1 with results checked by OpenSSL;
// the last error detail of each thread.
#include "c_host_expect.h"

#include <cstdio>
#include <functional>
#include <thread>

// Whether this build runs under AddressSanitizer: GCC says so with a macro,
// clang with a feature test.
#if defined(__SANITIZE_ADDRESS__)
#  define QUV_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define QUV_TEST_ADDRESS_SANITIZER 1
#  endif
#endif
#ifndef QUV_TEST_ADDRESS_SANITIZER
#  define QUV_TEST_ADDRESS_SANITIZER 0
#endif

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

// The calling thread's last error detail.
std::string lastErrorDetail() {
    char text[QUV_ERROR_DETAIL_SIZE];
    std::size_t size = 0;
    if (quv_last_error_detail(text, sizeof text, &size) != QUV_SIGN_OK) return "(unreadable)";
    return std::string(text, size - 1);
}

TEST(CInterface, LastErrorDetailNamesTheCause) {
    quv_test::TempDir dir;
    const std::string missing = dir.file("missing.pem");
    const std::string removed = dir.file("removed.pem");
    quv_test::writeFile(removed, quv_test::readFile(testKey(KeyKind::Rsa2048).privatePath));
    const std::string wrongPhrase = "not-the-phrase";
    const std::string& encrypted = testKey(KeyKind::Rsa2048Encrypted).privatePath;
    const std::string& ec = testKey(KeyKind::Ec).privatePath;
    std::uint8_t out[QUV_PUBLIC_KEY_SIZE];
    std::size_t size = 0;
    const auto withKey = [](const std::string& path, const std::string& passphrase) {
        Config config(quv_config_create());
        EXPECT_EQ(quv_config_set_local_key(config.get(), path.c_str(), passphrase.data(),
                                           passphrase.size()),
                  QUV_SIGN_OK);
        return config;
    };
    struct Case {
        const char* name;
        std::function<quv_result()> call;
        quv_result code;
        std::string detail;
        // OpenSSL's reason after a wrong pass phrase is "bad decrypt" nearly
        // always; about one time in 256 the wrong key leaves valid padding and
        // the decoder names the reason. Then only the text up to it counts.
        bool anyReason = false;
    };
    const std::vector<Case> cases = {
        {"wrong pass phrase",
         [&] {
             const Config config = withKey(encrypted, wrongPhrase);
             return quv_sign(config.get(), kData.data(), 8, out, sizeof out, &size);
         },
         QUV_SIGN_ERR_SIGNING,
         "getSignatureDataToSign: SIGN_ERR_SIGNING (0x0001000B): the pass phrase does not decrypt " +
             encrypted + " (OpenSSL: ",
         true},
        {"missing key file",
         [&] {
             const Config config(quv_config_create());
             return quv_config_set_local_key(config.get(), missing.c_str(), wrongPhrase.data(),
                                             wrongPhrase.size());
         },
         QUV_SIGN_ERR_KEY_FILE,
         "quv_config_set_local_key: SIGN_ERR_KEY_FILE (0x0001001A): " + missing +
             " cannot be opened for reading"},
        {"key file removed after it was set",
         [&] {
             const Config config = withKey(removed, "NOTSET");
             std::remove(removed.c_str());
             return quv_fetch_public_key(config.get(), out, sizeof out, &size);
         },
         QUV_SIGN_ERR_PUBLIC_KEY,
         "fetchPublicKey: SIGN_ERR_PUBLIC_KEY (0x00010008): cannot open " + removed +
             ": No such file or directory"},
        {"EC key",
         [&] {
             const Config config = withKey(ec, "NOTSET");
             return quv_fetch_public_key(config.get(), out, sizeof out, &size) == QUV_SIGN_OK
                        ? quv_sign(config.get(), kData.data(), 8, out, sizeof out, &size)
                        : QUV_C_ERR_INTERNAL;
         },
         QUV_SIGN_ERR_SIGNING,
         "getSignatureDataToSign: SIGN_ERR_SIGNING (0x0001000B): " + ec +
             " holds an EC key, not an RSA key"},
        {"buffer too small",
         [&] {
             const Config config = withKey(testKey(KeyKind::Rsa2048).privatePath, "NOTSET");
             return quv_fetch_public_key(config.get(), out, 100, &size);
         },
         QUV_C_ERR_BUFFER_TOO_SMALL,
         "quv_fetch_public_key: QUV_C_ERR_BUFFER_TOO_SMALL (0x00C10001): the output takes 270 "
         "bytes, the buffer holds 100; nothing was written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.code);
        const std::string detail = lastErrorDetail();
        if (c.anyReason) {
            EXPECT_EQ(detail.substr(0, c.detail.size()), c.detail);
            EXPECT_GT(detail.size(), c.detail.size() + 1);
            EXPECT_EQ(detail.back(), ')') << detail;
        } else {
            EXPECT_EQ(detail, c.detail);
        }
        EXPECT_EQ(detail.find(wrongPhrase), std::string::npos);
        EXPECT_EQ(detail.find(quv_test::kTestPassphrase), std::string::npos);
        // The next call that succeeds empties it.
        const Config config(quv_config_create());
        std::uint32_t mode = 9;
        EXPECT_EQ(quv_config_get_mode(config.get(), &mode), QUV_SIGN_OK);
        EXPECT_EQ(lastErrorDetail(), "");
    }
}

// Handles passed where they do not belong: each call is refused with a code
// and does nothing, instead of reading a store as a configuration or a freed
// record.
TEST(CInterface, WrongHandlesAreRefused) {
    const Config config = localConfig(KeyKind::Rsa2048, "NOTSET");
    quv_blob* const blob = quv_blob_create();
    ASSERT_NE(blob, nullptr);
    // Swapped: what C lets a cast or a void* pass.
    quv_config* const blobAsConfig = reinterpret_cast<quv_config*>(blob);
    quv_blob* const configAsBlob = reinterpret_cast<quv_blob*>(config.get());
    // Memory that was never a handle.
    alignas(16) unsigned char zeros[64] = {};
    quv_config* const noConfig = reinterpret_cast<quv_config*>(zeros);
    quv_blob* const noBlob = reinterpret_cast<quv_blob*>(zeros);
    std::uint8_t out[QUV_PUBLIC_KEY_SIZE], byte = 1;
    std::uint32_t value = 0, offset = 0;
    std::size_t size = 0;
    struct Case {
        const char* name;
        std::function<quv_result()> call;
        quv_result code;
    };
    std::vector<Case> cases = {
        {"store as configuration: sign",
         [&] { return quv_sign(blobAsConfig, &byte, 1, out, sizeof out, &size); }, QUV_C_ERR_BAD_HANDLE},
        {"store as configuration: setter",
         [&] { return quv_config_set_hsm(blobAsConfig, "t", 1, "k", 1); }, QUV_C_ERR_BAD_HANDLE},
        {"store as configuration: public key",
         [&] { return quv_fetch_public_key(blobAsConfig, out, sizeof out, &size); }, QUV_C_ERR_BAD_HANDLE},
        {"configuration as store: field",
         [&] { return quv_blob_add_field(configAsBlob, 0, 0, &byte, 1); }, QUV_C_ERR_BAD_HANDLE},
        {"configuration as store: type",
         [&] { return quv_blob_set_type(configAsBlob, 0); }, QUV_C_ERR_BAD_HANDLE},
        {"header with both swapped",
         [&] { return quv_create_signing_header(configAsBlob, blobAsConfig); }, QUV_C_ERR_BAD_HANDLE},
        {"header with the configuration twice",
         [&] { return quv_create_signing_header(configAsBlob, config.get()); }, QUV_C_ERR_BAD_HANDLE},
        {"header with the store twice",
         [&] { return quv_create_signing_header(blob, blobAsConfig); }, QUV_C_ERR_BAD_HANDLE},
        {"no handle: configuration",
         [&] { return quv_config_get_mode(noConfig, &value); }, QUV_C_ERR_BAD_HANDLE},
        {"no handle: store",
         [&] { return quv_blob_get_field(noBlob, 0, &offset, out, sizeof out, &size); }, QUV_C_ERR_BAD_HANDLE},
        {"null configuration", [&] { return quv_config_get_param(nullptr, QUV_PARAM_KEY_FILE, nullptr, 0, &size); },
         QUV_SIGN_ERR_NULL_OBJECT},
        {"null store", [&] { return quv_blob_get_field_count(nullptr, &value); }, QUV_SIGN_ERR_NULL_OBJECT},
        {"null store in a header", [&] { return quv_create_signing_header(nullptr, noConfig); },
         QUV_SIGN_ERR_NULL_OBJECT},
        // Freeing what is not a live handle of the type does nothing.
        {"free of a store as configuration, then the store",
         [&] {
             quv_config_free(blobAsConfig);
             quv_config_free(noConfig);
             quv_blob_free(configAsBlob);
             return quv_blob_get_field_count(blob, &value);
         },
         QUV_SIGN_OK},
    };
#if !QUV_TEST_ADDRESS_SANITIZER
    // A freed handle, used at once (before the allocator hands its memory to
    // anything else): its free cleared the tag. Under AddressSanitizer the
    // read itself is the report, so these run in the other builds.
    cases.push_back({"freed configuration",
                     [] {
                         quv_config* freed = quv_config_create();
                         quv_config_free(freed);
                         std::uint32_t mode = 0;
                         return quv_config_get_mode(freed, &mode);
                     },
                     QUV_C_ERR_BAD_HANDLE});
    cases.push_back({"freed store, freed again",
                     [] {
                         quv_blob* freed = quv_blob_create();
                         quv_blob_free(freed);
                         quv_blob_free(freed);
                         return quv_blob_set_type(freed, 0);
                     },
                     QUV_C_ERR_BAD_HANDLE});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.code);
    }
    // Nothing was changed through the wrong handles.
    EXPECT_EQ(quv_blob_get_field_count(blob, &value), QUV_SIGN_OK);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(std::vector<unsigned char>(zeros, zeros + sizeof zeros),
              std::vector<unsigned char>(sizeof zeros, 0));
    // The detail names the argument; the code has its name and meaning.
    EXPECT_EQ(quv_sign(blobAsConfig, &byte, 1, out, sizeof out, &size), QUV_C_ERR_BAD_HANDLE);
    EXPECT_EQ(lastErrorDetail(),
              "quv_sign: QUV_C_ERR_BAD_HANDLE (0x00C10004): the config argument is not a live "
              "quv_config (a handle of the other type, one already freed, or no handle of this "
              "interface)");
    EXPECT_STREQ(quv_result_name(QUV_C_ERR_BAD_HANDLE), "QUV_C_ERR_BAD_HANDLE");
    EXPECT_NE(quv_result_meaning(QUV_C_ERR_BAD_HANDLE), nullptr);
    // The good handles still work.
    size = 0;
    EXPECT_EQ(quv_sign(config.get(), &byte, 1, out, sizeof out, &size), QUV_SIGN_OK);
    EXPECT_EQ(size, QUV_SIGNATURE_SIZE);
    quv_blob_free(blob);
}

TEST(CInterface, ConcurrentFailuresKeepTheirDetailsInTheirThreads) {
    // Each thread fails on a key file of its own, again and again, while the
    // others do: each reads its own file's name, never another thread's, and
    // the main thread's detail is untouched by all of them.
    quv_test::TempDir dir;
    constexpr int kThreads = 4, kRounds = 6;
    const std::string wrongPhrase = "not-the-phrase";
    std::vector<std::string> paths;
    for (int t = 0; t < kThreads; ++t) {
        paths.push_back(dir.file("key-" + std::to_string(t) + ".pem"));
        quv_test::writeFile(paths.back(),
                            quv_test::readFile(testKey(KeyKind::Rsa2048Encrypted).privatePath));
    }
    std::uint8_t byte = 1, out[QUV_SIGNATURE_SIZE];
    std::size_t size = 0;
    EXPECT_EQ(quv_sign(nullptr, &byte, 1, out, sizeof out, &size), QUV_SIGN_ERR_NULL_OBJECT);
    const std::string mainDetail = lastErrorDetail();

    std::vector<int> bad(kThreads, 0);
    std::vector<std::string> wrongDetail(kThreads);  // the last one that did not match
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // OpenSSL's reason is "bad decrypt" nearly always; about one run
            // in 256 the wrong key leaves valid padding (the key file's salt
            // is new each run) and the decoder names another reason. So the
            // detail is this thread's file and then any one reason.
            const std::string expected =
                "getSignatureDataToSign: SIGN_ERR_SIGNING (0x0001000B): the pass phrase does not "
                "decrypt " + paths[t] + " (OpenSSL: ";
            const auto hasOwnDetail = [&expected](const std::string& detail) {
                return detail.size() > expected.size() + 1 &&
                       detail.compare(0, expected.size(), expected) == 0 &&
                       detail.back() == ')' &&
                       detail.find_first_of("()", expected.size()) == detail.size() - 1;
            };
            if (lastErrorDetail() != "") ++bad[t];  // a new thread starts without one
            Config config(quv_config_create());
            if (quv_config_set_local_key(config.get(), paths[t].c_str(), wrongPhrase.data(),
                                         wrongPhrase.size()) != QUV_SIGN_OK) {
                ++bad[t];
            }
            for (int i = 0; i < kRounds; ++i) {
                std::uint8_t signature[QUV_SIGNATURE_SIZE];
                std::size_t length = 0;
                const quv_result rc =
                    quv_sign(config.get(), &byte, 1, signature, sizeof signature, &length);
                const std::string detail = lastErrorDetail();
                if (rc != QUV_SIGN_ERR_SIGNING || !hasOwnDetail(detail)) {
                    ++bad[t];
                    wrongDetail[t] = detail;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(bad, std::vector<int>(kThreads, 0));
    EXPECT_EQ(wrongDetail, std::vector<std::string>(kThreads));
    EXPECT_EQ(lastErrorDetail(), mainDetail);
    EXPECT_EQ(mainDetail,
              "quv_sign: SIGN_ERR_NULL_OBJECT (0x00010021): the blob or configuration argument is "
              "null");
}

}  // namespace
