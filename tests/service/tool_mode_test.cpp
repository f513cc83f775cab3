// quv-sign in mode 3, as users run it, against the reference signing service.
#include "service_environment.h"
#include "service_fixture.h"
#include "test_keys.h"
#include "tool_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using quv_service_test::Pki;
using quv_service_test::ServiceProcess;

Pki* pki = nullptr;
ServiceProcess* service = nullptr;

testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new quv_service_test::ServiceEnvironment(pki, service));

using quv_test::ToolRun;

ToolRun runTool(const std::vector<std::string>& args, const quv_test::ToolInput& input = {}) {
    return quv_test::runProgram(QUV_SIGN_TOOL, args, input);
}

std::vector<std::string> serviceOptions(const std::string& credentials,
                                        std::int32_t keyId = quv_service_test::kKeyA) {
    return {"--service-hexid", "0123456789abcdef01234567", "--spid",
            std::to_string(quv_service_test::kSpid), "--keyid", std::to_string(keyId),
            "--client-config", pki->clientConfig("tool", service->port(), pki->caCert),
            "--client-cert", credentials};
}

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(ToolInServiceMode, SignsDataThatVerifies) {
    const std::vector<std::uint8_t> data(700, 0x42);
    const std::string input = pki->dir + "/tool-data";
    const std::string output = pki->dir + "/tool-sig";
    quv_test::writeFile(input, data);
    const ToolRun run = runTool(with({"sign", input, "-o", output}, serviceOptions(pki->clientA)));
    ASSERT_EQ(run.exit, 0) << run.out << run.err;
    const std::string sig = quv_service_test::readText(output);
    EXPECT_TRUE(quv_test::opensslToolVerifies(pki->signingPublicA, data,
                                              std::vector<std::uint8_t>(sig.begin(), sig.end())));
}

TEST(ToolInServiceMode, PublicKeyIsTheServiceKey) {
    const std::string output = pki->dir + "/tool-key.der";
    const ToolRun run = runTool(with({"pubkey", "-o", output}, serviceOptions(pki->clientA)));
    ASSERT_EQ(run.exit, 0) << run.out << run.err;
    const std::string der = quv_service_test::readText(output);
    EXPECT_EQ(std::vector<std::uint8_t>(der.begin(), der.end()), pki->publicDerA);
}

TEST(ToolInServiceMode, PermissionsPrintJson) {
    const ToolRun run = runTool(with({"permissions"}, serviceOptions(pki->clientA)));
    ASSERT_EQ(run.exit, 0) << run.out << run.err;
    const nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << run.out;
    EXPECT_EQ(doc.at("client"), "client-a");
}

TEST(ToolInServiceMode, JsonResultsOfPermissionsSignAndPubkey) {
    const ToolRun permissions = runTool(with({"permissions", "--json"}, serviceOptions(pki->clientA)));
    ASSERT_EQ(permissions.exit, 0) << permissions.err;
    const nlohmann::json doc = nlohmann::json::parse(permissions.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << permissions.out;
    EXPECT_EQ(doc.at("permissions").at("client"), "client-a");

    const std::string input = pki->dir + "/tool-json-data";
    quv_test::writeFile(input, std::string(300, 'j'));
    const ToolRun sign = runTool(with({"sign", input, "-o", pki->dir + "/tool-json-sig", "--json"},
                                      serviceOptions(pki->clientA)));
    ASSERT_EQ(sign.exit, 0) << sign.err;
    const nlohmann::json signed_ = nlohmann::json::parse(sign.out);
    EXPECT_EQ(signed_.at("size"), 256);
    EXPECT_EQ(signed_.at("inputSize"), 300);
    const ToolRun pubkey = runTool(with({"pubkey", "-o", pki->dir + "/tool-json-key", "--json"},
                                        serviceOptions(pki->clientA)));
    ASSERT_EQ(pubkey.exit, 0) << pubkey.err;
    const nlohmann::json key = nlohmann::json::parse(pubkey.out);
    EXPECT_EQ(key.at("size"), pki->publicDerA.size());
    EXPECT_EQ(key.at("key").get<std::string>().rfind("SHA256:", 0), 0u);
    // The service's published key of the SPID is the key that signed.
    EXPECT_EQ(signed_.at("key"), key.at("key"));
}

TEST(ToolInServiceMode, EncryptedClientKeyWithItsPassphraseFile) {
    const std::string phrase = pki->dir + "/client-phrase";
    quv_test::writeFile(phrase, quv_service_test::kClientPassphrase + "\n");
    ToolRun run = runTool(with({"permissions", "--client-passphrase-file", phrase},
                               serviceOptions(pki->clientEnc)));
    ASSERT_EQ(run.exit, 0) << run.out << run.err;
    EXPECT_TRUE(nlohmann::json::parse(run.out, nullptr, false).is_object()) << run.out;
}

TEST(ToolInServiceMode, RefusalsFailWithTheServiceMessage) {
    const std::string input = pki->dir + "/tool-data2";
    quv_test::writeFile(input, std::string("abc"));
    const ToolRun run = runTool(with({"sign", input, "-o", pki->dir + "/tool-sig2"},
                                     serviceOptions(pki->clientA, 99)));
    // The library's console line reaches the user on standard error; standard
    // output carries only results.
    EXPECT_NE(run.exit, 0);
    EXPECT_NE(run.err.find("[ERROR]Signing server says: Signing service can't link SPID + KeyID "
                           "combination to valid signing key\n"),
              std::string::npos)
        << run.out << run.err;
    EXPECT_EQ(run.out, "");

    const ToolRun denied = runTool(with({"permissions"}, serviceOptions(pki->clientB)));
    EXPECT_NE(denied.exit, 0);
    EXPECT_NE(denied.err.find("[ERROR]Signing server says: Client is not authorized to sign data\n"),
              std::string::npos)
        << denied.out << denied.err;
    EXPECT_EQ(denied.out, "");
}

TEST(ToolInServiceMode, StandardOutputHoldsOnlyTheSignatureWhetherRefusedOrNot) {
    const std::string input = pki->dir + "/tool-data3";
    const std::vector<std::uint8_t> data(333, 0x17);
    quv_test::writeFile(input, data);
    const ToolRun refused = runTool(with({"sign", input, "-o", "-"}, serviceOptions(pki->clientA, 99)));
    EXPECT_EQ(refused.exit, 3);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("[ERROR]Signing server says: "), std::string::npos) << refused.err;

    const ToolRun signed_ = runTool(with({"sign", input, "-o", "-"}, serviceOptions(pki->clientA)));
    ASSERT_EQ(signed_.exit, 0) << signed_.err;
    EXPECT_EQ(signed_.err, "");
    EXPECT_TRUE(quv_test::opensslToolVerifies(
        pki->signingPublicA, data, std::vector<std::uint8_t>(signed_.out.begin(), signed_.out.end())));
}

TEST(ToolInServiceMode, PermissionsReportAFullStandardOutput) {
    quv_test::ToolInput full;
    full.stdoutPath = "/dev/full";
    const ToolRun run = runTool(with({"permissions"}, serviceOptions(pki->clientA)), full);
    EXPECT_EQ(run.exit, 4) << run.err;
    EXPECT_NE(run.err.find("cannot write to standard output"), std::string::npos) << run.err;
}

TEST(ToolInServiceMode, HeaderWithAKeyOtherThanThePublishedOneWritesNoImage) {
    const std::string payload = pki->dir + "/tool-payload";
    const std::string prefix = pki->dir + "/tool-prefix";
    const std::string image = pki->dir + "/tool-image";
    quv_test::writeFile(payload, std::vector<std::uint8_t>(100, 3));
    quv_test::writeFile(prefix, std::vector<std::uint8_t>(128, 1));
    const ToolRun run = runTool(with({"header", "--prefix", prefix, "--payload", payload, "-o", image},
                                     serviceOptions(pki->clientA, quv_service_test::kKeyB)));
    EXPECT_EQ(run.exit, 3) << run.err;
    EXPECT_NE(run.err.find("createSigningHeader: SIGN_ERR_SIGNING"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("cause: the signature does not verify with the public key placed in "
                           "fields 16 and 17"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(std::ifstream(image).good());
}

// Each failure prints the library's line, its cause and, where quv-sign knows
// it, what to do.
TEST(ToolInServiceMode, EachFailureNamesItsCauseAndWhatToDo) {
    const std::string input = pki->dir + "/tool-data4";
    quv_test::writeFile(input, std::string("abc"));
    // The options with another client configuration (or credentials).
    const auto withConfig = [](const std::string& clientConfig,
                               const std::string& credentials = pki->clientA) {
        std::vector<std::string> options = serviceOptions(credentials);
        options[std::find(options.begin(), options.end(), "--client-config") - options.begin() + 1] =
            clientConfig;
        return options;
    };
    static quv_service_test::FakeService wrongName(*pki, pki->wrongNameServerCert,
                                                   pki->wrongNameServerKey, "{\"status\":0}");
    const int closed = quv_service_test::closedPort();
    const std::string closedAt = "127.0.0.1:" + std::to_string(closed);
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string cause;      // follows "cause: the Client layer's sign_binary failed: "
        const char* statusWord;
        const char* hint;       // "" when quv-sign has none to add
    };
    const std::vector<Case> cases = {
        {"unknown key", serviceOptions(pki->clientA, 99),
         "answered by the service at 127.0.0.1:" + std::to_string(service->port()),
         "0x00010004 UnknownSigningKey", ""},
        {"client not allowed", serviceOptions(pki->clientB), "answered by the service at ",
         "0x00020001 NotAuthorised", ""},
        {"closed port", withConfig(pki->clientConfig("tool-down", closed, pki->caCert)),
         "connection refused by " + closedAt + " (nothing listens there)",
         "0xFFFF0001 NotInitialised", "hint: check that the signing service runs and listens there"},
        {"unresolvable name",
         withConfig(pki->clientConfig("tool-unresolvable", service->port(), pki->caCert, 2000, 5000,
                                      "quv-no-such-host.invalid")),
         "the service's host name quv-no-such-host.invalid does not resolve (",
         "0xFFFF0001 NotInitialised", "hint: correct the host name in \"service\""},
        {"untrusted service certificate",
         withConfig(pki->clientConfig("tool-other-ca", service->port(), pki->otherCaCert)),
         // The service sends its CA along, which OpenSSL does not trust.
         "TLS: the service's certificate is not trusted (OpenSSL: self-signed certificate in "
         "certificate chain; the CAs trusted are those of " + pki->otherCaCert + ")",
         "0xFFFF0001 NotInitialised", "hint: let \"caFile\" of the --client-config file hold the CA"},
        {"name mismatch", withConfig(pki->clientConfig("tool-wrong-name", wrongName.port(), pki->caCert)),
         "TLS: the service's certificate does not name 127.0.0.1 (it names DNS:elsewhere.invalid)",
         "0xFFFF0001 NotInitialised", "hint: name the service in \"service\""},
        {"encrypted client key without pass phrase", serviceOptions(pki->clientEnc),
         "the client key in " + pki->clientEnc + " is encrypted and no pass phrase was given",
         "0x00020003 ClientCertInvalid",
         "hint: give the client key's pass phrase with --client-passphrase SOURCE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = runTool(with({"sign", input, "-o", pki->dir + "/tool-sig4"}, c.options));
        EXPECT_EQ(run.exit, 3) << run.err;
        // The library's fixed line, then quv-sign's.
        EXPECT_EQ(run.err.rfind("[ERROR]Signing server says: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("\nquv-sign: getSignatureDataToSign: SIGN_ERR_SIGNING (0x0001000B): "),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("\nquv-sign: cause: the Client layer's sign_binary failed: " + c.cause),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find(std::string("; status word ") + c.statusWord + ": "), std::string::npos)
            << run.err;
        if (*c.hint != '\0') {
            EXPECT_NE(run.err.find(std::string("\nquv-sign: ") + c.hint), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(run.err.find("quv-sign: hint: "), std::string::npos) << run.err;
        }
        EXPECT_EQ(run.out, "");
    }
    // --quiet leaves the cause and the hint out.
    const ToolRun quiet = runTool(with({"sign", input, "-o", pki->dir + "/tool-sig4", "-q"},
                                       cases[2].options));
    EXPECT_EQ(quiet.exit, 3);
    EXPECT_EQ(quiet.err.find("cause: "), std::string::npos) << quiet.err;
    EXPECT_EQ(quiet.err.find("hint: "), std::string::npos) << quiet.err;
}

}  // namespace
