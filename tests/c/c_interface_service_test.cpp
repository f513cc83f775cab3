// Mode 3 through the C interface, against the reference signing service on a
// free loopback port: outputs verify under the service's key, and the
// permissions text is the service's answer for the client.
#include "c_host_expect.h"
#include "service_environment.h"
#include "service_fixture.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using namespace quv_c_test;
using quv_service_test::Pki;
using quv_service_test::ServiceProcess;

// Nothing in this file assigns these two pointers except through the environment below, which is
// handed both. They are null while the program loads, so only code that runs inside a test may
// dereference them.
Pki* pki = nullptr;
ServiceProcess* service = nullptr;
// Registered during static initialisation, so googletest runs its SetUp before the first test.
// Googletest owns the object from then on; nothing here may delete it.
testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new quv_service_test::ServiceEnvironment(pki, service));

// The default for credentials is evaluated at each call, not at load time, so it reads
// pki->clientA only once the environment has set pki. A caller that passes no client configuration
// gets one that names the running service's port and the CA that signed its certificate.
Config serviceConfig(std::int32_t keyId, std::string clientConfig = {},
                     const std::string& credentials = pki->clientA) {
    Config config(quv_config_create());
    // The id is passed with its 0x prefix, so its size is 2 + 24 = 26. NOTSET stands for "no pass
    // phrase", which the encrypted client key case below depends on.
    const std::string hexId = "0x0123456789abcdef01234567", pass = "NOTSET";
    if (clientConfig.empty()) {
        clientConfig = pki->clientConfig("c-interface", service->port(), pki->caCert);
    }
    // EXPECT rather than ASSERT, because ASSERT returns void and cannot be used in a function that
    // returns a Config.
    EXPECT_EQ(quv_config_set_service(config.get(), hexId.data(), hexId.size(), quv_service_test::kSpid,
                                     keyId, clientConfig.c_str(), credentials.c_str(), pass.data(),
                                     pass.size()),
              QUV_SIGN_OK);
    return config;
}

// The calling thread's last error detail.
std::string lastErrorDetail() {
    char text[QUV_ERROR_DETAIL_SIZE];
    std::size_t size = 0;
    // A failed read comes back as a text that no expected detail begins with, so the caller's
    // comparison fails and shows it.
    if (quv_last_error_detail(text, sizeof text, &size) != QUV_SIGN_OK) return "(unreadable)";
    // The size counts the terminating null: an empty detail has size 1 and gives an empty string
    // here.
    return std::string(text, size - 1);
}

TEST(CInterfaceService, SignsFetchesTheKeyAndReadsPermissions) {
    const Config config = serviceConfig(quv_service_test::kKeyA);
    const c_host_outputs out = runMode(config.get(), true);
    // The key id in the configuration and the public key checked here belong together: a test that
    // asks for another key must change both.
    expectOutputs(out, quv_service_test::readText(pki->signingPublicA), pki->publicDerA);
    // Text that is not JSON makes parse throw, and a missing "client" makes at() throw; googletest
    // reports either as a failure of this test.
    const auto permissions = nlohmann::json::parse(std::string(out.permissions));
    EXPECT_EQ(permissions.at("client"), "client-a");
}

TEST(CInterfaceService, RefusedKeyGivesTheLibrarysCode) {
    const Config config = serviceConfig(quv_service_test::kKeyOther);
    std::uint8_t signature[QUV_SIGNATURE_SIZE];
    // Starts at 5, a value no signature has, so the last check can tell that a refused call left
    // the size alone.
    std::size_t size = 5;
    testing::internal::CaptureStdout();
    EXPECT_EQ(quv_sign(config.get(), kData.data(), 1, signature, sizeof signature, &size),
              QUV_SIGN_ERR_SIGNING);
    const std::string printed = testing::internal::GetCapturedStdout();
    // rfind with position 0 can match only at the start, so this is a "begins with" test; the
    // service's own words after the prefix are left open.
    EXPECT_EQ(printed.rfind("[ERROR]Signing server says: ", 0), 0u) << printed;
    EXPECT_EQ(size, 5u);
}

// Why the service could not be used, in the host's last error detail: the
// Client layer's cause, then the status word.
TEST(CInterfaceService, TheLastErrorDetailNamesWhyTheServiceCouldNotBeUsed) {
    // A static local is built when the test body first reaches it, after pki has been set; at
    // namespace scope it would dereference a null pointer.
    static quv_service_test::FakeService wrongName(*pki, pki->wrongNameServerCert,
                                                   pki->wrongNameServerKey, "{\"status\":0}");
    // Kept in a variable because the same port number goes into the client configuration and into
    // the expected message.
    const int closed = quv_service_test::closedPort();
    struct Case {
        const char* name;
        std::string clientConfig;
        std::string credentials;
        std::string cause;
    };
    // A cause is matched as a prefix. Those that end in an open bracket stop where the resolver's
    // or OpenSSL's own wording starts; the others run through to the status word.
    const std::vector<Case> cases = {
        {"closed port", pki->clientConfig("c-closed", closed, pki->caCert), pki->clientA,
         "connection refused by 127.0.0.1:" + std::to_string(closed) +
             " (nothing listens there); status word 0xFFFF0001"},
        {"unresolvable name",
         pki->clientConfig("c-unresolvable", service->port(), pki->caCert, 2000, 5000,
                           "quv-no-such-host.invalid"),
         pki->clientA, "the service's host name quv-no-such-host.invalid does not resolve ("},
        {"untrusted service certificate",
         pki->clientConfig("c-other-ca", service->port(), pki->otherCaCert), pki->clientA,
         "TLS: the service's certificate is not trusted (OpenSSL: "},
        {"name mismatch", pki->clientConfig("c-wrong-name", wrongName.port(), pki->caCert),
         pki->clientA,
         "TLS: the service's certificate does not name 127.0.0.1 (it names DNS:elsewhere.invalid); "
         "status word 0xFFFF0001"},
        {"encrypted client key without pass phrase", "", pki->clientEnc,
         "the client key in " + pki->clientEnc +
             " is encrypted and no pass phrase was given; status word 0x00020003"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case asks for key A, which the first test signs with successfully, so a failure
        // here comes from the case's own client configuration or credentials.
        const Config config = serviceConfig(quv_service_test::kKeyA, c.clientConfig, c.credentials);
        std::uint8_t signature[QUV_SIGNATURE_SIZE];
        std::size_t size = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(quv_sign(config.get(), kData.data(), static_cast<std::uint32_t>(kData.size()),
                           signature, sizeof signature, &size),
                  QUV_SIGN_ERR_SIGNING);
        // The library's console line is the same as ever.
        EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("[ERROR]Signing server says: ", 0), 0u);
        // Read before any further quv call, because the next call that succeeds empties the
        // detail.
        const std::string detail = lastErrorDetail();
        EXPECT_EQ(detail.rfind("getSignatureDataToSign: SIGN_ERR_SIGNING (0x0001000B): the Client "
                               "layer's sign_binary failed: " + c.cause,
                               0),
                  0u)
            << detail;
    }
}

}  // namespace
