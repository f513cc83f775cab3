// Every allocation of the C interface's functions (and of the library calls
// they make) made to fail in turn: no crash, no leak, SIGN_ERR_NO_MEMORY or the
// operation's own code (never QUV_SIGN_OK with output missing), and the
// caller's buffers and the handles left as they were.
#include "failing_allocator.h"
#include "header_fixture.h"
#include "quv_signing_c.h"
#include "test_keys.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace quv_test;
using alloc::sweep;
using Bytes = std::vector<std::uint8_t>;

quv_config* localConfig() {
    quv_config* config = quv_config_create();
    const std::string& path = testKey(KeyKind::Rsa2048).privatePath;
    EXPECT_EQ(quv_config_set_local_key(config, path.c_str(), "NOTSET", 6), QUV_SIGN_OK);
    return config;
}

class CInterfaceAllocationFailures : public testing::Test {
protected:
    void SetUp() override {
        // Warm-up: lazily built statics are allocated once, before counting
        // (among them the kept key and its public half, encoded at first use).
        (void)testKey(KeyKind::Rsa2048);
        quv_config* config = localConfig();
        std::uint8_t out[QUV_SIGNATURE_SIZE];
        std::size_t size = 0;
        quv_sign(config, out, 1, out, sizeof out, &size);
        std::uint8_t key[QUV_PUBLIC_KEY_SIZE];
        quv_fetch_public_key(config, key, sizeof key, &size);
        quv_config_free(config);
    }
};

// The operations that return bytes: on failure the caller's buffer and size are
// untouched; on success the output is complete.
TEST_F(CInterfaceAllocationFailures, OperationsWithOutputs) {
    struct Case {
        const char* name;
        std::size_t expectedSize;
        std::function<quv_result(quv_config*, std::uint8_t*, std::size_t, std::size_t*)> call;
        quv_result ownCode;
    };
    const Bytes data = samplePayload(100);
    const Case cases[] = {
        {"quv_sign", QUV_SIGNATURE_SIZE,
         [&](quv_config* c, std::uint8_t* out, std::size_t cap, std::size_t* size) {
             return quv_sign(c, data.data(), static_cast<std::uint32_t>(data.size()), out, cap,
                             size);
         },
         QUV_SIGN_ERR_SIGNING},
        {"quv_fetch_public_key", QUV_PUBLIC_KEY_SIZE,
         [](quv_config* c, std::uint8_t* out, std::size_t cap, std::size_t* size) {
             return quv_fetch_public_key(c, out, cap, size);
         },
         QUV_SIGN_ERR_PUBLIC_KEY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int points = sweep([&](const auto& arm) {
            quv_config* config = localConfig();
            Bytes out(1024, 0xA5);
            std::size_t size = 7;
            arm();
            const quv_result rc = c.call(config, out.data(), out.size(), &size);
            alloc::disarm();
            quv_config_free(config);
            if (rc == QUV_SIGN_OK) {
                EXPECT_EQ(size, c.expectedSize);
                return;
            }
            EXPECT_TRUE(rc == QUV_SIGN_ERR_NO_MEMORY || rc == c.ownCode) << std::hex << rc;
            EXPECT_EQ(size, 7u);
            EXPECT_EQ(out, Bytes(1024, 0xA5));
        });
        std::cout << "[ points ] " << c.name << ": " << points << "\n";
    }
}

TEST_F(CInterfaceAllocationFailures, SettersChangeNothing) {
    TempDir dir;
    const std::string longPath = dir.file(std::string(80, 'f'));
    writeFile(longPath, std::string("k"));
    const std::string longValue(70, 'v');
    const std::string hexId = "00:11:22:33:44:55:66:77:88:99:aa:bb";
    struct Case {
        const char* name;
        std::function<quv_result(quv_config*)> set;
        std::uint32_t modeAfter;
    };
    const Case cases[] = {
        {"quv_config_set_local_key",
         [&](quv_config* c) {
             return quv_config_set_local_key(c, longPath.c_str(), longValue.data(), longValue.size());
         },
         QUV_MODE_LOCAL_KEY},
        {"quv_config_set_hsm",
         [&](quv_config* c) {
             return quv_config_set_hsm(c, longValue.data(), longValue.size(), longValue.data(),
                                       longValue.size());
         },
         QUV_MODE_HSM},
        {"quv_config_set_service",
         [&](quv_config* c) {
             return quv_config_set_service(c, hexId.data(), hexId.size(), 3, 4, longPath.c_str(),
                                           longPath.c_str(), longValue.data(), longValue.size());
         },
         QUV_MODE_SERVICE},
        {"quv_config_set_client_file1",
         [&](quv_config* c) { return quv_config_set_client_file1(c, longPath.c_str()); },
         QUV_MODE_UNSET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int points = sweep([&](const auto& arm) {
            quv_config* config = quv_config_create();
            arm();
            const quv_result rc = c.set(config);
            alloc::disarm();
            std::uint32_t mode = 99;
            EXPECT_EQ(quv_config_get_mode(config, &mode), QUV_SIGN_OK);
            char text[16];
            std::size_t size = 0;
            const quv_result read =
                quv_config_get_param(config, QUV_PARAM_CLIENT_FILE1, text, sizeof text, &size);
            quv_config_free(config);
            if (rc == QUV_SIGN_OK) {
                EXPECT_EQ(mode, c.modeAfter);
                return;
            }
            EXPECT_EQ(rc, QUV_SIGN_ERR_NO_MEMORY);
            EXPECT_EQ(mode, QUV_MODE_UNSET);
            EXPECT_EQ(read, QUV_SIGN_OK);
            EXPECT_STREQ(text, "NOTSET");
        });
        std::cout << "[ points ] " << c.name << ": " << points << "\n";
    }
}

TEST_F(CInterfaceAllocationFailures, FactoriesStoreAndHeader) {
    sweep([](const auto& arm) {
        arm();
        quv_blob* blob = quv_blob_create();
        quv_config* config = quv_config_create();
        alloc::disarm();
        if (alloc::failed()) {
            EXPECT_TRUE(blob == nullptr || config == nullptr);
        }
        quv_blob_free(blob);
        quv_config_free(config);
    });
    const Bytes prefix = samplePrefix(), payload = samplePayload(300);
    const int points = sweep([&](const auto& arm) {
        quv_config* config = localConfig();
        quv_blob* blob = quv_blob_create();
        quv_blob_set_type(blob, 0);
        for (const LayoutField& f : kCallerFields) {
            quv_blob_add_field(blob, f.id, f.offset, prefix.data() + f.offset, f.size);
        }
        arm();
        quv_result rc = quv_blob_add_field(blob, kPayloadId, kPayloadOffset, payload.data(),
                                           static_cast<std::uint32_t>(payload.size()));
        if (rc == QUV_SIGN_OK) rc = quv_create_signing_header(blob, config);
        alloc::disarm();
        std::uint32_t count = 0;
        quv_blob_get_field_count(blob, &count);
        if (rc == QUV_SIGN_OK) {
            EXPECT_EQ(count, 20u);
        } else {
            EXPECT_NE(count, 20u);
        }
        quv_blob_free(blob);
        quv_config_free(config);
    });
    std::cout << "[ points ] quv_blob_add_field + quv_create_signing_header: " << points << "\n";
}

}  // namespace
