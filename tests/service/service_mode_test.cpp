// Mode 3 through the library's exports, against the reference signing service
// (or a misbehaving stand-in) on a free loopback port.
#include "header_fixture.h"
#include "mode_contract.h"
#include "quv/hex.h"
#include "quv_mobile_signing.h"
#include "quv_signing_ptr.h"
#include "service_environment.h"
#include "service_fixture.h"
#include "test_keys.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using quv_test::ModeContract;

using quv_service_test::FakeService;
using quv_service_test::kKeyA;
using quv_service_test::kKeyB;
using quv_service_test::kSpid;
using quv_service_test::Pki;
using quv_service_test::ServiceProcess;

// Limit on the measured time of one failing call. It has to stay above the 5000 ms time-out that
// atPort and fakeReply use by default, or a slow but correct failure would count as a hang.
constexpr auto kCallBound = std::chrono::seconds(8);
// Already in bare digits, so the audit log can be searched for the same text.
const std::string kHexId = "0123456789abcdef01234567";
const std::string kPrefix = "[ERROR]Signing server says: ";

// Null until the environment's SetUp runs, which is after static initialisation. Code that builds
// the parameter lists must therefore not dereference it; the lists hold lambdas that do so once a
// test is running.
Pki* pki = nullptr;
ServiceProcess* service = nullptr;

// The environment keeps references to the two pointers above and fills them before the first test.
// GoogleTest owns and deletes the object. No start function is passed, so the service runs with
// its default settings.
testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new quv_service_test::ServiceEnvironment(pki, service));

using Config = quv::ConfigPtr;

// Plain values from which modeThree makes a configuration. A failure case takes goodSetup and
// changes what it needs, so the defaults must describe a client and key that work.
struct ServiceSetup {
    std::string clientConfig;
    std::string credentials;
    // Passed when the client key needs no pass phrase. With the encrypted client key it leads to a
    // failure, which one case below expects.
    std::string passphrase = "NOTSET";
    std::int32_t spid = kSpid;
    std::int32_t keyId = kKeyA;
};

// Builds a configuration from copies that end with this function, while the caller goes on using
// the result; setServiceParams must therefore not hold on to these addresses. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value.
Config modeThree(const ServiceSetup& setup) {
    Config config(createQUVSigningConfig());
    String hexId = kHexId;
    String file1 = setup.clientConfig;
    String file2 = setup.credentials;
    String param = setup.passphrase;
    std::int32_t spid = setup.spid;
    std::int32_t keyId = setup.keyId;
    const ServiceParams params{&hexId, &spid, &keyId, &file1, &file2, &param};
    EXPECT_EQ(config->setServiceParams(&params), SIGN_OK);
    EXPECT_EQ(config->getMode(), SIGNING_MODE_SERVICE);
    return config;
}

ServiceSetup goodSetup() {
    // Just the first two members are given; pass phrase, SPID and KeyID keep their default
    // initialisers.
    return {pki->clientConfig("client", service->port(), pki->caCert), pki->clientA};
}

// Repeatable test data: the same arguments give the same bytes, so a digest can be computed again
// later. Values wrap at 256: with seed 1, index 9 gives 1 + 279 = 280, stored as 24.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed = 1) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31);
    return out;
}

// Signs into a 256-byte buffer and hands it back. On success it is trimmed to the reported length;
// on failure the caller gets all 256 bytes, so the size alone says nothing about the result.
ResultCode signBytes(ISigningConfig* config, const std::vector<std::uint8_t>& data,
                     std::vector<std::uint8_t>& signature) {
    std::vector<std::uint8_t> buffer(256);
    std::uint32_t length = 0;
    const ResultCode rc = getSignatureDataToSign(config, data.data(),
                                                 static_cast<std::uint32_t>(data.size()),
                                                 buffer.data(), &length);
    if (rc == SIGN_OK) buffer.resize(length);
    signature = buffer;
    return rc;
}

std::string sha256Hex(const std::vector<std::uint8_t>& data) {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
    // EVP_Digest sets n to the digest length, 32 for SHA-256, which gives 64 hex digits.
    return quv::hex::encode(digest, n);
}

// The contract of every mode, with the service's published key of the SPID.
INSTANTIATE_TEST_SUITE_P(Service, ModeContract,
                         testing::Values(quv_test::ModeUnderTest{
                             "Service", [] { return modeThree(goodSetup()); },
                             [] { return quv_service_test::readText(pki->signingPublicA); },
                             [] { return pki->publicDerA; }, quv_service_test::kMaxDataSize}));

// The audit line of a signature names client, key, hexId and the data's
// digest.
TEST(ServiceMode, ASignatureIsAudited) {
    const Config config = modeThree(goodSetup());
    // The length and seed matter for the log check: size=1000 and the digest are computed from
    // exactly these bytes.
    const std::vector<std::uint8_t> data = bytes(1000, 7);
    std::vector<std::uint8_t> signature;
    ASSERT_EQ(signBytes(config.get(), data, signature), SIGN_OK);
    // The whole program shares one service and so one log, which is why the lines are searched for
    // and not compared as a whole. The digest ties the second match to the data signed here.
    const std::string log = quv_service_test::readText(service->auditLog());
    const std::string expected = "request=sign client=\"client-a\"";
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    EXPECT_NE(log.find("spid=7 keyId=3 hexId=" + kHexId + " size=1000 sha256=" +
                       sha256Hex(data) + " result=0x00000000"),
              std::string::npos)
        << log;
}

// A key the client may use that is not the SPID's published key: the header
// would embed the published key and carry the other key's signature. It is
// refused, and the store holds no field 18.
TEST(ServiceMode, HeaderSignedWithAnotherKeyThanTheEmbeddedOneIsRefused) {
    ServiceSetup setup = goodSetup();
    // The service lists this key for client-a, as the permissions test shows, so the refusal below
    // is not about access.
    setup.keyId = quv_service_test::kKeyB;
    const Config config = modeThree(setup);
    const quv::BlobPtr blob = quv_test::sampleStore(bytes(64, 5));
    testing::internal::CaptureStdout();
    EXPECT_EQ(createSigningHeader(blob.get(), config.get()), SIGN_ERR_SIGNING);
    // Unlike a failed Client call, this refusal prints no service message.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    HeaderField field{};
    // Looking the field up after the refusal shows that the half-made signature was not left in
    // the store.
    EXPECT_EQ(blob->getField(18, &field), SIGN_ERR_NO_SUCH_FIELD);
    // Raw signatures with that key are what the client asked for.
    std::vector<std::uint8_t> signature(256);
    std::uint32_t length = 0;
    const std::vector<std::uint8_t> data = bytes(10);
    // The same configuration signs raw data without complaint, which pins the refusal above to the
    // header and its embedded key.
    EXPECT_EQ(getSignatureDataToSign(config.get(), data.data(), 10, signature.data(), &length),
              SIGN_OK);
}

TEST(ServiceMode, PermissionsParseAsJson) {
    const Config config = modeThree(goodSetup());
    String text = "old";
    testing::internal::CaptureStdout();
    ASSERT_EQ(fetchUserPermissions(config.get(), &text), SIGN_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // With exceptions turned off, text that does not parse yields a discarded value. The is_object
    // check then fails and prints the text, where a throw would hide it.
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << text;
    EXPECT_EQ(doc.at("client"), "client-a");
    EXPECT_EQ(doc.at("maxDataSize"), quv_service_test::kMaxDataSize);
    // The nested pairs become objects and the outer list an array. Member order inside an object
    // does not matter, but the array comparison expects the entry for kKeyA before the one for
    // kKeyB.
    const nlohmann::json keys = {{{"keyId", kKeyA}, {"spid", kSpid}},
                                 {{"keyId", kKeyB}, {"spid", kSpid}}};
    EXPECT_EQ(doc.at("keys"), keys);
}

TEST(ServiceMode, PermissionsNeedModeThreeAndAnOutput) {
    Config unset(createQUVSigningConfig());
    String text = "untouched";
    testing::internal::CaptureStdout();
    // A configuration without service parameters is refused without a console line, because no
    // status from a service is involved.
    EXPECT_EQ(fetchUserPermissions(unset.get(), &text), SIGN_ERR_PERMISSIONS);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(text, "untouched");
    const Config config = modeThree(goodSetup());
    // The two null arguments have separate codes; each call passes the other argument valid, so
    // the code can come from one cause alone.
    EXPECT_EQ(fetchUserPermissions(config.get(), nullptr), SIGN_ERR_NULL_OUTPUT);
    EXPECT_EQ(fetchUserPermissions(nullptr, &text), SIGN_ERR_NULL_OBJECT);
}

// One failing call: its code, exactly one console line with the message, and
// a bounded time.
enum class Call { Sign, PublicKey, Permissions };

// One row of the failure table: how to set up, what to call, and what to expect.
struct FailureCase {
    const char* name;
    // A function and not a value, because the table is built before the environment has set pki
    // and service; it runs inside the test.
    std::function<ServiceSetup()> setup;
    Call call;
    // Read by the signing call alone; rows for the other calls pass 0.
    std::size_t dataSize;
    ResultCode expected;
    const char* message;
    const char* cause;  // how what the Client layer says begins (after "<call> failed: ")
};

// Makes the chosen call and returns its result. For signing and permissions it also checks that a
// failure leaves the caller's output as it was.
ResultCode runCall(ISigningConfig* config, Call call, std::size_t dataSize) {
    switch (call) {
        case Call::Sign: {
            std::vector<std::uint8_t> signature;
            // Filled with a pattern so that even a partial write by a failing call shows up.
            std::vector<std::uint8_t> before(256, 0xAB);
            std::uint32_t length = 77;
            const std::vector<std::uint8_t> data = bytes(dataSize);
            const ResultCode rc =
                getSignatureDataToSign(config, data.data(), static_cast<std::uint32_t>(data.size()),
                                       before.data(), &length);
            if (rc != SIGN_OK) {
                EXPECT_EQ(before, std::vector<std::uint8_t>(256, 0xAB));
            }
            return rc;
        }
        case Call::PublicKey: {
            std::vector<std::uint8_t> key(2048);
            std::uint32_t length = 0;
            return fetchPublicKey(config, key.data(), &length);
        }
        case Call::Permissions: {
            String text = "untouched";
            const ResultCode rc = fetchUserPermissions(config, &text);
            if (rc != SIGN_OK) {
                EXPECT_EQ(text, "untouched");
            }
            return rc;
        }
    }
    // Reached just for a value outside the three cases; it gives the function a result on every
    // path.
    return SIGN_OK;
}

class ServiceFailure : public testing::TestWithParam<FailureCase> {};

// With the diagnostics channel on: the console line is the same, and the
// channel's one line names the export, the Client call, its result and the
// status word with its message, and no pass phrase.
TEST_P(ServiceFailure, FailsWithOneLineInBoundedTime) {
    const FailureCase& c = GetParam();
    const ServiceSetup setup = c.setup();
    // Built before the log, the capture and the clock are started, so that only the call under
    // test is logged, printed and timed.
    const Config config = modeThree(setup);
    const std::string log = pki->dir + "/diagnostics-" + c.name + ".log";
    // The checks below expect a single line, so a file left under this name has to go first.
    std::remove(log.c_str());
    setenv("QUV_SIGNING_DIAGNOSTICS", ("file:" + log).c_str(), 1);
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    const ResultCode rc = runCall(config.get(), c.call, c.dataSize);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::string out = testing::internal::GetCapturedStdout();
    // Unset before the checks, and the test uses no ASSERT before this point that could return
    // early, so the setting does not leak into later tests.
    unsetenv("QUV_SIGNING_DIAGNOSTICS");
    EXPECT_EQ(rc, c.expected);
    // Compares the whole output, so the diagnostics channel must not add anything to the console.
    EXPECT_EQ(out, kPrefix + c.message + "\n");
    EXPECT_LT(elapsed, kCallBound);

    const std::string line = quv_service_test::readText(log);
    const char* calls[] = {"sign_binary", "fetch_public_key", "fetch_user_permissions"};
    const char* exports[] = {"getSignatureDataToSign", "fetchPublicKey", "fetchUserPermissions"};
    // The enumerator's value indexes both arrays: Sign is 0, PublicKey 1, Permissions 2.
    // Reordering the enumeration means reordering the arrays as well.
    const auto call = static_cast<std::size_t>(c.call);
    // Searching backwards from position 0 can match at the very start only, so this is a prefix
    // test.
    EXPECT_EQ(line.rfind(std::string("quv_mobile_signing: ") + exports[call] + ": " +
                             signResultName(c.expected),
                         0),
              0u)
        << line;
    EXPECT_NE(line.find(std::string("the Client layer's ") + calls[call] + " failed: " + c.cause),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(std::string(": ") + c.message + "\n"), std::string::npos) << line;
    // The first line feed must also be the last character, which rules out a second line.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    // The placeholder is no secret, so it is not searched for; a real pass phrase must not appear
    // anywhere in the line.
    if (setup.passphrase != "NOTSET") {
        EXPECT_EQ(line.find(setup.passphrase), std::string::npos);
    }
}

// Keeps the running service and the working key, and changes who the client is or how its key is
// opened.
ServiceSetup withCredentials(const std::string& credentials, const std::string& passphrase) {
    ServiceSetup setup = goodSetup();
    setup.credentials = credentials;
    setup.passphrase = passphrase;
    return setup;
}

// Keeps the good client, so the answer depends on the SPID and KeyID alone.
ServiceSetup withKey(std::int32_t spid, std::int32_t keyId) {
    ServiceSetup setup = goodSetup();
    setup.spid = spid;
    setup.keyId = keyId;
    return setup;
}

// Points the good client at another port with the same trusted CA. Cases that are meant to run
// into the time-out pass a short one, such as 300 ms.
ServiceSetup atPort(int port, const std::string& name, int timeoutMs = 5000) {
    ServiceSetup setup = goodSetup();
    setup.clientConfig = pki->clientConfig(name, port, pki->caCert, 2000, timeoutMs);
    return setup;
}

ServiceSetup fakeReply(const std::string& body, quv_service_test::FakeReply how =
                                                     quv_service_test::FakeReply::Whole,
                       int timeoutMs = 5000) {
    // The setup returns just a port number, so the server behind it must outlive this function; a
    // local one would be gone before the call connects.
    static std::vector<std::unique_ptr<FakeService>> fakes;  // alive until exit
    // It presents the real service's certificate and key, so the TLS handshake is not what fails
    // and the reply itself is what gets tested.
    fakes.push_back(std::make_unique<FakeService>(*pki, pki->serverCert, pki->serverKey, body, how));
    return atPort(fakes.back()->port(), "fake", timeoutMs);
}

// A reply whose base64 field `name` carries `size` bytes.
std::string replyWith(const char* name, std::size_t size) {
    // The status is 0, so the reply claims success and its field is what counts: 300 bytes exceed
    // the 256-byte signature buffer, 3000 the 2048-byte key buffer. The cut and slow replies use
    // 256, a size that would fit.
    return std::string("{\"status\":0,\"") + name + "\":\"" +
           quv_test::base64(std::vector<std::uint8_t>(size, 0x5A)) + "\"}";
}

// The content is judged at the call and not when it is set: modeThree still expects SIGN_OK with a
// broken text in the file.
ServiceSetup withConfigText(const std::string& text) {
    ServiceSetup setup = goodSetup();
    setup.clientConfig = pki->dir + "/edited-client.json";
    quv_test::writeFile(setup.clientConfig, text);
    return setup;
}

// These four are shared by several rows. The second stands for a failure to get a complete answer:
// refused connection, untrusted or misnamed server, cut reply, time-out. The third covers a client
// certificate or key turned down on either side, and the fourth a complete reply that makes no
// sense.
const char* const kNotAuthorised = "Client is not authorized to sign data";
const char* const kNotInitialised = "Signing service has not been properly initialized";
const char* const kCertInvalid = "Client certificate is not valid";
const char* const kInternal = "Internal error in signing service";

// Causes that begin with "answered by" belong to rows where the service replied with an error; the
// others are found on the client's side. Only the beginning of a cause is given, since ports and
// paths that may follow differ from run to run.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceFailure,
    testing::Values(
        FailureCase{"UnauthorisedClientSigns", [] { return withCredentials(pki->clientB, "NOTSET"); },
                    Call::Sign, 32, SIGN_ERR_SIGNING, kNotAuthorised,
                    "answered by the service at 127.0.0.1:"},
        FailureCase{"UnauthorisedClientKey",
                    [] { return withCredentials(pki->clientB, "NOTSET"); }, Call::PublicKey, 0,
                    SIGN_ERR_PUBLIC_KEY, kNotAuthorised,
                    "answered by the service at 127.0.0.1:"},
        FailureCase{"UnlistedClientPermissions",
                    [] { return withCredentials(pki->clientB, "NOTSET"); }, Call::Permissions, 0,
                    SIGN_ERR_PERMISSIONS, kNotAuthorised,
                    "answered by the service at 127.0.0.1:"},
        FailureCase{"KeyOfAnotherClient",
                    [] { return withKey(quv_service_test::kSpidOther, quv_service_test::kKeyOther); },
                    Call::Sign, 32, SIGN_ERR_SIGNING, kNotAuthorised,
                    "answered by the service at 127.0.0.1:"},
        FailureCase{"UnknownKeyId", [] { return withKey(kSpid, 99); }, Call::Sign, 32,
                    SIGN_ERR_SIGNING,
                    "Signing service can't link SPID + KeyID combination to valid signing key",
                    "answered by the service at 127.0.0.1:"},
        FailureCase{"UnknownSpidKeyFetch", [] { return withKey(12345, kKeyA); }, Call::PublicKey,
                    0, SIGN_ERR_PUBLIC_KEY, "SPID + KeyID combination is unknown",
                    "answered by the service at 127.0.0.1:"},
        FailureCase{"ScreeningDenial", [] { return goodSetup(); }, Call::Sign,
                    quv_service_test::kMaxDataSize + 1, SIGN_ERR_SIGNING,
                    "Signing request was denied in screening",
                    "answered by the service at 127.0.0.1:"},
        FailureCase{"ServiceDown",
                    [] { return atPort(quv_service_test::closedPort(), "down"); }, Call::Sign, 32,
                    SIGN_ERR_SIGNING, kNotInitialised,
                    "connection refused by 127.0.0.1:"},
        FailureCase{"ServiceCertificateFromAnotherCa",
                    [] {
                        // The service is the running one and works; the client is told to trust a
                        // different CA, so its own check of the server has to end the call.
                        ServiceSetup setup = goodSetup();
                        setup.clientConfig = pki->clientConfig("other-ca", service->port(),
                                                               pki->otherCaCert);
                        return setup;
                    },
                    Call::Sign, 32, SIGN_ERR_SIGNING, kNotInitialised,
                    "TLS: the service's certificate is not trusted (OpenSSL: "},
        FailureCase{"ServiceNameDoesNotMatch",
                    [] {
                        // Would answer, but its certificate names another host.
                        static FakeService fake(*pki, pki->wrongNameServerCert,
                                                pki->wrongNameServerKey,
                                                "{\"status\":0,\"permissions\":\"{}\"}");
                        // The static server is made when the lambda first runs, with pki set by
                        // then, and lives on until exit, so it is still there when the call
                        // connects.
                        return atPort(fake.port(), "wrong-name");
                    },
                    Call::Permissions, 0, SIGN_ERR_PERMISSIONS, kNotInitialised,
                    "TLS: the service's certificate does not name 127.0.0.1 (it names DNS:elsewhere.invalid)"},
        FailureCase{"WrongClientKeyPassphrase",
                    [] { return withCredentials(pki->clientEnc, "not-the-pass-phrase"); },
                    Call::Sign, 32, SIGN_ERR_SIGNING, kCertInvalid,
                    "the pass phrase does not decrypt the client key in "},
        FailureCase{"EncryptedClientKeyWithoutPassphrase",
                    [] { return withCredentials(pki->clientEnc, "NOTSET"); }, Call::PublicKey, 0,
                    SIGN_ERR_PUBLIC_KEY, kCertInvalid,
                    "the client key in "},
        FailureCase{"ClientCertificateFromAnotherCa",
                    [] { return withCredentials(pki->clientRogue, "NOTSET"); }, Call::Sign, 32,
                    SIGN_ERR_SIGNING, kCertInvalid,
                    "answered by the service at 127.0.0.1:"},
        FailureCase{"MalformedReply", [] { return fakeReply("this is not JSON"); }, Call::Sign,
                    32, SIGN_ERR_SIGNING, kInternal,
                    "the reply of 127.0.0.1:"},
        FailureCase{"ReplyWithoutSignature", [] { return fakeReply("{\"status\":0}"); },
                    Call::Sign, 32, SIGN_ERR_SIGNING, kInternal,
                    "the service's reply holds no well-formed \"signature\""},
        FailureCase{"ReplyWithoutKey", [] { return fakeReply("{\"status\":0,\"key\":7}"); },
                    Call::PublicKey, 0, SIGN_ERR_PUBLIC_KEY, kInternal,
                    "the service's reply holds no well-formed \"key\""},
        FailureCase{"SignatureLongerThanTheBuffer", [] { return fakeReply(replyWith("signature", 300)); },
                    Call::Sign, 32, SIGN_ERR_SIGNING, "Allocated buffer for signed content is too small",
                    "the service's signature is longer than the caller's 256-byte buffer"},
        FailureCase{"KeyLongerThanTheBuffer", [] { return fakeReply(replyWith("key", 3000)); },
                    Call::PublicKey, 0, SIGN_ERR_PUBLIC_KEY,
                    "Allocated buffer for signed content is too small",
                    "the service's key is longer than the caller's 2048-byte buffer"},
        FailureCase{"ReplyCutShort",
                    [] { return fakeReply(replyWith("signature", 256), quv_service_test::FakeReply::CutShort); },
                    Call::Sign, 32, SIGN_ERR_SIGNING, kNotInitialised,
                    "the reply of 127.0.0.1:"},
        // Which of the limits ends these first depends on the machine's load.
        FailureCase{"ReplyDripsPastTheTimeOut",
                    [] { return fakeReply(replyWith("signature", 256), quv_service_test::FakeReply::Drip, 300); },
                    Call::Sign, 32, SIGN_ERR_SIGNING, kNotInitialised,
                    "time-out after "},
        FailureCase{"ServiceNeverAnswers",
                    [] {
                        // Static for the same reason as the servers above: the port must stay open
                        // after the lambda returns.
                        static quv_service_test::SilentListener silent;
                        return atPort(silent.port(), "silent", 300);
                    },
                    Call::Sign, 32, SIGN_ERR_SIGNING, kNotInitialised,
                    "time-out after "},
        FailureCase{"InvalidClientConfiguration", [] { return withConfigText("{\"service\": 5}"); },
                    Call::Sign, 32, SIGN_ERR_SIGNING, "Invalid client configuration file",
                    "\"service\" of "}),
    [](const testing::TestParamInfo<FailureCase>& testInfo) {
        // The names become part of the test names, so they must be unique and hold letters, digits
        // or underscores only. The diagnostics file is named after them too, which keeps the logs
        // apart.
        return std::string(testInfo.param.name);
    });

TEST(ServiceMode, ClientConfigurationRemovedAfterSetting) {
    ServiceSetup setup = goodSetup();
    setup.clientConfig = pki->clientConfig("vanishing", service->port(), pki->caCert);
    // The file still exists here, so the configuration is accepted; the failure must come from
    // reading it again when signing.
    const Config config = modeThree(setup);
    // Fatal on failure: with the file still in place, the signature would succeed and the checks
    // below would mean nothing.
    ASSERT_EQ(std::remove(setup.clientConfig.c_str()), 0);
    testing::internal::CaptureStdout();
    std::vector<std::uint8_t> signature;
    EXPECT_EQ(signBytes(config.get(), bytes(16), signature), SIGN_ERR_SIGNING);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              kPrefix + "Cannot read client configuration file\n");
}

}  // namespace
