// Mode 2 through the library's public boundary, against a SoftHSM2 token that
// holds the same key as a PEM file: results verify, match mode 1 byte for
// byte, and every failure gives the mode's code with nothing printed.

#include "header_fixture.h"
#include "mode_contract.h"
#include "result_code.h"
#include "hsm_library.h"
#include "softhsm_fixture.h"
#include "test_keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using quv_test::ModeContract;

using hsmlib2_test::ScopedEnv;
using hsmlib2_test::SoftHsm;
using namespace quv_hsm_test;
using quv_test::Code;
using quv_test::fieldBytes;
using quv_test::signedBytes;

constexpr char kToken[] = "library";
constexpr char kWrongPinToken[] = "library-wrong-pin";
constexpr char kRemovedToken[] = "library-removed";
constexpr char kRotatedToken[] = "library-rotated";
constexpr char kKey[] = "signing-key";

class TokensEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        SoftHsm& hsm = SoftHsm::instance();
        hsm.createToken(kToken);
        hsm.createToken(kRemovedToken);
        hsm.createToken(kRotatedToken);
        hsm.createToken(kWrongPinToken, kKey, "not-the-pin-in-the-file");
    }
};
const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new TokensEnvironment);

const std::vector<std::uint8_t> kData = {'f', 'i', 'r', 'm', 'w', 'a', 'r', 'e', 0, 0xfe};

struct Raw {
    ResultCode rc;
    std::vector<std::uint8_t> signature;
    std::uint32_t length;
};

constexpr std::uint32_t kUntouched = 0xDEADBEEF;

Raw rawSignature(ISigningConfig* config, const std::vector<std::uint8_t>& data) {
    Raw out{0, std::vector<std::uint8_t>(256, 0xAA), kUntouched};
    out.rc = getSignatureDataToSign(config, data.data(), static_cast<std::uint32_t>(data.size()),
                                    out.signature.data(), &out.length);
    if (out.rc == SIGN_OK) out.signature.resize(out.length);
    return out;
}

struct Key {
    ResultCode rc;
    std::vector<std::uint8_t> der;
    std::uint32_t length;
};

Key publicKey(ISigningConfig* config) {
    Key out{0, std::vector<std::uint8_t>(2048, 0xAA), kUntouched};
    out.rc = fetchPublicKey(config, out.der.data(), &out.length);
    if (out.rc == SIGN_OK) out.der.resize(out.length);
    return out;
}

// The contract of every mode, with the token's key.
INSTANTIATE_TEST_SUITE_P(Hsm, ModeContract,
                         testing::Values(quv_test::ModeUnderTest{
                             "Hsm", [] { return hsmConfig(kToken, kKey); },
                             [] { return SoftHsm::instance().publicKeyPem(); },
                             [] { return SoftHsm::instance().publicKeyDer(); }}));

// The token holds the key of the PEM file: signature, public key and header
// are those mode 1 makes, byte for byte.
TEST(HsmMode, ResultsEqualModeOne) {
    const Config hsm = hsmConfig(kToken, kKey);
    const Config local = localConfig(SoftHsm::instance().privateKeyPath());
    ASSERT_TRUE(hsm && local);
    const Raw fromHsm = rawSignature(hsm.get(), kData);
    const Raw fromFile = rawSignature(local.get(), kData);
    ASSERT_EQ(Code(fromHsm.rc), Code(SIGN_OK));
    ASSERT_EQ(Code(fromFile.rc), Code(SIGN_OK));
    EXPECT_EQ(fromHsm.signature, fromFile.signature);
    EXPECT_EQ(publicKey(hsm.get()).der, publicKey(local.get()).der);

    const std::vector<std::uint8_t> payload(1000, 0x3c);
    const quv::BlobPtr headerFromHsm = quv_test::sampleStore(payload);
    const quv::BlobPtr headerFromFile = quv_test::sampleStore(payload);
    ASSERT_EQ(Code(createSigningHeader(headerFromHsm.get(), hsm.get())), Code(SIGN_OK));
    ASSERT_EQ(Code(createSigningHeader(headerFromFile.get(), local.get())), Code(SIGN_OK));
    for (std::uint32_t id = 0; id < 20; ++id) {
        EXPECT_EQ(fieldBytes(*headerFromHsm, id), fieldBytes(*headerFromFile, id)) << "field " << id;
    }
}

// The library keeps the token key's public half between calls; a key pair
// rotated on the token is read again at the first signature the kept key does
// not verify, and signs and verifies from then on.
TEST(HsmMode, AKeyRotatedOnTheTokenSignsAndVerifies) {
    const Config config = hsmConfig(kRotatedToken, kKey);
    const Raw before = rawSignature(config.get(), kData);
    ASSERT_EQ(Code(before.rc), Code(SIGN_OK));
    ASSERT_TRUE(quv_test::verifiesWith(SoftHsm::instance().publicKeyPem(), kData, before.signature));

    const quv_test::TestKey& next = quv_test::testKey(quv_test::KeyKind::Rsa2048E3);
    SoftHsm::instance().replaceKeyPair(kRotatedToken, kKey, "02", next.privatePath);
    for (int i = 0; i < 2; ++i) {
        const Raw after = rawSignature(config.get(), kData);
        ASSERT_EQ(Code(after.rc), Code(SIGN_OK));
        EXPECT_TRUE(quv_test::verifiesWith(next.publicPem, kData, after.signature));
        EXPECT_TRUE(quv_test::opensslToolVerifies(next.publicPath, kData, after.signature));
    }
    const quv_test::StorePtr blob = quv_test::sampleStore(std::vector<std::uint8_t>(100, 7));
    ASSERT_EQ(Code(createSigningHeader(blob.get(), config.get())), Code(SIGN_OK));
    EXPECT_TRUE(quv_test::verifiesWith(next.publicPem, signedBytes(*blob), fieldBytes(*blob, 18)));
    EXPECT_EQ(publicKey(config.get()).der, next.publicDer);
}

// Every mode-2 entry point fails with its own code, prints nothing and leaves
// the caller's outputs as they were.
void expectModeTwoFails(ISigningConfig* config) {
    testing::internal::CaptureStdout();
    const Raw raw = rawSignature(config, kData);
    const Key key = publicKey(config);
    const quv::BlobPtr blob = quv_test::sampleStore(std::vector<std::uint8_t>(64, 1));
    const ResultCode header = createSigningHeader(blob.get(), config);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(Code(raw.rc), Code(SIGN_ERR_SIGNING));
    EXPECT_EQ(raw.length, kUntouched);
    EXPECT_EQ(raw.signature, std::vector<std::uint8_t>(256, 0xAA));
    EXPECT_EQ(Code(key.rc), Code(SIGN_ERR_PUBLIC_KEY));
    EXPECT_EQ(key.length, kUntouched);
    EXPECT_EQ(Code(header), Code(SIGN_ERR_PUBLIC_KEY));
    EXPECT_EQ(blob->getFieldCount(), 16u);  // the caller's fields alone: the store as it was
}

TEST(HsmModeFailure, EachFailureGivesTheModeCodeAndPrintsNothing) {
    struct Case {
        const char* name;
        const char* token;
        const char* key;
        const char* module;  // HSMLIB2_MODULE, null for the default
    };
    const Case cases[] = {
        {"wrong PIN", kWrongPinToken, kKey, nullptr},
        {"unknown token", "no-such-token", kKey, nullptr},
        {"unknown key label", kToken, "no-such-key", nullptr},
        {"module missing", kToken, kKey, "/nonexistent/libpkcs11-module.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv module("HSMLIB2_MODULE", c.module);
        const Config config = hsmConfig(c.token, c.key);
        ASSERT_TRUE(config);
        expectModeTwoFails(config.get());
    }
}

TEST(HsmModeFailure, ATokenRemovedBetweenCallsFailsTheNextCall) {
    const Config config = hsmConfig(kRemovedToken, kKey);
    ASSERT_EQ(Code(rawSignature(config.get(), kData).rc), Code(SIGN_OK));
    ASSERT_EQ(Code(publicKey(config.get()).rc), Code(SIGN_OK));
    SoftHsm::instance().deleteToken(kRemovedToken);
    expectModeTwoFails(config.get());
}

}  // namespace
