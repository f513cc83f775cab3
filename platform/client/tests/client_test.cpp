// The Client layer on its own: its status words for local failures, the
// service's words passed through, buffer limits and connection reuse, against
// stand-in servers on loopback.
#include "quv/base64.h"
#include "quv_client.h"
#include "service_fixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using quv_service_test::FakeService;
using quv_service_test::Pki;

Pki& pki() {
    static Pki instance;
    return instance;
}

std::string base64(const std::vector<std::uint8_t>& bytes) { return quv::base64::encode(bytes); }

void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct Outcome {
    std::int32_t rc;
    std::uint32_t status;
};

Outcome sign(const std::string& file1, const std::string& file2, const std::string& param,
             std::uint32_t* sigSize = nullptr, const char* hexId = "00aa",
             std::vector<std::uint8_t>* signature = nullptr) {
    const std::int32_t spid = 1;
    const std::int32_t keyId = 2;
    const std::uint8_t data[4] = {1, 2, 3, 4};
    const std::uint32_t length = sizeof data;
    std::vector<std::uint8_t> sig(256);
    std::uint32_t size = 256;
    std::vector<std::uint8_t> extra(2048);
    std::uint32_t extraSize = 2048;
    std::uint32_t status = 0x11111111u;
    const std::int32_t rc =
        sign_binary(hexId, &spid, &keyId, data, &length, sig.data(), sigSize ? sigSize : &size,
                    extra.data(), &extraSize, file1.c_str(), param.c_str(), file2.c_str(), &status);
    if (signature != nullptr) *signature = sig;
    return {rc, status};
}

class FakeReply : public testing::Test {
protected:
    std::string configFor(const FakeService& fake, const std::string& name) {
        return pki().clientConfig(name, fake.port(), pki().caCert);
    }
};

TEST_F(FakeReply, ServiceStatusWordsPassThrough) {
    FakeService fake(pki(), pki().serverCert, pki().serverKey, "{\"status\":65540}");
    const Outcome out = sign(configFor(fake, "pass"), pki().clientA, "NOTSET");
    EXPECT_NE(out.rc, 0);
    EXPECT_EQ(out.status, 0x00010004u);
}

TEST_F(FakeReply, SignatureLongerThanTheBufferIsRefused) {
    const std::vector<std::uint8_t> big(300, 0x5A);
    FakeService fake(pki(), pki().serverCert, pki().serverKey,
                     "{\"status\":0,\"signature\":\"" + base64(big) + "\"}");
    std::uint32_t size = 256;
    std::vector<std::uint8_t> sig;
    const Outcome out = sign(configFor(fake, "big"), pki().clientA, "NOTSET", &size, "00aa", &sig);
    EXPECT_NE(out.rc, 0);
    EXPECT_EQ(out.status, 0x00010003u);
    EXPECT_EQ(size, 256u);
    EXPECT_EQ(sig, std::vector<std::uint8_t>(256, 0));
}

TEST_F(FakeReply, SuccessReportsTheLengthAndLeavesTheStatusWord) {
    const std::vector<std::uint8_t> bytes = {9, 8, 7, 6, 5};
    FakeService fake(pki(), pki().serverCert, pki().serverKey,
                     "{\"status\":0,\"signature\":\"" + base64(bytes) + "\"}");
    std::uint32_t size = 256;
    std::vector<std::uint8_t> sig;
    const Outcome out = sign(configFor(fake, "ok"), pki().clientA, "NOTSET", &size, "00aa", &sig);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.status, 0x11111111u);
    ASSERT_EQ(size, bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), sig.begin()));
}

TEST_F(FakeReply, ConcurrentCallsReuseTheirConnections) {
    FakeService fake(pki(), pki().serverCert, pki().serverKey,
                     "{\"status\":0,\"permissions\":\"{'a': 1}\"}");
    const std::string config = configFor(fake, "reuse");
    const int before = fake.handshakes();
    for (int i = 0; i < 20; ++i) {
        const char* text = nullptr;
        std::uint32_t status = 0;
        ASSERT_EQ(fetch_user_permissions(&text, config.c_str(), "NOTSET",
                                         pki().clientA.c_str(), &status),
                  0);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "{'a': 1}");
    }
    EXPECT_EQ(fake.handshakes() - before, 1);

    // Several threads at once: each gets its own connection, reused after.
    constexpr int kThreads = 4;
    std::vector<int> good(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const char* text = nullptr;
                std::uint32_t status = 0;
                if (fetch_user_permissions(&text, config.c_str(), "NOTSET",
                                           pki().clientA.c_str(), &status) == 0 &&
                    std::string(text) == "{'a': 1}") {
                    ++good[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int count : good) EXPECT_EQ(count, 10);
    EXPECT_LE(fake.handshakes() - before, 1 + kThreads);
}

// Failures found before or while reaching the service.
struct LocalCase {
    const char* name;
    std::string (*config)();  // clientFile1
    std::string credentials;  // clientFile2 name in the PKI folder ("" = client-a)
    std::string passphrase;
    std::uint32_t status;
};

std::string dirFile(const std::string& name) { return pki().dir + "/" + name; }

std::string configText(const std::string& name, const std::string& text) {
    const std::string path = dirFile(name);
    write(path, text);
    return path;
}

std::string caJson(const std::string& extra) {
    return "{\"service\":\"https://127.0.0.1:1\",\"caFile\":\"ca.pem\"" + extra + "}";
}

const LocalCase kLocalCases[] = {
    {"MissingConfig", [] { return dirFile("no-such-config.json"); }, "", "NOTSET", 0x00010006u},
    {"NotJson", [] { return configText("c1.json", "service = x"); }, "", "NOTSET", 0x00010007u},
    {"NoService", [] { return configText("c2.json", "{\"caFile\":\"ca.pem\"}"); }, "", "NOTSET",
     0x00010007u},
    {"PlainHttp",
     [] { return configText("c3.json", "{\"service\":\"http://127.0.0.1:1\",\"caFile\":\"ca.pem\"}"); },
     "", "NOTSET", 0x00010007u},
    {"ServiceWithPath",
     [] { return configText("c4.json", "{\"service\":\"https://127.0.0.1:1/x\",\"caFile\":\"ca.pem\"}"); },
     "", "NOTSET", 0x00010007u},
    {"PortOutOfRange",
     [] { return configText("c5.json", "{\"service\":\"https://127.0.0.1:70000\",\"caFile\":\"ca.pem\"}"); },
     "", "NOTSET", 0x00010007u},
    {"NoCaFile", [] { return configText("c6.json", "{\"service\":\"https://127.0.0.1:1\"}"); }, "",
     "NOTSET", 0x00010007u},
    {"CaFileMissing",
     [] { return configText("c7.json", "{\"service\":\"https://127.0.0.1:1\",\"caFile\":\"none.pem\"}"); },
     "", "NOTSET", 0x00010007u},
    {"CaFileHoldsNoCertificate",
     [] { return configText("c8.json", "{\"service\":\"https://127.0.0.1:1\",\"caFile\":\"client.ext\"}"); },
     "", "NOTSET", 0x00010007u},
    {"TimeoutZero", [] { return configText("c9.json", caJson(",\"timeoutMs\":0")); }, "", "NOTSET",
     0x00010007u},
    {"TimeoutTooLong", [] { return configText("c10.json", caJson(",\"connectTimeoutMs\":3600000")); },
     "", "NOTSET", 0x00010007u},
    {"TimeoutNotANumber", [] { return configText("c11.json", caJson(",\"timeoutMs\":\"5\"")); }, "",
     "NOTSET", 0x00010007u},
    {"CredentialsMissing", [] { return configText("ok1.json", caJson("")); }, "none.pem", "NOTSET",
     0x00020003u},
    {"CertificateWithoutKey", [] { return configText("ok2.json", caJson("")); }, "client-a.pem",
     "NOTSET", 0x00020003u},
    {"KeyOfAnotherCertificate",
     [] {
         write(dirFile("mixed.pem"), quv_service_test::readText(dirFile("client-a.pem")) +
                                         quv_service_test::readText(dirFile("client-b.key")));
         return configText("ok3.json", caJson(""));
     },
     "mixed.pem", "NOTSET", 0x00020003u},
    {"WrongPassphrase", [] { return configText("ok4.json", caJson("")); }, "client-enc.bundle.pem",
     "wrong", 0x00020003u},
    {"ServiceDown", [] { return configText("ok5.json", caJson("")); }, "", "NOTSET", 0xFFFF0001u},
};

class LocalFailure : public testing::TestWithParam<LocalCase> {};

TEST_P(LocalFailure, SetsItsStatusWord) {
    const LocalCase& c = GetParam();
    const std::string file2 = c.credentials.empty() ? pki().clientA : dirFile(c.credentials);
    const Outcome out = sign(c.config(), file2, c.passphrase);
    EXPECT_NE(out.rc, 0);
    EXPECT_EQ(out.status, c.status) << std::hex << out.status;
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalFailure, testing::ValuesIn(kLocalCases),
                         [](const testing::TestParamInfo<LocalCase>& testInfo) {
                             return std::string(testInfo.param.name);
                         });

TEST(ClientArguments, NullAndInvalidInputsFailWithoutTheService) {
    const std::string config = pki().clientConfig("args", 1, pki().caCert);
    const std::string file2 = pki().clientA;
    EXPECT_EQ(sign(config, file2, "NOTSET", nullptr, "not-hex").status, 0x00010002u);
    EXPECT_EQ(sign(config, file2, "NOTSET", nullptr, "").status, 0x00010002u);
    std::uint32_t status = 0;
    EXPECT_NE(sign_binary(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, &status),
              0);
    EXPECT_EQ(status, 0x00010002u);
    EXPECT_NE(fetch_public_key(nullptr, nullptr, 1, nullptr, nullptr, nullptr, nullptr, nullptr,
                               &status),
              0);
    EXPECT_EQ(status, 0x00050001u);
    EXPECT_NE(fetch_user_permissions(nullptr, config.c_str(), "NOTSET", file2.c_str(), &status), 0);
    EXPECT_EQ(status, 0x00010002u);
    // No status word to write to: still a failure, and nothing is written.
    EXPECT_NE(fetch_user_permissions(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

}  // namespace
