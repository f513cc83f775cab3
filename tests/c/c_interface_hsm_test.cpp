// Mode 2 through the C interface, against a SoftHSM2 token holding the same
// key as a PEM file: the same outputs as mode 1.
#include "c_host_expect.h"
#include "softhsm_fixture.h"

namespace {

using hsmlib2_test::SoftHsm;
using namespace quv_c_test;

constexpr char kToken[] = "c-interface";

class TokenEnvironment : public testing::Environment {
public:
    void SetUp() override { SoftHsm::instance().createToken(kToken); }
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

}  // namespace
