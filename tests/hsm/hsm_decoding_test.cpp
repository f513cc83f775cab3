// How the library reads the layer's results, shown against a scripted layer:
// this program defines HSM_RSA_Sign_b64 and HSM_publicToPEM itself, and those
// definitions take the place of the real layer's when it is linked. Each case
// sets what the layer writes and reports; the library is driven through its
// exports, compiled into this program.

#include "header_fixture.h"
#include "hsm_library.h"
#include "quv/base64.h"
#include "quv/ossl.h"
#include "hsmlib2.h"
#include "quv_mobile_signing.h"
#include "test_keys.h"
#include "util/encoding.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// What the scripted layer does on its next calls, and what it was given.
struct Layer {
    // HSM_RSA_Sign_b64: with no text set, the base64 signature of the data it is
    // given (made with the Rsa2048 test key), in lines of `lineLength`
    // characters ended by `lineEnd`; a lineLength of 0 gives one line.
    int32_t signResult = 0;
    std::optional<std::string> signText;
    std::size_t lineLength = 64;
    std::string lineEnd = "\r\n";
    std::optional<std::uint32_t> reportedCount;  // else the text's length

    // HSM_publicToPEM: with no text set, the test key's PEM public key.
    int32_t pemResult = 0;
    std::optional<std::string> pemText;
    std::optional<std::uint32_t> reportedPemLength;

    // Seen on the last sign call.
    int signCalls = 0;
    int32_t mechanism = -1;
    std::uint32_t reservedWord = 0xFFFFFFFF;
    std::uint32_t countWord = 0xFFFFFFFF;
    std::vector<std::uint8_t> data;
    std::string param1, param2;
};
Layer layer;

std::vector<std::uint8_t> realSignature(const std::vector<std::uint8_t>& data) {
    const auto& key = quv_test::testKey(quv_test::KeyKind::Rsa2048);
    const quv::ossl::File file(std::fopen(key.privatePath.c_str(), "r"));
    const quv::ossl::PKey pkey(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    const quv::ossl::MdCtx ctx(EVP_MD_CTX_new());
    std::vector<std::uint8_t> sig(256);
    std::size_t length = sig.size();
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()), 1);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &length, data.data(), data.size()), 1);
    return sig;
}

std::string lines(const std::string& text, std::size_t lineLength, const std::string& lineEnd) {
    if (lineLength == 0) return text;
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += lineLength) {
        out += text.substr(at, lineLength) + lineEnd;
    }
    return out;
}

std::string base64(const std::vector<std::uint8_t>& bytes) { return quv::base64::encode(bytes); }

}  // namespace

extern "C" {

int32_t HSM_RSA_Sign_b64(const int32_t* mechanism, const uint8_t* data, const uint32_t* dataLength,
                         const char* hsmParam1, const char* hsmParam2, char* text,
                         uint32_t* reserved, uint32_t* textLength) {
    ++layer.signCalls;
    layer.mechanism = *mechanism;
    layer.reservedWord = *reserved;
    layer.countWord = *textLength;
    layer.data.assign(data, data + *dataLength);
    layer.param1 = hsmParam1;
    layer.param2 = hsmParam2;
    if (layer.signResult != 0) return layer.signResult;
    const std::string out = layer.signText ? *layer.signText
                                           : lines(base64(realSignature(layer.data)),
                                                   layer.lineLength, layer.lineEnd);
    // The library's buffer holds HSMLIB2_MAX_SIGNATURE_TEXT characters.
    std::memcpy(text, out.data(), std::min<std::size_t>(out.size(), HSMLIB2_MAX_SIGNATURE_TEXT));
    *textLength = layer.reportedCount ? *layer.reportedCount : static_cast<uint32_t>(out.size());
    return 0;
}

int32_t HSM_publicToPEM(const char* /*hsmParam1*/, const char* /*hsmParam2*/, char* pem,
                        uint32_t* pemLength) {
    if (layer.pemResult != 0) return layer.pemResult;
    const std::string out =
        layer.pemText ? *layer.pemText : quv_test::testKey(quv_test::KeyKind::Rsa2048).publicPem;
    std::memcpy(pem, out.data(), std::min<std::size_t>(out.size(), HSMLIB2_PEM_BUFFER_SIZE));
    *pemLength = layer.reportedPemLength ? *layer.reportedPemLength
                                         : static_cast<uint32_t>(out.size());
    return 0;
}

}  // extern "C"

namespace {

struct ReleaseConfig {
    void operator()(ISigningConfig* c) const { c->release(); }
};
using Config = std::unique_ptr<ISigningConfig, ReleaseConfig>;

Config hsmConfig() {
    Config config(createQUVSigningConfig());
    std::string token = "token-label";
    std::string key = "key-label";
    HsmParams params{&token, &key};
    EXPECT_EQ(config->setHsmParams(&params), SIGN_OK);
    return config;
}

std::string name(ResultCode rc) {
    const char* n = signResultName(rc);
    return n == nullptr ? std::to_string(rc) : n;
}

const std::vector<std::uint8_t> kData = {'d', 'a', 't', 'a', 0, 7};

struct SignCase {
    const char* name;
    std::function<void(Layer&)> script;
    const char* result;
    // The signature expected from the real one (ignored on failure).
    std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> signature;
};

std::vector<std::uint8_t> whole(const std::vector<std::uint8_t>& s) { return s; }

TEST(HsmSignatureText, IsJoinedDecodedAndCheckedAsTheLayerReportsIt) {
    const std::string real = base64(realSignature(kData));
    ASSERT_EQ(real.size(), 344u);
    const SignCase cases[] = {
        {"344 characters without line breaks", [](Layer& l) { l.lineLength = 0; }, "SIGN_OK",
         whole},
        {"64-character lines ended by CR LF", [](Layer&) {}, "SIGN_OK", whole},
        {"64-character lines ended by LF", [](Layer& l) { l.lineEnd = "\n"; }, "SIGN_OK", whole},
        {"76-character lines ended by CR LF, none after the last",
         [&](Layer& l) { l.signText = lines(real, 76, "\r\n").substr(0, 344 + 8); }, "SIGN_OK",
         whole},
        {"a line break inside every group", [&](Layer& l) { l.signText = lines(real, 3, "\n"); },
         "SIGN_OK", whole},
        {"a count of 0", [](Layer& l) { l.reportedCount = 0; }, "SIGN_ERR_SIGNING", whole},
        {"a count above the buffer",
         [](Layer& l) { l.reportedCount = HSMLIB2_MAX_SIGNATURE_TEXT + 1; }, "SIGN_ERR_SIGNING",
         whole},
        {"a count far above the buffer", [](Layer& l) { l.reportedCount = 0xFFFFFFFFu; },
         "SIGN_ERR_SIGNING", whole},
        {"a count that ends inside the text (first 172 characters, no breaks)",
         [](Layer& l) {
             l.lineLength = 0;
             l.reportedCount = 172;
         },
         "SIGN_OK",
         [](const std::vector<std::uint8_t>& s) {
             return std::vector<std::uint8_t>(s.begin(), s.begin() + 129);
         }},
        {"text that is not base64", [](Layer& l) { l.signText = std::string(344, '!'); },
         "SIGN_ERR_SIGNING", whole},
        {"a stray character after 100 good ones",
         [&](Layer& l) { l.signText = real.substr(0, 100) + "*" + real.substr(101); }, "SIGN_OK",
         [](const std::vector<std::uint8_t>& s) {
             return std::vector<std::uint8_t>(s.begin(), s.begin() + 75);
         }},
        {"the layer fails", [](Layer& l) { l.signResult = HSM_ERR_LOGIN; }, "SIGN_ERR_SIGNING",
         whole},
    };
    const Config config = hsmConfig();
    const std::vector<std::uint8_t> expected = realSignature(kData);
    for (const SignCase& c : cases) {
        SCOPED_TRACE(c.name);
        layer = Layer{};
        c.script(layer);
        std::vector<std::uint8_t> out(256, 0xAA);
        std::uint32_t length = 0xDEADBEEF;
        testing::internal::CaptureStdout();
        const ResultCode rc = getSignatureDataToSign(config.get(), kData.data(),
                                                     static_cast<std::uint32_t>(kData.size()),
                                                     out.data(), &length);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_EQ(name(rc), c.result);
        // What the layer was handed: mechanism 15, the data and its length,
        // the two parameters, and both local words preset to 0.
        EXPECT_EQ(layer.signCalls, 1);
        EXPECT_EQ(layer.mechanism, 15);
        EXPECT_EQ(layer.data, kData);
        EXPECT_EQ(layer.param1, "token-label");
        EXPECT_EQ(layer.param2, "key-label");
        EXPECT_EQ(layer.reservedWord, 0u);
        EXPECT_EQ(layer.countWord, 0u);
        if (rc == SIGN_OK) {
            const std::vector<std::uint8_t> want = c.signature(expected);
            EXPECT_EQ(length, want.size());
            EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + length), want);
        } else {
            EXPECT_EQ(length, 0xDEADBEEF);
            EXPECT_EQ(out, std::vector<std::uint8_t>(256, 0xAA));
        }
    }
}

struct PemCase {
    const char* name;
    std::function<void(Layer&)> script;
    const char* result;
    std::size_t keyLength;  // on success
};

std::string withCrLf(const std::string& pem) {
    std::string out;
    for (const char c : pem) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

TEST(HsmPublicKeyText, IsUnwrappedAsTheLayerReportsIt) {
    const auto& key = quv_test::testKey(quv_test::KeyKind::Rsa2048);
    const PemCase cases[] = {
        {"PEM with LF line ends", [](Layer&) {}, "SIGN_OK", 270},
        {"PEM with CR LF line ends", [&](Layer& l) { l.pemText = withCrLf(key.publicPem); },
         "SIGN_OK", 270},
        {"a length of 2048 (the text, then the rest of the buffer)",
         [](Layer& l) { l.reportedPemLength = 2048; }, "SIGN_OK", 270},
        {"a length above the 2048-byte buffer", [](Layer& l) { l.reportedPemLength = 2049; },
         "SIGN_ERR_PUBLIC_KEY", 0},
        {"a length far above the buffer", [](Layer& l) { l.reportedPemLength = 0xFFFFFFFFu; },
         "SIGN_ERR_PUBLIC_KEY", 0},
        {"52 characters", [](Layer& l) { l.pemText = std::string(52, 'A'); }, "SIGN_OK", 0},
        {"the layer fails", [](Layer& l) { l.pemResult = HSM_ERR_KEY_NOT_FOUND; },
         "SIGN_ERR_PUBLIC_KEY", 0},
    };
    const Config config = hsmConfig();
    for (const PemCase& c : cases) {
        SCOPED_TRACE(c.name);
        layer = Layer{};
        c.script(layer);
        std::vector<std::uint8_t> out(2048, 0xAA);
        std::uint32_t length = 0xDEADBEEF;
        testing::internal::CaptureStdout();
        const ResultCode rc = fetchPublicKey(config.get(), out.data(), &length);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_EQ(name(rc), c.result);
        if (rc != SIGN_OK) {
            EXPECT_EQ(length, 0xDEADBEEF);
            continue;
        }
        ASSERT_EQ(length, c.keyLength);
        if (c.keyLength == 270) {
            EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 270), key.publicDer);
        }
    }
}

// The header handler applies its own rule to what mode 2 decoded: only a
// 256-byte signature goes into the header.
TEST(HsmSignatureText, TheHeaderTakesOnlyAFullSignature) {
    const Config config = hsmConfig();
    struct Case {
        const char* name;
        std::optional<std::uint32_t> count;
        const char* result;
    };
    const Case cases[] = {
        {"the whole text", std::nullopt, "SIGN_OK"},
        {"half of the text", 178, "SIGN_ERR_ADD_SIGNATURE"},
        {"no text", 0, "SIGN_ERR_ADD_SIGNATURE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        layer = Layer{};
        layer.reportedCount = c.count;
        const quv_test::StorePtr blob = quv_test::sampleStore(std::vector<std::uint8_t>(40, 9));
        testing::internal::CaptureStdout();
        const ResultCode rc = createSigningHeader(blob.get(), config.get());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(name(rc), c.result);
        if (rc == SIGN_OK) {
            EXPECT_EQ(quv_test::fieldBytes(*blob, 18), realSignature(quv_test::signedBytes(*blob)));
        }
    }
}

}  // namespace
