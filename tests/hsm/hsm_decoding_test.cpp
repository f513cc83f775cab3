// How the library reads the layer's results, shown against a scripted layer:
// this program puts its own HSM_RSA_Sign_b64 and HSM_publicToPEM into the
// library's layer seam for its whole run. Each case sets what the layer
// writes and reports; the library is driven through its exports, linked into
// this program with the static core (where the seam is).

#include "backends/layers.h"
#include "header_fixture.h"
#include "result_code.h"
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

using quv_test::Code;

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
    int pemCalls = 0;

    // The token's key pair: it signs, and its public half is the PEM text.
    quv_test::KeyKind key = quv_test::KeyKind::Rsa2048;

    // Seen on the last sign call.
    int signCalls = 0;
    int32_t mechanism = -1;
    std::uint32_t reservedWord = 0xFFFFFFFF;
    std::uint32_t countWord = 0xFFFFFFFF;
    std::vector<std::uint8_t> data;
    std::string param1, param2;
};
Layer layer;

std::vector<std::uint8_t> realSignature(const std::vector<std::uint8_t>& data,
                                        quv_test::KeyKind kind = quv_test::KeyKind::Rsa2048) {
    const auto& key = quv_test::testKey(kind);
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

int32_t scriptedSign(const int32_t* mechanism, const uint8_t* data, const uint32_t* dataLength,
                     const char* hsmParam1, const char* hsmParam2, char* text, uint32_t* reserved,
                     uint32_t* textLength) {
    ++layer.signCalls;
    layer.mechanism = *mechanism;
    layer.reservedWord = *reserved;
    layer.countWord = *textLength;
    layer.data.assign(data, data + *dataLength);
    layer.param1 = hsmParam1;
    layer.param2 = hsmParam2;
    if (layer.signResult != 0) return layer.signResult;
    const std::string out = layer.signText ? *layer.signText
                                           : lines(base64(realSignature(layer.data, layer.key)),
                                                   layer.lineLength, layer.lineEnd);
    // The library's buffer holds HSMLIB2_MAX_SIGNATURE_TEXT characters.
    std::memcpy(text, out.data(), std::min<std::size_t>(out.size(), HSMLIB2_MAX_SIGNATURE_TEXT));
    *textLength = layer.reportedCount ? *layer.reportedCount : static_cast<uint32_t>(out.size());
    return 0;
}

int32_t scriptedPublicKey(const char* /*hsmParam1*/, const char* /*hsmParam2*/, char* pem,
                          uint32_t* pemLength) {
    ++layer.pemCalls;
    if (layer.pemResult != 0) return layer.pemResult;
    const std::string out = layer.pemText ? *layer.pemText : quv_test::testKey(layer.key).publicPem;
    std::memcpy(pem, out.data(), std::min<std::size_t>(out.size(), HSMLIB2_PEM_BUFFER_SIZE));
    *pemLength = layer.reportedPemLength ? *layer.reportedPemLength
                                         : static_cast<uint32_t>(out.size());
    return 0;
}

const quv::Layers kScriptedLayers = [] {
    quv::Layers table = quv::importedLayers();
    table.HSM_RSA_Sign_b64 = scriptedSign;
    table.HSM_publicToPEM = scriptedPublicKey;
    return table;
}();
const quv::ScopedLayers kScripted(kScriptedLayers);

struct ReleaseConfig {
    void operator()(ISigningConfig* c) const { c->release(); }
};
using Config = std::unique_ptr<ISigningConfig, ReleaseConfig>;

// The library keeps each token key's public half by token and key label: a
// key label of its own starts with none kept.
Config hsmConfig(std::string key = "key-label") {
    Config config(createQUVSigningConfig());
    std::string token = "token-label";
    HsmParams params{&token, &key};
    EXPECT_EQ(config->setHsmParams(&params), SIGN_OK);
    return config;
}

const std::vector<std::uint8_t> kData = {'d', 'a', 't', 'a', 0, 7};

struct SignCase {
    const char* name;
    std::function<void(Layer&)> script;
    ResultCode result;
    // The signature expected from the real one (ignored on failure).
    std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> signature;
};

std::vector<std::uint8_t> whole(const std::vector<std::uint8_t>& s) { return s; }

TEST(HsmSignatureText, IsJoinedDecodedAndCheckedAsTheLayerReportsIt) {
    const std::string real = base64(realSignature(kData));
    ASSERT_EQ(real.size(), 344u);
    const SignCase cases[] = {
        {"344 characters without line breaks", [](Layer& l) { l.lineLength = 0; }, SIGN_OK,
         whole},
        {"64-character lines ended by CR LF", [](Layer&) {}, SIGN_OK, whole},
        {"64-character lines ended by LF", [](Layer& l) { l.lineEnd = "\n"; }, SIGN_OK, whole},
        {"76-character lines ended by CR LF, none after the last",
         [&](Layer& l) { l.signText = lines(real, 76, "\r\n").substr(0, 344 + 8); }, SIGN_OK,
         whole},
        {"a line break inside every group", [&](Layer& l) { l.signText = lines(real, 3, "\n"); },
         SIGN_OK, whole},
        {"a count of 0", [](Layer& l) { l.reportedCount = 0; }, SIGN_ERR_SIGNING, whole},
        {"a count above the buffer",
         [](Layer& l) { l.reportedCount = HSMLIB2_MAX_SIGNATURE_TEXT + 1; }, SIGN_ERR_SIGNING,
         whole},
        {"a count far above the buffer", [](Layer& l) { l.reportedCount = 0xFFFFFFFFu; },
         SIGN_ERR_SIGNING, whole},
        // What does not decode to the whole signature does not verify with the
        // token's public key, and is refused like any wrong signature.
        {"a count that ends inside the text (first 172 characters, no breaks)",
         [](Layer& l) {
             l.lineLength = 0;
             l.reportedCount = 172;
         },
         SIGN_ERR_SIGNING, whole},
        {"text that is not base64", [](Layer& l) { l.signText = std::string(344, '!'); },
         SIGN_ERR_SIGNING, whole},
        {"a stray character after 100 good ones",
         [&](Layer& l) { l.signText = real.substr(0, 100) + "*" + real.substr(101); },
         SIGN_ERR_SIGNING, whole},
        {"a whole signature of other data",
         [&](Layer& l) { l.signText = base64(realSignature({'o', 't', 'h', 'e', 'r'})); },
         SIGN_ERR_SIGNING, whole},
        {"the token's public key unreadable", [](Layer& l) { l.pemResult = HSM_ERR_KEY_NOT_FOUND; },
         SIGN_ERR_SIGNING, whole},
        {"the layer fails", [](Layer& l) { l.signResult = HSM_ERR_LOGIN; }, SIGN_ERR_SIGNING,
         whole},
    };
    const std::vector<std::uint8_t> expected = realSignature(kData);
    int caseNumber = 0;
    for (const SignCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case with nothing kept: the token's public key is read.
        const std::string keyLabel = "joined-" + std::to_string(++caseNumber);
        const Config config = hsmConfig(keyLabel);
        layer = Layer{};
        c.script(layer);
        std::vector<std::uint8_t> out(256, 0xAA);
        std::uint32_t length = 0xDEADBEEF;
        testing::internal::CaptureStdout();
        const ResultCode rc = getSignatureDataToSign(config.get(), kData.data(),
                                                     static_cast<std::uint32_t>(kData.size()),
                                                     out.data(), &length);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_EQ(Code(rc), Code(c.result));
        // What the layer was handed: mechanism 15, the data and its length,
        // the two parameters, and both local words preset to 0.
        EXPECT_EQ(layer.signCalls, 1);
        EXPECT_EQ(layer.mechanism, 15);
        EXPECT_EQ(layer.data, kData);
        EXPECT_EQ(layer.param1, "token-label");
        EXPECT_EQ(layer.param2, keyLabel);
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
    ResultCode result;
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
        {"PEM with LF line ends", [](Layer&) {}, SIGN_OK, 270},
        {"PEM with CR LF line ends", [&](Layer& l) { l.pemText = withCrLf(key.publicPem); },
         SIGN_OK, 270},
        {"a length of 2048 (the text, then the rest of the buffer)",
         [](Layer& l) { l.reportedPemLength = 2048; }, SIGN_OK, 270},
        {"a length above the 2048-byte buffer", [](Layer& l) { l.reportedPemLength = 2049; },
         SIGN_ERR_PUBLIC_KEY, 0},
        {"a length far above the buffer", [](Layer& l) { l.reportedPemLength = 0xFFFFFFFFu; },
         SIGN_ERR_PUBLIC_KEY, 0},
        {"52 characters", [](Layer& l) { l.pemText = std::string(52, 'A'); }, SIGN_OK, 0},
        {"the layer fails", [](Layer& l) { l.pemResult = HSM_ERR_KEY_NOT_FOUND; },
         SIGN_ERR_PUBLIC_KEY, 0},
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
        ASSERT_EQ(Code(rc), Code(c.result));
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

// Only a signature that verifies goes into the header: a part of one is
// refused by the back-end already.
TEST(HsmSignatureText, TheHeaderTakesOnlyAFullSignature) {
    const Config config = hsmConfig();
    struct Case {
        const char* name;
        std::optional<std::uint32_t> count;
        ResultCode result;
    };
    const Case cases[] = {
        {"the whole text", std::nullopt, SIGN_OK},
        {"half of the text", 178, SIGN_ERR_SIGNING},
        {"no text", 0, SIGN_ERR_SIGNING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        layer = Layer{};
        layer.reportedCount = c.count;
        const quv_test::StorePtr blob = quv_test::sampleStore(std::vector<std::uint8_t>(40, 9));
        testing::internal::CaptureStdout();
        const ResultCode rc = createSigningHeader(blob.get(), config.get());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(Code(rc), Code(c.result));
        if (rc == SIGN_OK) {
            EXPECT_EQ(quv_test::fieldBytes(*blob, 18), realSignature(quv_test::signedBytes(*blob)));
        }
    }
}

// A token whose public key object is not its private key's half: the raw
// signature and the header are refused, and the store gets no field 18.
TEST(HsmSignatureText, ASignatureOfAnotherKeyThanTheTokensPublicKeyIsRefused) {
    const Config config = hsmConfig("mismatched-halves");
    layer = Layer{};
    layer.pemText = quv_test::testKey(quv_test::KeyKind::Rsa2048E3).publicPem;
    std::vector<std::uint8_t> out(256, 0xAA);
    std::uint32_t length = 0xDEADBEEF;
    EXPECT_EQ(Code(getSignatureDataToSign(config.get(), kData.data(),
                                          static_cast<std::uint32_t>(kData.size()), out.data(),
                                          &length)),
              Code(SIGN_ERR_SIGNING));
    EXPECT_EQ(length, 0xDEADBEEF);
    const quv_test::StorePtr blob = quv_test::sampleStore(std::vector<std::uint8_t>(40, 9));
    EXPECT_EQ(Code(createSigningHeader(blob.get(), config.get())), Code(SIGN_ERR_SIGNING));
    HeaderField field{};
    EXPECT_EQ(blob->getField(18, &field), SIGN_ERR_NO_SUCH_FIELD);
}

// The token key's public half is read once and kept: again only when a
// signature does not verify with it (a key rotated on the token), and by every
// fetchPublicKey.
TEST(HsmPublicKeyKept, IsReadAgainOnlyWhenASignatureDoesNotVerifyWithIt) {
    using quv_test::KeyKind;
    const Config config = hsmConfig("kept");
    const auto sign = [&config](const std::vector<std::uint8_t>& data) {
        std::vector<std::uint8_t> out(256, 0xAA);
        std::uint32_t length = 0;
        const ResultCode rc = getSignatureDataToSign(
            config.get(), data.data(), static_cast<std::uint32_t>(data.size()), out.data(), &length);
        out.resize(rc == SIGN_OK ? length : 0);
        return std::make_pair(rc, out);
    };
    layer = Layer{};
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Code(sign(kData).first), Code(SIGN_OK));
    EXPECT_EQ(layer.signCalls, 5);
    EXPECT_EQ(layer.pemCalls, 1);
    // Kept: the token's public key object is not asked again.
    layer.pemResult = HSM_ERR_DEVICE;
    EXPECT_EQ(Code(sign(kData).first), Code(SIGN_OK));
    EXPECT_EQ(layer.pemCalls, 1);
    layer.pemResult = 0;

    // A key pair rotated on the token: the kept key does not verify the new
    // signature, the token's key is read again, and it does.
    layer.key = KeyKind::Rsa2048E3;
    const auto [rotatedRc, rotated] = sign(kData);
    ASSERT_EQ(Code(rotatedRc), Code(SIGN_OK));
    EXPECT_EQ(layer.pemCalls, 2);
    EXPECT_TRUE(quv_test::verifiesWith(quv_test::testKey(KeyKind::Rsa2048E3).publicPem, kData,
                                       rotated));
    EXPECT_EQ(Code(sign(kData).first), Code(SIGN_OK));
    EXPECT_EQ(layer.pemCalls, 2);

    // A wrong signature: read again once, and refused.
    layer.signText = base64(realSignature({'o', 't', 'h', 'e', 'r'}, KeyKind::Rsa2048E3));
    EXPECT_EQ(Code(sign(kData).first), Code(SIGN_ERR_SIGNING));
    EXPECT_EQ(layer.pemCalls, 3);
    // ... and when the token's key cannot be read then either.
    layer.pemResult = HSM_ERR_DEVICE;
    EXPECT_EQ(Code(sign(kData).first), Code(SIGN_ERR_SIGNING));
    EXPECT_EQ(layer.pemCalls, 4);
    layer = Layer{};

    // fetchPublicKey reads the token every time, and what it reads is kept.
    layer.key = KeyKind::Rsa2048E3;
    std::vector<std::uint8_t> der(2048);
    std::uint32_t length = 0;
    ASSERT_EQ(Code(fetchPublicKey(config.get(), der.data(), &length)), Code(SIGN_OK));
    ASSERT_EQ(Code(fetchPublicKey(config.get(), der.data(), &length)), Code(SIGN_OK));
    EXPECT_EQ(layer.pemCalls, 2);
    EXPECT_EQ(Code(sign(kData).first), Code(SIGN_OK));
    EXPECT_EQ(layer.pemCalls, 2);
}

TEST(HsmPublicKeyKept, AtMostFourKeysTheOneUsedLongestAgoMakingRoom) {
    layer = Layer{};
    const auto signWith = [](const std::string& label) {
        const Config config = hsmConfig(label);
        std::vector<std::uint8_t> out(256);
        std::uint32_t length = 0;
        return getSignatureDataToSign(config.get(), kData.data(),
                                      static_cast<std::uint32_t>(kData.size()), out.data(), &length);
    };
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(Code(signWith("bounded-" + std::to_string(i))), Code(SIGN_OK));
    }
    EXPECT_EQ(layer.pemCalls, 5);
    for (int i = 1; i < 5; ++i) EXPECT_EQ(Code(signWith("bounded-" + std::to_string(i))), Code(SIGN_OK));
    EXPECT_EQ(layer.pemCalls, 5) << "the last four are kept";
    EXPECT_EQ(Code(signWith("bounded-0")), Code(SIGN_OK));
    EXPECT_EQ(layer.pemCalls, 6) << "the first made room for the fifth";
}

}  // namespace
