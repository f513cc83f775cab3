// A failed createSigningHeader leaves the caller's store as it was: after each
// kind of failure (no mode set, a key file that is gone, a key that is not
// RSA-2048, a refusal of the HSM or of the signing service) the same store
// makes a good header with a good configuration, through C++ and through the
// C interface. The HSM and Client layers are scripted stand-ins in the
// library's layer seam that hand out the test key's public half and refuse to
// sign; this program links the library's core and the C interface's objects,
// so both reach the one seam.
#include "backends/layers.h"
#include "header_fixture.h"
#include "quv_mobile_signing.h"
#include "quv_signing_c.h"
#include "quv_signing_ptr.h"
#include "test_keys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using quv_test::KeyKind;
using quv_test::testKey;
using Bytes = std::vector<std::uint8_t>;

const std::string& goodPem() { return testKey(KeyKind::Rsa2048).publicPem; }

// Writes none of its outputs. The case can end in SIGN_ERR_SIGNING only if the public key call
// succeeds, which is why hsmPublicKey below works while this one refuses.
int32_t hsmRefuses(const int32_t*, const uint8_t*, const uint32_t*, const char*, const char*,
                   char*, uint32_t*, uint32_t*) {
    return 7;  // the token refused the signing operation
}

int32_t hsmPublicKey(const char*, const char*, char* pem, uint32_t* pemLength) {
    // The text goes over without a terminating null; its length is reported through pemLength.
    std::memcpy(pem, goodPem().data(), goodPem().size());
    *pemLength = static_cast<std::uint32_t>(goodPem().size());
    return 0;
}

// Reports the refusal twice, as a status word and as a nonzero return, and leaves the output
// buffers and their sizes untouched.
int32_t serviceRefuses(const char*, const int32_t*, const int32_t*, const uint8_t*,
                       const uint32_t*, uint8_t*, uint32_t*, uint8_t*, uint32_t*, const char*,
                       const char*, const char*, uint32_t* status) {
    *status = 0x00010001u;  // the service's refusal
    return 1;
}

int32_t servicePublicKey(const char*, const int32_t*, int32_t, uint8_t* key, uint32_t* keySize,
                         const char*, const char*, const char*, uint32_t*) {
    // The service layer hands over DER where the HSM layer hands over PEM: one key in two
    // encodings.
    const Bytes& der = testKey(KeyKind::Rsa2048).publicDer;
    std::memcpy(key, der.data(), der.size());
    *keySize = static_cast<std::uint32_t>(der.size());
    return 0;
}

int32_t noPermissions(const char**, const char*, const char*, const char*, uint32_t*) { return 1; }

// The initialiser is positional, so the functions must stand in the order of the members of
// quv::Layers; the last two members stay null.
const quv::Layers kRefusingLayers{hsmRefuses,    hsmPublicKey, serviceRefuses, servicePublicKey,
                                  noPermissions, nullptr,      nullptr};
const quv::ScopedLayers kInUse(kRefusingLayers);

// The failing configurations, each made by the calls of one interface.
enum class Failure { NoMode, KeyFileGone, NotRsa2048, HsmRefuses, ServiceRefuses };
struct Case {
    const char* name;
    Failure failure;
    // The C test compares its quv_result with this same value, so both interfaces have to give the
    // same number for a failure.
    ResultCode expected;
};
// The cases fail at different depths. The first two yield no public key; the third yields one
// whose modulus is 3072 / 8 = 384 bytes where RSA-2048 has 256; the last two have a good public
// key and fail only at the signature.
const Case kCases[] = {
    {"no mode set", Failure::NoMode, SIGN_ERR_PUBLIC_KEY},
    {"key file gone", Failure::KeyFileGone, SIGN_ERR_PUBLIC_KEY},
    {"3072-bit key", Failure::NotRsa2048, SIGN_ERR_MODULUS},
    {"HSM refuses to sign", Failure::HsmRefuses, SIGN_ERR_SIGNING},
    {"service refuses to sign", Failure::ServiceRefuses, SIGN_ERR_SIGNING},
};

// A copy of the 2048-bit key that the case can remove.
std::string keyCopy(quv_test::TempDir& dir) {
    // The name is fixed, so two copies in one directory would overwrite each other; both tests
    // make a new TempDir for each case.
    const std::string path = dir.file("key.pem");
    quv_test::writeFile(path, quv_test::readFile(testKey(KeyKind::Rsa2048).privatePath));
    return path;
}

// ---- C++ --------------------------------------------------------------------

quv::ConfigPtr cppConfig(Failure failure, quv_test::TempDir& dir) {
    quv::ConfigPtr config(createQUVSigningConfig());
    // The parameter struct holds pointers to these two strings, so both must live until the setter
    // has returned.
    const auto local = [&config](std::string path) {
        std::string passphrase = "NOTSET";
        const LocalKeyParams params{&path, &passphrase};
        EXPECT_EQ(config->setLocalKeyParams(&params), SIGN_OK);
    };
    switch (failure) {
        case Failure::NoMode:
            break;
        case Failure::KeyFileGone: {
            const std::string path = keyCopy(dir);
            local(path);
            // Removed only after the setter has accepted the path, so that the loss shows up in
            // createSigningHeader and not here.
            std::remove(path.c_str());
            break;
        }
        case Failure::NotRsa2048:
            // The setter takes a key of this size without complaint; the size is refused only when
            // the header is made.
            local(testKey(KeyKind::Rsa3072).privatePath);
            break;
        case Failure::HsmRefuses: {
            std::string token = "token", key = "key";
            const HsmParams params{&token, &key};
            EXPECT_EQ(config->setHsmParams(&params), SIGN_OK);
            break;
        }
        case Failure::ServiceRefuses: {
            std::string hexId(24, 'a'), file = testKey(KeyKind::Rsa2048).publicPath,
                                        passphrase = "NOTSET";
            std::int32_t spid = 7, keyId = 3;
            const ServiceParams params{&hexId, &spid, &keyId, &file, &file, &passphrase};
            EXPECT_EQ(config->setServiceParams(&params), SIGN_OK);
            break;
        }
    }
    return config;
}

TEST(HeaderRetry, AFailedHeaderLeavesTheStoreForARetry) {
    quv::ConfigPtr good(createQUVSigningConfig());
    std::string path = testKey(KeyKind::Rsa2048).privatePath, passphrase = "NOTSET";
    const LocalKeyParams params{&path, &passphrase};
    // ASSERT, because each retry below needs this configuration. It is shared by all cases, while
    // the store and the failing configuration are made anew for each.
    ASSERT_EQ(good->setLocalKeyParams(&params), SIGN_OK);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        quv_test::TempDir dir;
        const quv_test::StorePtr store = quv_test::sampleStore(Bytes(48, 0x5A));
        const quv::ConfigPtr failing = cppConfig(c.failure, dir);
        EXPECT_EQ(createSigningHeader(store.get(), failing.get()), c.expected);
        // A header given up halfway would show here as extra fields. Field 6 is not among the
        // caller's, so it must still be empty.
        EXPECT_EQ(store->getFieldCount(), 16u);
        EXPECT_TRUE(quv_test::fieldBytes(*store, 6).empty());

        ASSERT_EQ(createSigningHeader(store.get(), good.get()), SIGN_OK);
        // The caller's 16 fields and the 4 that the header adds. Anything left over from the
        // failed call would upset this count or the retry itself.
        EXPECT_EQ(store->getFieldCount(), 20u);
        // Field 18 holds the signature. Verifying it with the good key shows that the retry signed
        // the store's present content with the good configuration.
        EXPECT_TRUE(quv_test::verifiesWith(goodPem(), quv_test::signedBytes(*store),
                                           quv_test::fieldBytes(*store, 18)));
    }
}

// ---- C ----------------------------------------------------------------------

struct CConfigFree {
    // unique_ptr skips the deleter for a null pointer, so a failed create never reaches the free
    // function.
    void operator()(quv_config* c) const { quv_config_free(c); }
};
// A deleter of its own, because freeing a store through quv_config_free does nothing and would
// leak it.
struct CBlobFree {
    void operator()(quv_blob* b) const { quv_blob_free(b); }
};
using CConfig = std::unique_ptr<quv_config, CConfigFree>;
using CBlob = std::unique_ptr<quv_blob, CBlobFree>;

// Makes the same five failures as cppConfig, and the two must be kept in step, since both tests
// run the one table. Text lengths are given by hand without the terminating null: 6 for "NOTSET",
// 5 for "token", 3 for "key".
CConfig cConfig(Failure failure, quv_test::TempDir& dir) {
    CConfig config(quv_config_create());
    switch (failure) {
        case Failure::NoMode:
            break;
        case Failure::KeyFileGone: {
            const std::string path = keyCopy(dir);
            EXPECT_EQ(quv_config_set_local_key(config.get(), path.c_str(), "NOTSET", 6), QUV_SIGN_OK);
            // As in cppConfig, the order matters: quv_config_set_local_key itself refuses a file
            // that is already missing, with QUV_SIGN_ERR_KEY_FILE.
            std::remove(path.c_str());
            break;
        }
        case Failure::NotRsa2048:
            EXPECT_EQ(quv_config_set_local_key(config.get(),
                                               testKey(KeyKind::Rsa3072).privatePath.c_str(),
                                               "NOTSET", 6),
                      QUV_SIGN_OK);
            break;
        case Failure::HsmRefuses:
            EXPECT_EQ(quv_config_set_hsm(config.get(), "token", 5, "key", 3), QUV_SIGN_OK);
            break;
        case Failure::ServiceRefuses: {
            const std::string hexId(24, 'a'), file = testKey(KeyKind::Rsa2048).publicPath;
            EXPECT_EQ(quv_config_set_service(config.get(), hexId.data(), hexId.size(), 7, 3,
                                             file.c_str(), file.c_str(), "NOTSET", 6),
                      QUV_SIGN_OK);
            break;
        }
    }
    return config;
}

// The 16 caller fields, cut from the same prefix and payload as sampleStore.
CBlob cStore(const Bytes& payload) {
    CBlob blob(quv_blob_create());
    const Bytes prefix = quv_test::samplePrefix();
    EXPECT_EQ(quv_blob_set_type(blob.get(), 0), QUV_SIGN_OK);
    for (const quv_test::LayoutField& f : quv_test::kCallerFields) {
        // The offset does double duty: it is the field's place in the store and the index of its
        // bytes in the prefix, so the prefix must start at offset 0.
        EXPECT_EQ(quv_blob_add_field(blob.get(), f.id, f.offset, prefix.data() + f.offset, f.size),
                  QUV_SIGN_OK);
    }
    // Added apart from the table because its size depends on the caller's payload.
    EXPECT_EQ(quv_blob_add_field(blob.get(), quv_test::kPayloadId, quv_test::kPayloadOffset,
                                 payload.data(), static_cast<std::uint32_t>(payload.size())),
              QUV_SIGN_OK);
    return blob;
}

std::uint32_t cCount(quv_blob* blob) {
    std::uint32_t count = 0;
    EXPECT_EQ(quv_blob_get_field_count(blob, &count), QUV_SIGN_OK);
    return count;
}

// A result other than QUV_SIGN_OK comes back as empty bytes, with no failure recorded. The test
// uses that to show that field 6 is absent.
Bytes cField(quv_blob* blob, std::uint32_t id) {
    std::uint8_t bytes[64 * 1024];
    std::uint32_t offset = 0;
    std::size_t size = 0;
    if (quv_blob_get_field(blob, id, &offset, bytes, sizeof bytes, &size) != QUV_SIGN_OK) return {};
    return Bytes(bytes, bytes + size);
}

TEST(HeaderRetry, AFailedHeaderLeavesTheStoreForARetryThroughC) {
    CConfig good(quv_config_create());
    ASSERT_EQ(quv_config_set_local_key(good.get(), testKey(KeyKind::Rsa2048).privatePath.c_str(),
                                       "NOTSET", 6),
              QUV_SIGN_OK);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        quv_test::TempDir dir;
        const CBlob store = cStore(Bytes(48, 0x5A));
        const CConfig failing = cConfig(c.failure, dir);
        EXPECT_EQ(quv_create_signing_header(store.get(), failing.get()), c.expected);
        EXPECT_EQ(cCount(store.get()), 16u);
        EXPECT_TRUE(cField(store.get(), 6).empty());

        ASSERT_EQ(quv_create_signing_header(store.get(), good.get()), QUV_SIGN_OK);
        EXPECT_EQ(cCount(store.get()), 20u);
        // Signed: fields 0..15 in id order (bytes 0..127), then the payload.
        Bytes signedPart;
        // The order of appending is the order of signing; the same fields in another order would
        // not verify.
        for (std::uint32_t id = 0; id < 16; ++id) {
            const Bytes field = cField(store.get(), id);
            signedPart.insert(signedPart.end(), field.begin(), field.end());
        }
        const Bytes payload = cField(store.get(), quv_test::kPayloadId);
        signedPart.insert(signedPart.end(), payload.begin(), payload.end());
        // 176 bytes in all. A field that could not be read adds nothing, so a gap shows up here as
        // a short total before the signature check fails for a less obvious reason.
        EXPECT_EQ(signedPart.size(), 128u + 48u);
        EXPECT_TRUE(quv_test::verifiesWith(goodPem(), signedPart, cField(store.get(), 18)));
    }
}

}  // namespace
