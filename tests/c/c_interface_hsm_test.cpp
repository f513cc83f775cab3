// Mode 2 through the C interface, against a SoftHSM2 token holding the same
// key as a PEM file: the same outputs as mode 1.
#include "c_host_expect.h"
#include "softhsm_fixture.h"

namespace {

using hsmlib2_test::SoftHsm;
using namespace quv_c_test;

constexpr char kToken[] = "c-interface";
// A token no test logs in to, so that its PIN is always asked for.
constexpr char kPinToken[] = "c-interface-pin";

class TokenEnvironment : public testing::Environment {
public:
    void SetUp() override {
        SoftHsm::instance().createToken(kToken);
        SoftHsm::instance().createToken(kPinToken);
    }
};
testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new TokenEnvironment);

TEST(CInterfaceHsm, SameOutputsAsTheKeyFile) {
    const SoftHsm& hsm = SoftHsm::instance();
    Config config(quv_config_create());
    const std::string token = kToken, key = SoftHsm::kKeyLabel;
    ASSERT_EQ(quv_config_set_hsm(config.get(), token.data(), token.size(), key.data(), key.size()),
              QUV_SIGN_OK);
    const c_host_outputs out = runMode(config.get());
    expectOutputs(out, hsm.publicKeyPem(), hsm.publicKeyDer());

    Config local(quv_config_create());
    ASSERT_EQ(quv_config_set_local_key(local.get(), hsm.privateKeyPath().c_str(), "NOTSET", 6),
              QUV_SIGN_OK);
    const c_host_outputs fromFile = runMode(local.get());
    EXPECT_EQ(std::memcmp(out.signature, fromFile.signature, sizeof out.signature), 0);
    EXPECT_EQ(std::memcmp(out.image, fromFile.image, sizeof out.image), 0);
}

TEST(CInterfaceHsm, UnknownKeyGivesTheModesCodes) {
    Config config(quv_config_create());
    const std::string token = kToken, key = "no-such-key";
    ASSERT_EQ(quv_config_set_hsm(config.get(), token.data(), token.size(), key.data(), key.size()),
              QUV_SIGN_OK);
    std::uint8_t buffer[QUV_PUBLIC_KEY_SIZE];
    std::size_t size = 7;
    EXPECT_EQ(quv_sign(config.get(), kData.data(), 1, buffer, sizeof buffer, &size),
              QUV_SIGN_ERR_SIGNING);
    EXPECT_EQ(quv_fetch_public_key(config.get(), buffer, sizeof buffer, &size),
              QUV_SIGN_ERR_PUBLIC_KEY);
    EXPECT_EQ(size, 7u);
}

// Why the token could not be used, in the host's last error detail: the HSM
// layer's cause after its result and the labels.
TEST(CInterfaceHsm, TheLastErrorDetailNamesWhyTheTokenCouldNotBeUsed) {
    const std::string missing = SoftHsm::instance().folder() + "/no-such-module.so";
    struct Case {
        const char* name;
        const char* token;
        const char* variable;
        const char* value;  // null: unset
        std::string cause;
    };
    const Case cases[] = {
        {"missing PIN", kPinToken, "HSMLIB2_PIN_SOURCE", nullptr,
         "HSM_ERR_PIN_SOURCE (token \"c-interface-pin\", key \"" + std::string(SoftHsm::kKeyLabel) +
             "\"): no user PIN: HSMLIB2_PIN_SOURCE is not set"},
        {"bad module path", kToken, "HSMLIB2_MODULE", missing.c_str(),
         "HSM_ERR_MODULE (token \"c-interface\", key \"" + std::string(SoftHsm::kKeyLabel) +
             "\"): the PKCS#11 module " + missing +
             " (HSMLIB2_MODULE) cannot be loaded: cannot open shared object file: No such file or "
             "directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const hsmlib2_test::ScopedEnv setting(c.variable, c.value);
        Config config(quv_config_create());
        const std::string token = c.token, key = SoftHsm::kKeyLabel;
        ASSERT_EQ(quv_config_set_hsm(config.get(), token.data(), token.size(), key.data(), key.size()),
                  QUV_SIGN_OK);
        std::uint8_t signature[QUV_SIGNATURE_SIZE];
        std::size_t size = 0;
        EXPECT_EQ(quv_sign(config.get(), kData.data(), static_cast<std::uint32_t>(kData.size()),
                           signature, sizeof signature, &size),
                  QUV_SIGN_ERR_SIGNING);
        char text[QUV_ERROR_DETAIL_SIZE];
        ASSERT_EQ(quv_last_error_detail(text, sizeof text, &size), QUV_SIGN_OK);
        const std::string detail(text, size - 1);
        EXPECT_EQ(detail, "getSignatureDataToSign: SIGN_ERR_SIGNING (0x0001000B): the HSM layer's "
                          "HSM_RSA_Sign_b64 failed with " + c.cause)
            << detail;
        EXPECT_EQ(detail.find(SoftHsm::instance().userPin()), std::string::npos);
    }
}

}  // namespace
