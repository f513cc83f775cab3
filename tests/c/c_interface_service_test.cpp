// Mode 3 through the C interface, against the reference signing service on a
// free loopback port: outputs verify under the service's key, and the
// permissions text is the service's answer for the client.
#include "c_host_expect.h"
#include "service_environment.h"
#include "service_fixture.h"

#include <nlohmann/json.hpp>

namespace {

using namespace quv_c_test;
using quv_service_test::Pki;
using quv_service_test::ServiceProcess;

Pki* pki = nullptr;
ServiceProcess* service = nullptr;
testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new quv_service_test::ServiceEnvironment(pki, service));

Config serviceConfig(std::int32_t keyId) {
    Config config(quv_config_create());
    const std::string hexId = "0x0123456789abcdef01234567", pass = "NOTSET";
    const std::string clientConfig = pki->clientConfig("c-interface", service->port(), pki->caCert);
    EXPECT_EQ(quv_config_set_service(config.get(), hexId.data(), hexId.size(), quv_service_test::kSpid,
                                     keyId, clientConfig.c_str(), pki->clientA.c_str(), pass.data(),
                                     pass.size()),
              QUV_SIGN_OK);
    return config;
}

TEST(CInterfaceService, SignsFetchesTheKeyAndReadsPermissions) {
    const Config config = serviceConfig(quv_service_test::kKeyA);
    const c_host_outputs out = runMode(config.get(), true);
    expectOutputs(out, quv_service_test::readText(pki->signingPublicA), pki->publicDerA);
    const auto permissions = nlohmann::json::parse(std::string(out.permissions));
    EXPECT_EQ(permissions.at("client"), "client-a");
}

TEST(CInterfaceService, RefusedKeyGivesTheLibrarysCode) {
    const Config config = serviceConfig(quv_service_test::kKeyOther);
    std::uint8_t signature[QUV_SIGNATURE_SIZE];
    std::size_t size = 5;
    testing::internal::CaptureStdout();
    EXPECT_EQ(quv_sign(config.get(), kData.data(), 1, signature, sizeof signature, &size),
              QUV_SIGN_ERR_SIGNING);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.rfind("[ERROR]Signing server says: ", 0), 0u) << printed;
    EXPECT_EQ(size, 5u);
}

}  // namespace
