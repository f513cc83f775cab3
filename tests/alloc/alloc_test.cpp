// Every allocation of the factories, the store's slots and the setters made
// to fail in turn, from the first until the call succeeds: no crash, no leak,
// a failure code, and objects left in an allowed state. The signing exports
// are swept in every mode by alloc_modes_test.cpp.
#include "failing_allocator.h"
#include "header_fixture.h"
#include "result_code.h"
#include "quv_mobile_signing.h"
#include "quv_signing_ptr.h"
#include "test_keys.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace quv_test;
using quv::BlobPtr;
using quv::ConfigPtr;
using Bytes = std::vector<std::uint8_t>;

using alloc::sweep;


class AllocationFailures : public testing::Test {
protected:
    void SetUp() override {
        // Warm-up: lazily built statics of the standard library and of the test
        // fixtures are allocated once, before anything is counted.
        (void)testKey(KeyKind::Rsa2048);
        ConfigPtr config = localKeyConfig(testKey(KeyKind::Rsa2048).privatePath);
        BlobPtr blob(createQUVSigningBlob());
        fillStore(*blob, samplePrefix(), samplePayload(8));
        testing::internal::CaptureStdout();
        blob->addFieldValues(0, 4, 0, samplePrefix().data());
        (void)testing::internal::GetCapturedStdout();
        Bytes sig(256);
        std::uint32_t length = 0;
        getSignatureDataToSign(config.get(), sig.data(), 1, sig.data(), &length);
        // The kept key's public half is encoded at its first use.
        Bytes key(2048);
        fetchPublicKey(config.get(), key.data(), &length);
    }
};

TEST_F(AllocationFailures, FactoriesReturnNull) {
    sweep([](const auto& arm) {
        arm();
        ISigningBlob* blob = createQUVSigningBlob();
        alloc::disarm();
        if (alloc::failed()) {
            EXPECT_EQ(blob, nullptr);
        }
        if (blob != nullptr) blob->release();
    });
    sweep([](const auto& arm) {
        arm();
        ISigningConfig* config = createQUVSigningConfig();
        alloc::disarm();
        if (alloc::failed()) {
            EXPECT_EQ(config, nullptr);
        }
        if (config != nullptr) {
            EXPECT_EQ(config->getMode(), SIGNING_MODE_UNSET);
            config->release();
        }
    });
}

TEST_F(AllocationFailures, StoreIsUnchangedOrEmptiedAndReportsNoMemory) {
    const Bytes bytes = samplePayload(300);
    struct Case {
        const char* name;
        std::uint32_t storedBefore;  // fields 0..storedBefore-1 present
        std::uint32_t id;            // the id added under test
    };
    const Case cases[] = {{"first field", 0, 5}, {"new id", 3, 10}, {"replacement", 3, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int points = sweep([&](const auto& arm) {
            BlobPtr blob(createQUVSigningBlob());
            blob->setType(0);
            for (std::uint32_t id = 0; id < c.storedBefore; ++id) blob->addFieldValues(id, 4, 0, bytes.data());
            testing::internal::CaptureStdout();
            arm();
            const ResultCode rc = blob->addFieldValues(c.id, 300, 7, bytes.data());
            alloc::disarm();
            (void)testing::internal::GetCapturedStdout();
            EXPECT_EQ(blob->getType(), 0u);  // never touched
            if (rc == SIGN_OK) {
                EXPECT_EQ(fieldBytes(*blob, c.id), bytes);
                return;
            }
            EXPECT_EQ(rc, SIGN_ERR_NO_MEMORY);
            const std::uint32_t count = blob->getFieldCount();
            EXPECT_TRUE(count == c.storedBefore || count == 0) << count;  // unchanged or emptied
            if (count == c.storedBefore && c.id >= c.storedBefore) {
                EXPECT_TRUE(fieldBytes(*blob, c.id).empty());
            }
        });
        EXPECT_GE(points, 1);
        std::cout << "[ points ] store add (" << c.name << "): " << points << "\n";
    }
}

TEST_F(AllocationFailures, FailingSettersChangeNothing) {
    quv_test::TempDir dir;
    // Paths and values longer than any small-string buffer, so that copying
    // them allocates.
    const std::string longName = std::string(80, 'k');
    const std::string cf1 = dir.file(longName + "1"), cf2 = dir.file(longName + "2");
    writeFile(cf1, std::string("c"));
    writeFile(cf2, std::string("c"));
    const int points = sweep([&](const auto& arm) {
        ConfigPtr config(createQUVSigningConfig());
        std::string hexId = "00:11:22:33:44:55:66:77:88:99:aa:bb", f1 = cf1, f2 = cf2,
                    param = std::string(64, 'p');
        std::int32_t spid = 3, keyId = 4;
        const ServiceParams params{&hexId, &spid, &keyId, &f1, &f2, &param};
        arm();
        const ResultCode rc = config->setServiceParams(&params);
        alloc::disarm();
        ServiceParams seen{};
        config->getServiceParams(&seen);
        if (rc == SIGN_OK) {
            EXPECT_EQ(config->getMode(), SIGNING_MODE_SERVICE);
            EXPECT_EQ(*seen.clientFile2, cf2);
            return;
        }
        EXPECT_EQ(rc, SIGN_ERR_NO_MEMORY);
        EXPECT_EQ(config->getMode(), SIGNING_MODE_UNSET);
        EXPECT_EQ(*seen.clientFile1, "NOTSET");
        EXPECT_EQ(*seen.clientParam, "NOTSET");
        EXPECT_EQ(*seen.spid, 0);
    });
    std::cout << "[ points ] setServiceParams: " << points << "\n";
}

TEST_F(AllocationFailures, OtherSettersChangeNothingOnFailure) {
    quv_test::TempDir dir;
    const std::string longPath = dir.file(std::string(80, 'f'));
    writeFile(longPath, std::string("k"));
    const std::string longValue(70, 'v');
    struct Case {
        const char* name;
        // Builds its arguments, then arms the failure, then calls the setter.
        std::function<ResultCode(ISigningConfig&, const std::function<void()>&)> set;
        SigningMode modeAfter;
    };
    const Case cases[] = {
        {"setLocalKeyParams",
         [&](ISigningConfig& c, const std::function<void()>& arm) {
             std::string path = longPath, pass = longValue;
             const LocalKeyParams p{&path, &pass};
             arm();
             return c.setLocalKeyParams(&p);
         },
         SIGNING_MODE_LOCAL_KEY},
        {"setHsmParams",
         [&](ISigningConfig& c, const std::function<void()>& arm) {
             std::string p1 = longValue, p2 = longValue + "2";
             const HsmParams p{&p1, &p2};
             arm();
             return c.setHsmParams(&p);
         },
         SIGNING_MODE_HSM},
        {"setClientFile1",
         [&](ISigningConfig& c, const std::function<void()>& arm) {
             std::string path = longPath;
             arm();
             return c.setClientFile1(&path);
         },
         SIGNING_MODE_UNSET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int points = sweep([&](const auto& arm) {
            ConfigPtr config(createQUVSigningConfig());
            const ResultCode rc = c.set(*config, arm);
            alloc::disarm();
            LocalKeyParams local{};
            HsmParams hsm{};
            ServiceParams service{};
            config->getLocalKeyParams(&local);
            config->getHsmParams(&hsm);
            config->getServiceParams(&service);
            EXPECT_EQ(config->getMode(), rc == SIGN_OK ? c.modeAfter : SIGNING_MODE_UNSET);
            if (rc == SIGN_OK) return;
            EXPECT_EQ(rc, SIGN_ERR_NO_MEMORY);
            for (const String* value : {local.keyFile, local.passphrase, hsm.hsmParam1, hsm.hsmParam2,
                                        service.clientFile1}) {
                EXPECT_EQ(*value, "NOTSET");
            }
        });
        std::cout << "[ points ] " << c.name << ": " << points << "\n";
    }
}

}  // namespace
