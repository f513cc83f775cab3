// The signing exports with every allocation made to fail in turn, in each
// mode, and fetchUserPermissions: no crash, no leak, a failure code (never
// SIGN_OK with missing output), outputs untouched on failure. This program puts stand-ins for the HSM and Client layers' functions into
// the library's layer seam for its whole run: they sign with the test key
// through OpenSSL and allocate nothing through operator new, so every failure
// the sweep makes happens in the library's own code.
#include "backends/layers.h"
#include "failing_allocator.h"
#include "header_fixture.h"
#include "result_code.h"
#include "hsmlib2.h"
#include "quv_client.h"
#include "quv_mobile_signing.h"
#include "quv_signing_ptr.h"
#include "test_keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace quv_test;
using quv::BlobPtr;
using quv::ConfigPtr;
using Bytes = std::vector<std::uint8_t>;

EVP_PKEY* signingKey = nullptr;  // loaded once, before any sweep

// RSA PKCS#1 v1.5 SHA-256 into `out` (256 bytes); OpenSSL allocates with malloc.
bool signInto(const std::uint8_t* data, std::uint32_t length, std::uint8_t* out) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t size = 256;
    const bool ok = ctx != nullptr &&
                    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, signingKey) == 1 &&
                    EVP_DigestSign(ctx, out, &size, data, length) == 1 && size == 256;
    EVP_MD_CTX_free(ctx);
    return ok;
}

const char kPermissions[] =
    "{'client': 'client-a', 'keys': [{'spid': 7, 'keyId': 3}, {'spid': 7, 'keyId': 4}], "
    "'note': 'a text long enough that copying it allocates'}";

int32_t hsmSign(const int32_t* mechanism, const uint8_t* data, const uint32_t* dataLength,
                         const char*, const char*, char* text, uint32_t*, uint32_t* textLength) {
    std::uint8_t signature[256];
    if (*mechanism != 15 || !signInto(data, *dataLength, signature)) return 1;
    // Base64 in two lines ended by CR LF.
    char encoded[345];
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded), signature, 256);
    std::memcpy(text, encoded, 172);
    std::memcpy(text + 172, "\r\n", 2);
    std::memcpy(text + 174, encoded + 172, 172);
    std::memcpy(text + 346, "\r\n", 2);
    *textLength = 348;
    return 0;
}

int32_t hsmPublicKey(const char*, const char*, char* pem, uint32_t* pemLength) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, signingKey);
    char* text = nullptr;
    const long length = BIO_get_mem_data(bio, &text);
    std::memcpy(pem, text, static_cast<std::size_t>(length));
    *pemLength = static_cast<std::uint32_t>(length);
    BIO_free(bio);
    return 0;
}

int32_t serviceSign(const char*, const int32_t*, const int32_t*, const uint8_t* data,
                    const uint32_t* dataLength, uint8_t* signature, uint32_t* signatureSize,
                    uint8_t*, uint32_t*, const char*, const char*, const char*, uint32_t* status) {
    if (!signInto(data, *dataLength, signature)) {
        *status = 0x00010001;
        return 1;
    }
    *signatureSize = 256;
    return 0;
}

int32_t servicePublicKey(const char*, const int32_t*, int32_t, uint8_t* key, uint32_t* keySize,
                         const char*, const char*, const char*, uint32_t*) {
    unsigned char* der = nullptr;
    const int length = i2d_PublicKey(signingKey, &der);
    std::memcpy(key, der, static_cast<std::size_t>(length));
    *keySize = static_cast<std::uint32_t>(length);
    OPENSSL_free(der);
    return 0;
}

int32_t servicePermissions(const char** text, const char*, const char*, const char*, uint32_t*) {
    *text = kPermissions;
    return 0;
}

const quv::Layers kStandIns{hsmSign,          hsmPublicKey, serviceSign, servicePublicKey,
                            servicePermissions, nullptr,      nullptr};
const quv::ScopedLayers kInUse(kStandIns);

using alloc::sweep;


ConfigPtr hsmConfig() {
    ConfigPtr config(createQUVSigningConfig());
    std::string token = "token", key = "key";
    const HsmParams params{&token, &key};
    EXPECT_EQ(config->setHsmParams(&params), SIGN_OK);
    return config;
}

ConfigPtr serviceConfig(const TempDir& dir) {
    writeFile(dir.file("client.json"), std::string("{}"));
    writeFile(dir.file("client.pem"), std::string("pem"));
    ConfigPtr config(createQUVSigningConfig());
    std::string hexId = "00112233445566778899aabb", f1 = dir.file("client.json"),
                f2 = dir.file("client.pem"), param = "NOTSET";
    std::int32_t spid = 7, keyId = 3;
    const ServiceParams params{&hexId, &spid, &keyId, &f1, &f2, &param};
    EXPECT_EQ(config->setServiceParams(&params), SIGN_OK);
    return config;
}

class ModeAllocationFailures : public testing::TestWithParam<SigningMode> {
protected:
    static void SetUpTestSuite() {
        FILE* f = std::fopen(testKey(KeyKind::Rsa2048).privatePath.c_str(), "r");
        signingKey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        ASSERT_NE(signingKey, nullptr);
    }
    static void TearDownTestSuite() { EVP_PKEY_free(signingKey); }

    void SetUp() override {
        switch (GetParam()) {
            case SIGNING_MODE_LOCAL_KEY: config = localKeyConfig(testKey(KeyKind::Rsa2048).privatePath); break;
            case SIGNING_MODE_HSM: config = hsmConfig(); break;
            default: config = serviceConfig(dir); break;
        }
        // Warm-up: statics built on first use are allocated before counting.
        Bytes out(2048);
        std::uint32_t length = 0;
        getSignatureDataToSign(config.get(), out.data(), 1, out.data(), &length);
        fetchPublicKey(config.get(), out.data(), &length);
    }

    TempDir dir;
    ConfigPtr config;
    const std::string& publicPem = testKey(KeyKind::Rsa2048).publicPem;
};

TEST_P(ModeAllocationFailures, GetSignatureDataToSign) {
    const Bytes data = samplePayload(700);
    const int points = sweep([&](const auto& arm) {
        Bytes sig(256, 0xCC);
        std::uint32_t length = 0xDEAD;
        arm();
        const ResultCode rc = getSignatureDataToSign(config.get(), data.data(), 700, sig.data(), &length);
        alloc::disarm();
        if (rc == SIGN_OK) {
            EXPECT_EQ(length, 256u);
            EXPECT_TRUE(verifiesWith(publicPem, data, sig));
            return;
        }
        EXPECT_EQ(rc, SIGN_ERR_NO_MEMORY);
        EXPECT_EQ(sig, Bytes(256, 0xCC));
        EXPECT_EQ(length, 0xDEADu);
    });
    EXPECT_GE(points, 2);
    std::cout << "[ points ] mode " << GetParam() << " getSignatureDataToSign: " << points << "\n";
}

TEST_P(ModeAllocationFailures, FetchPublicKey) {
    const int points = sweep([&](const auto& arm) {
        Bytes key(2048, 0xCC);
        std::uint32_t length = 0xDEAD;
        arm();
        const ResultCode rc = fetchPublicKey(config.get(), key.data(), &length);
        alloc::disarm();
        if (rc == SIGN_OK) {
            key.resize(length);
            EXPECT_EQ(key, testKey(KeyKind::Rsa2048).publicDer);
            return;
        }
        EXPECT_EQ(rc, SIGN_ERR_NO_MEMORY);
        EXPECT_EQ(key, Bytes(2048, 0xCC));
        EXPECT_EQ(length, 0xDEADu);
    });
    EXPECT_GE(points, 1);
    std::cout << "[ points ] mode " << GetParam() << " fetchPublicKey: " << points << "\n";
}

TEST_P(ModeAllocationFailures, CreateSigningHeader) {
    const std::set<ResultCode> allowed = {SIGN_ERR_NO_MEMORY, SIGN_ERR_ADD_SIZE, SIGN_ERR_ADD_MODULUS,
                                          SIGN_ERR_ADD_EXPONENT, SIGN_ERR_ADD_SIGNATURE};
    const int points = sweep([&](const auto& arm) {
        BlobPtr blob(createQUVSigningBlob());
        fillStore(*blob, samplePrefix(), samplePayload(300));
        arm();
        const ResultCode rc = createSigningHeader(blob.get(), config.get());
        alloc::disarm();
        if (rc == SIGN_OK) {
            ASSERT_EQ(blob->getFieldCount(), 20u);
            EXPECT_TRUE(verifiesWith(publicPem, signedPart(layOutImage(*blob)), fieldBytes(*blob, 18)));
            return;
        }
        EXPECT_TRUE(allowed.count(rc)) << quv_test::Code(rc);
        // The store holds the caller's 16 fields plus what was added before the
        // failure, or nothing at all when it emptied itself.
        const std::uint32_t count = blob->getFieldCount();
        EXPECT_TRUE(count == 0 || (count >= 16 && count < 20)) << count;
    });
    EXPECT_GE(points, 5);
    std::cout << "[ points ] mode " << GetParam() << " createSigningHeader: " << points << "\n";
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeAllocationFailures,
                         testing::Values(SIGNING_MODE_LOCAL_KEY, SIGNING_MODE_HSM, SIGNING_MODE_SERVICE),
                         [](const testing::TestParamInfo<SigningMode>& mode) {
                             switch (mode.param) {
                                 case SIGNING_MODE_LOCAL_KEY: return std::string("LocalKey");
                                 case SIGNING_MODE_HSM: return std::string("Hsm");
                                 default: return std::string("Service");
                             }
                         });

TEST(PermissionsAllocationFailures, StringUntouchedUnlessComplete) {
    TempDir dir;
    ConfigPtr config = serviceConfig(dir);
    String warm;
    fetchUserPermissions(config.get(), &warm);
    std::string expected = kPermissions;
    for (char& c : expected) {
        if (c == '\'') c = '"';
    }
    const int points = sweep([&](const auto& arm) {
        String text = "host text";
        arm();
        const ResultCode rc = fetchUserPermissions(config.get(), &text);
        alloc::disarm();
        if (rc == SIGN_OK) {
            EXPECT_EQ(text, expected);
            return;
        }
        EXPECT_EQ(rc, SIGN_ERR_NO_MEMORY);
        EXPECT_EQ(text, "host text");
    });
    EXPECT_GE(points, 1);
    std::cout << "[ points ] fetchUserPermissions: " << points << "\n";
}

}  // namespace
