// Mode 3 through the library's exports against the reference signing service
// serving keys that stay on a SoftHSM2 token (through the hsmlib2 layer).
#include "header_fixture.h"
#include "mode_contract.h"
#include "process.h"
#include "quv_mobile_signing.h"
#include "quv_signing_ptr.h"
#include "service_environment.h"
#include "service_fixture.h"
#include "softhsm_fixture.h"
#include "test_keys.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using quv_test::ModeContract;

using hsmlib2_test::SoftHsm;
using quv_service_test::HsmServiceKey;
using quv_service_test::Pki;
using quv_service_test::ServiceProcess;

const std::string kHexId = "00112233445566778899aabb";
const std::string kToken = "service-token";
const std::string kDoomedToken = "service-doomed";  // deleted while the service runs
constexpr std::int32_t kHsmSpid = 11;
constexpr std::int32_t kHsmKeyId = 5;  // the SPID's published key (lowest KeyID)
constexpr std::int32_t kDoomedKeyId = 6;

Pki* pki = nullptr;
ServiceProcess* service = nullptr;

// Tokens first: SoftHSM2 sees only the tokens that exist when the service
// process starts. The service inherits the layer's settings (SOFTHSM2_CONF,
// HSMLIB2_PIN_SOURCE) that the fixture exported.
testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new quv_service_test::ServiceEnvironment(
        pki, service,
        [](const Pki& p) {
            return std::make_unique<ServiceProcess>(
                p, 4,
                std::vector<HsmServiceKey>{{kHsmSpid, kHsmKeyId, kToken, SoftHsm::kKeyLabel},
                                           {kHsmSpid, kDoomedKeyId, kDoomedToken, SoftHsm::kKeyLabel}});
        },
        [] {
            SoftHsm& hsm = SoftHsm::instance();
            hsm.createToken(kToken);
            hsm.createToken(kDoomedToken);
        }));

using Config = quv::ConfigPtr;

Config modeThree(std::int32_t keyId) {
    Config config(createQUVSigningConfig());
    String hexId = kHexId;
    String file1 = pki->clientConfig("hsm-client", service->port(), pki->caCert);
    String file2 = pki->clientA;
    String param = "NOTSET";
    std::int32_t spid = kHsmSpid;
    const ServiceParams params{&hexId, &spid, &keyId, &file1, &file2, &param};
    EXPECT_EQ(config->setServiceParams(&params), SIGN_OK);
    return config;
}

ResultCode signBytes(ISigningConfig* config, const std::vector<std::uint8_t>& data,
                     std::vector<std::uint8_t>& signature) {
    std::vector<std::uint8_t> buffer(256);
    std::uint32_t length = 0;
    const ResultCode rc = getSignatureDataToSign(
        config, data.data(), static_cast<std::uint32_t>(data.size()), buffer.data(), &length);
    buffer.resize(rc == SIGN_OK ? length : 0);
    signature = buffer;
    return rc;
}

// The contract of every mode, with the service's key on the token.
INSTANTIATE_TEST_SUITE_P(ServiceOverHsm, ModeContract,
                         testing::Values(quv_test::ModeUnderTest{
                             "ServiceOverHsm", [] { return modeThree(kHsmKeyId); },
                             [] { return SoftHsm::instance().publicKeyPem(); },
                             [] { return SoftHsm::instance().publicKeyDer(); }, quv_service_test::kMaxDataSize}));

// The audit line of a signature made on the token names its key and data.
TEST(HsmServiceKey, ASignatureIsAudited) {
    const Config config = modeThree(kHsmKeyId);
    std::vector<std::uint8_t> signature;
    ASSERT_EQ(signBytes(config.get(), quv_test::samplePayload(1000), signature), SIGN_OK);
    const std::string log = quv_service_test::readText(service->auditLog());
    EXPECT_NE(log.find("spid=11 keyId=5 hexId=" + kHexId + " size=1000 sha256="),
              std::string::npos)
        << log;
}

// A configured token key that is gone: its requests say so, the other keys
// still sign, and health says unhealthy (a balancer sends elsewhere).
TEST(HsmServiceKey, AKeyThatLeftTheTokenIsReportedAsNotPresent) {
    const Config config = modeThree(kDoomedKeyId);
    std::vector<std::uint8_t> signature;
    ASSERT_EQ(signBytes(config.get(), {1, 2, 3}, signature), SIGN_OK);
    EXPECT_EQ(quv_service_test::healthStatus(service->port()), 200);
    SoftHsm::instance().deleteToken(kDoomedToken);
    // The service's own check finds it within a second or so, without a request.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (quv_service_test::healthStatus(service->port()) != 503 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(quv_service_test::healthStatus(service->port()), 503);
    testing::internal::CaptureStdout();
    EXPECT_EQ(signBytes(config.get(), {1, 2, 3}, signature), SIGN_ERR_SIGNING);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[ERROR]Signing server says: SPID + KeyID combination is known, but key is not "
              "present in HSM\n");
    const std::string log = quv_service_test::readText(service->auditLog());
    EXPECT_NE(log.find("keyId=6 hexId=" + kHexId + " size=3 sha256="), std::string::npos);
    EXPECT_NE(log.find("result=0x00050003"), std::string::npos) << log;
    // The other token's key still signs.
    const Config other = modeThree(kHsmKeyId);
    EXPECT_EQ(signBytes(other.get(), {1, 2, 3}, signature), SIGN_OK);
}

// The service binary itself, with a configuration naming a token key that
// is not there: it stops before listening and says which key and why.
TEST(HsmServiceKey, AnUnknownKeyLabelStopsTheServiceAtStartUp) {
    using nlohmann::json;
    quv_test::TempDir dir;
    const std::string configFile = dir.file("service.json");
    const json config = {
        {"tls", {{"certificate", pki->serverCert}, {"key", pki->serverKey}, {"clientCa", pki->caCert}}},
        {"keys", json::array({{{"spid", kHsmSpid},
                               {"keyId", kHsmKeyId},
                               {"hsm", {{"token", kToken}, {"key", "no-such-key"}}}}})},
        {"clients", json::array()},
    };
    quv_test::writeFile(configFile, config.dump());
    // Standard output and error into one file, as a terminal shows them.
    quv_test::ProcessOptions options;
    options.err = quv_test::Stream::file(dir.file("output"));
    options.out = quv_test::Stream::standardError();
    const int code = quv_test::runToEnd({QUV_SIGNING_SERVICE_PATH, "--config", configFile, "--listen",
                                         "127.0.0.1:0", "--max-lifetime", "5"},
                                        options);
    const std::string output = quv_service_test::readText(dir.file("output"));
    EXPECT_EQ(code, 3) << output;  // the configuration cannot be used
    EXPECT_EQ(output.find("listening"), std::string::npos) << output;
    EXPECT_NE(output.find("SPID 11 KeyID 5: HSM key \"no-such-key\" on token \"" + kToken +
                          "\": cannot read its public key: HSM_ERR_KEY_NOT_FOUND"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find(SoftHsm::instance().userPin()), std::string::npos);
}

}  // namespace
