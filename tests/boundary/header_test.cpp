// createSigningHeader end to end in mode 1: the header layout, the size field,
// what is signed, and every result code in the order the steps produce them.
#include "header_fixture.h"
#include "quv_image_layout.h"
#include "quv_mobile_signing.h"
#include "quv_signing_ptr.h"
#include "test_keys.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace quv_test;
using quv::BlobPtr;
using quv::ConfigPtr;
using Bytes = std::vector<std::uint8_t>;


BlobPtr filledBlob(std::size_t payloadSize) {
    BlobPtr blob(createQUVSigningBlob());
    fillStore(*blob, samplePrefix(), samplePayload(payloadSize));
    return blob;
}

// The modulus of a PKCS#1 RSAPublicKey DER of a 2048-bit key with a 3-byte
// exponent: 30 82 01 0A 02 82 01 01 00 <256 bytes> 02 03 <exponent>.
Bytes modulusOf(const Bytes& der) { return Bytes(der.begin() + 9, der.begin() + 9 + 256); }

// A host's own store in front of a real one, with hooks that misbehave on
// purpose, to reach the codes that a well-behaved store never causes.
class ScriptedBlob final : public ISigningBlob {
public:
    ScriptedBlob() : inner(createQUVSigningBlob()) {}

    std::set<std::uint32_t> refuseAdd;  // addField of these ids fails
    std::function<std::uint32_t(std::uint32_t)> count = [](std::uint32_t n) { return n; };
    // May change the record or the result of a successful getField.
    std::function<ResultCode(std::uint32_t, HeaderField&)> afterGet = [](std::uint32_t, HeaderField&) {
        return SIGN_OK;
    };

    std::uint32_t getType() override { return inner->getType(); }
    std::uint32_t getFieldCount() override { return count(inner->getFieldCount()); }
    ResultCode getField(std::uint32_t id, HeaderField* field) override {
        const ResultCode rc = inner->getField(id, field);
        return rc == SIGN_OK ? afterGet(id, *field) : rc;
    }
    ResultCode addFieldValues(std::uint32_t id, std::uint32_t size, std::uint32_t offset,
                              const std::uint8_t* data) override {
        const HeaderField f{id, offset, size, const_cast<std::uint8_t*>(data)};
        return addField(&f);
    }
    ResultCode addField(const HeaderField* field) override {
        if (field != nullptr && refuseAdd.count(field->id)) return SIGN_ERR_NO_MEMORY;
        return inner->addField(field);
    }
    ResultCode setType(std::uint32_t type) override { return inner->setType(type); }
    void release() override {}  // owned by the test

    BlobPtr inner;
};

// The public layout table, for hosts, against this test's own copy of the
// layout: the caller rows, the payload and the rows the library adds.
TEST(Header, PublicLayoutTableIsTheHeaderLayout) {
    namespace layout = quv::layout;
    std::vector<LayoutField> callerRows;
    std::vector<LayoutField> libraryRows;
    for (const layout::Field& f : layout::kFields) {
        if (f.id == layout::kPayloadId) continue;
        (f.supplier == layout::Supplier::kCaller ? callerRows : libraryRows)
            .push_back({f.id, f.offset, f.size});
    }
    ASSERT_EQ(callerRows.size(), std::size(kCallerFields));
    for (std::size_t i = 0; i < callerRows.size(); ++i) {
        SCOPED_TRACE(kCallerFields[i].id);
        EXPECT_EQ(callerRows[i].id, kCallerFields[i].id);
        EXPECT_EQ(callerRows[i].offset, kCallerFields[i].offset);
        EXPECT_EQ(callerRows[i].size, kCallerFields[i].size);
    }
    const LayoutField added[] = {{6, 24, 4}, {16, 128, 256}, {17, 384, 4}, {18, 388, 256}};
    ASSERT_EQ(libraryRows.size(), std::size(added));
    for (std::size_t i = 0; i < libraryRows.size(); ++i) {
        EXPECT_EQ(libraryRows[i].id, added[i].id);
        EXPECT_EQ(libraryRows[i].offset, added[i].offset);
        EXPECT_EQ(libraryRows[i].size, added[i].size);
    }
    EXPECT_EQ(layout::field(layout::kPayloadId).offset, kPayloadOffset);
    EXPECT_EQ(layout::field(layout::kPayloadId).supplier, layout::Supplier::kCaller);
    EXPECT_EQ(layout::kHeaderSize, kHeaderSize);
    EXPECT_EQ(layout::kLargestPayloadSize, 39355u);
}

TEST(Header, WorkedExampleSignsPrefixAndPayload) {
    const TestKey& key = testKey(KeyKind::Rsa2048);
    ConfigPtr config = localKeyConfig(testKey(KeyKind::Rsa2048).privatePath);
    BlobPtr blob = filledBlob(512);

    ASSERT_EQ(createSigningHeader(blob.get(), config.get()), SIGN_OK);
    EXPECT_EQ(blob->getFieldCount(), 20u);
    const struct {
        std::uint32_t id, offset, size;
    } added[] = {{6, 24, 4}, {16, 128, 256}, {17, 384, 4}, {18, 388, 256}};
    for (const auto& a : added) {
        HeaderField f{};
        ASSERT_EQ(blob->getField(a.id, &f), SIGN_OK);
        EXPECT_EQ(f.offset, a.offset) << a.id;
        EXPECT_EQ(f.size, a.size) << a.id;
    }
    EXPECT_EQ(fieldBytes(*blob, 6), (Bytes{0x21, 0x01, 0x00, 0x00}));
    EXPECT_EQ(fieldBytes(*blob, 16), modulusOf(key.publicDer));
    EXPECT_EQ(fieldBytes(*blob, 17), (Bytes{0x01, 0x00, 0x01, 0x00}));

    const Bytes image = layOutImage(*blob);
    ASSERT_EQ(image.size(), 1156u);  // 289 units of 4 bytes
    Bytes expectedPrefix = samplePrefix();
    expectedPrefix[24] = 0x21;
    expectedPrefix[25] = 0x01;
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 128), expectedPrefix);
    const Bytes signedBytes = signedPart(image);
    ASSERT_EQ(signedBytes.size(), 640u);
    const Bytes signature = fieldBytes(*blob, 18);
    EXPECT_TRUE(verifiesWith(key.publicPem, signedBytes, signature));
    EXPECT_TRUE(opensslToolVerifies(key.publicPath, signedBytes, signature));
}

TEST(Header, SizeFieldCountsHeaderAndPayloadInFourByteUnits) {
    struct Case {
        std::size_t payload;
        ResultCode expected;
        Bytes sizeField;
    };
    const Case cases[] = {
        {0, SIGN_OK, {0xA1, 0x00, 0x00, 0x00}},       // 161: the header alone
        {513, SIGN_OK, {0x21, 0x01, 0x00, 0x00}},     // the remainder is dropped
        {39355, SIGN_OK, {0x0F, 0x27, 0x00, 0x00}},   // 9999, the largest
        {39356, SIGN_ERR_SIZE_RANGE, {}},             // 10000
    };
    ConfigPtr config = localKeyConfig(testKey(KeyKind::Rsa2048).privatePath);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        BlobPtr blob = filledBlob(c.payload);
        ASSERT_EQ(createSigningHeader(blob.get(), config.get()), c.expected);
        EXPECT_EQ(fieldBytes(*blob, 6), c.sizeField);
        EXPECT_EQ(blob->getFieldCount(), c.expected == SIGN_OK ? 20u : 16u);
        if (c.expected == SIGN_OK) {
            const Bytes image = layOutImage(*blob);
            EXPECT_TRUE(verifiesWith(testKey(KeyKind::Rsa2048).publicPem, signedPart(image),
                                     fieldBytes(*blob, 18)));
        }
    }
}

TEST(Header, ThePayloadsStoredOffsetIsNotCompared) {
    ConfigPtr config = localKeyConfig(testKey(KeyKind::Rsa2048).privatePath);
    BlobPtr blob = filledBlob(0);
    const Bytes payload = samplePayload(8);
    ASSERT_EQ(blob->addFieldValues(kPayloadId, 8, 0, payload.data()), SIGN_OK);
    EXPECT_EQ(createSigningHeader(blob.get(), config.get()), SIGN_OK);
}

TEST(Header, CallerFieldsAreCheckedAgainstTheLayoutInTableOrder) {
    const Bytes bytes(64, 0x5A);
    struct Case {
        const char* name;
        std::function<void(ISigningBlob&)> change;  // applied to a filled 16-field store
        ResultCode expected;
    };
    const Case cases[] = {
        {"17 fields", [&](ISigningBlob& b) { b.addFieldValues(6, 4, 24, bytes.data()); }, SIGN_ERR_FIELD_COUNT},
        {"field 13 of size 60", [&](ISigningBlob& b) { b.addFieldValues(13, 60, 56, bytes.data()); }, SIGN_ERR_FIELD_LAYOUT},
        {"field 12 at offset 52", [&](ISigningBlob& b) { b.addFieldValues(12, 8, 52, bytes.data()); }, SIGN_ERR_FIELD_LAYOUT},
    };
    ConfigPtr config = localKeyConfig(testKey(KeyKind::Rsa2048).privatePath);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlobPtr blob = filledBlob(16);
        c.change(*blob);
        const std::uint32_t count = blob->getFieldCount();
        EXPECT_EQ(createSigningHeader(blob.get(), config.get()), c.expected);
        EXPECT_EQ(blob->getFieldCount(), count);  // nothing added
    }
}

// Stores built field by field, where the first faulty row decides.
TEST(Header, AMissingRowIsReportedBeforeALaterLayoutFault) {
    ConfigPtr config = localKeyConfig(testKey(KeyKind::Rsa2048).privatePath);
    const Bytes prefix = samplePrefix(), payload = samplePayload(4);
    struct Case {
        const char* name;
        std::uint32_t skippedId;   // left out of the store
        std::uint32_t fillerId;    // added instead, to keep 16 fields
        bool wrongSizeOf13;
        ResultCode expected;
    };
    const Case cases[] = {
        {"id 6 in place of id 15", 15, 6, false, SIGN_ERR_INVALID_INPUT},
        {"another id in place of 3, and field 13 too short", 3, 77, true, SIGN_ERR_INVALID_INPUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlobPtr blob(createQUVSigningBlob());
        blob->setType(0);
        for (const LayoutField& f : kCallerFields) {
            if (f.id == c.skippedId) continue;
            const std::uint32_t size = (c.wrongSizeOf13 && f.id == 13) ? 60 : f.size;
            blob->addFieldValues(f.id, size, f.offset, prefix.data() + f.offset);
        }
        blob->addFieldValues(c.fillerId, 4, 24, prefix.data());
        blob->addFieldValues(kPayloadId, 4, kPayloadOffset, payload.data());
        ASSERT_EQ(blob->getFieldCount(), 16u);
        EXPECT_EQ(createSigningHeader(blob.get(), config.get()), c.expected);
    }
}

TEST(Header, OnlyTypeZeroStoresAreSigned) {
    ConfigPtr config = localKeyConfig(testKey(KeyKind::Rsa2048).privatePath);
    BlobPtr unset(createQUVSigningBlob());  // type never set
    EXPECT_EQ(createSigningHeader(unset.get(), config.get()), SIGN_ERR_BLOB_TYPE);

    ScriptedBlob other;
    fillStore(other, samplePrefix(), samplePayload(4));
    class Type7 final : public ISigningBlob {
    public:
        explicit Type7(ISigningBlob& i) : inner(i) {}
        std::uint32_t getType() override { return 7; }
        std::uint32_t getFieldCount() override { ++reads; return inner.getFieldCount(); }
        ResultCode getField(std::uint32_t id, HeaderField* f) override { ++reads; return inner.getField(id, f); }
        ResultCode addFieldValues(std::uint32_t, std::uint32_t, std::uint32_t, const std::uint8_t*) override { return SIGN_OK; }
        ResultCode addField(const HeaderField*) override { return SIGN_OK; }
        ResultCode setType(std::uint32_t) override { return SIGN_OK; }
        void release() override {}
        ISigningBlob& inner;
        int reads = 0;
    } type7(other);
    EXPECT_EQ(createSigningHeader(&type7, config.get()), SIGN_ERR_BLOB_TYPE);
    EXPECT_EQ(type7.reads, 0);  // refused before any field is read
}

TEST(Header, KeyRetrievalFailuresLeaveTheStoreAsItWas) {
    struct Case {
        const char* name;
        std::function<ConfigPtr()> config;
        ResultCode expected;
    };
    const Case cases[] = {
        {"no mode set", [] { return ConfigPtr(createQUVSigningConfig()); }, SIGN_ERR_PUBLIC_KEY},
        {"3072-bit key", [] { return localKeyConfig(testKey(KeyKind::Rsa3072).privatePath); }, SIGN_ERR_MODULUS},
        {"2040-bit key", [] { return localKeyConfig(testKey(KeyKind::Rsa2040).privatePath); }, SIGN_ERR_MODULUS},
        {"exponent 2^32+1", [] { return localKeyConfig(testKey(KeyKind::Rsa2048BigE).privatePath); }, SIGN_ERR_EXPONENT},
        {"EC key", [] { return localKeyConfig(testKey(KeyKind::Ec).privatePath); }, SIGN_ERR_EXPONENT},
        {"wrong pass phrase", [] { return localKeyConfig(testKey(KeyKind::Rsa2048Encrypted).privatePath, "wrong"); }, SIGN_ERR_PUBLIC_KEY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigPtr config = c.config();
        BlobPtr blob = filledBlob(32);
        testing::internal::CaptureStdout();
        EXPECT_EQ(createSigningHeader(blob.get(), config.get()), c.expected);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(blob->getFieldCount(), 16u);
        EXPECT_TRUE(fieldBytes(*blob, 6).empty());
    }
}

TEST(Header, ExponentThreeIsStoredInFourBytes) {
    ConfigPtr config = localKeyConfig(testKey(KeyKind::Rsa2048E3).privatePath);
    BlobPtr blob = filledBlob(100);
    ASSERT_EQ(createSigningHeader(blob.get(), config.get()), SIGN_OK);
    EXPECT_EQ(fieldBytes(*blob, 17), (Bytes{0x03, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(verifiesWith(testKey(KeyKind::Rsa2048E3).publicPem, signedPart(layOutImage(*blob)),
                             fieldBytes(*blob, 18)));
}

TEST(Header, ASignedStoreIsRefusedASecondTime) {
    ConfigPtr config = localKeyConfig(testKey(KeyKind::Rsa2048).privatePath);
    BlobPtr blob = filledBlob(64);
    ASSERT_EQ(createSigningHeader(blob.get(), config.get()), SIGN_OK);
    const Bytes image = layOutImage(*blob);
    EXPECT_EQ(createSigningHeader(blob.get(), config.get()), SIGN_ERR_FIELD_COUNT);
    EXPECT_EQ(blob->getFieldCount(), 20u);
    EXPECT_EQ(layOutImage(*blob), image);
}

// The codes that only a misbehaving host store can cause, each at its step.
TEST(Header, AStoreThatRefusesOrMisreportsGivesTheStepsCode) {
    struct Case {
        const char* name;
        std::function<void(ScriptedBlob&)> script;
        ResultCode expected;
    };
    const Case cases[] = {
        {"field without data",
         [](ScriptedBlob& b) {
             b.afterGet = [](std::uint32_t id, HeaderField& f) { if (id == 9) f.data = nullptr; return SIGN_OK; };
         },
         SIGN_ERR_FIELD_EMPTY},
        {"id 19 returned for row 5",
         [](ScriptedBlob& b) {
             b.afterGet = [&b](std::uint32_t id, HeaderField& f) {
                 return id == 5 ? b.inner->getField(19, &f) : SIGN_OK;
             };
         },
         SIGN_ERR_INVALID_INPUT},
        {"size field refused", [](ScriptedBlob& b) { b.refuseAdd = {6}; }, SIGN_ERR_ADD_SIZE},
        {"modulus refused", [](ScriptedBlob& b) { b.refuseAdd = {16}; }, SIGN_ERR_ADD_MODULUS},
        {"exponent refused", [](ScriptedBlob& b) { b.refuseAdd = {17}; }, SIGN_ERR_ADD_EXPONENT},
        {"signature refused", [](ScriptedBlob& b) { b.refuseAdd = {18}; }, SIGN_ERR_ADD_SIGNATURE},
        {"reports a field it does not return",
         [](ScriptedBlob& b) {
             // One field more than it holds, once validation has counted.
             auto calls = std::make_shared<int>(0);
             b.count = [calls](std::uint32_t n) { return ++*calls > 1 ? n + 1 : n; };
         },
         SIGN_ERR_INVALID_INPUT},
        {"payload grows after validation",
         [](ScriptedBlob& b) {
             auto calls = std::make_shared<int>(0);
             b.afterGet = [calls](std::uint32_t id, HeaderField& f) {
                 if (id == 19 && ++*calls > 1) f.size += 4;
                 return SIGN_OK;
             };
         },
         SIGN_ERR_INVALID_INPUT},
        {"a field vanishes after signing",
         [](ScriptedBlob& b) {
             b.afterGet = [&b](std::uint32_t id, HeaderField&) {
                 return (id == 3 && b.inner->getFieldCount() == 20) ? SIGN_ERR_NO_SUCH_FIELD : SIGN_OK;
             };
         },
         SIGN_ERR_OUTPUT_INCOMPLETE},
        {"another id returned after signing",
         [](ScriptedBlob& b) {
             b.afterGet = [&b](std::uint32_t id, HeaderField& f) {
                 if (id == 11 && b.inner->getFieldCount() == 20) f.id = 12;
                 return SIGN_OK;
             };
         },
         SIGN_ERR_OUTPUT_INCOMPLETE},
        {"reports 21 fields after signing",
         [](ScriptedBlob& b) { b.count = [](std::uint32_t n) { return n == 20 ? 21u : n; }; },
         SIGN_ERR_OUTPUT_INCOMPLETE},
    };
    ConfigPtr config = localKeyConfig(testKey(KeyKind::Rsa2048).privatePath);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBlob blob;
        fillStore(blob, samplePrefix(), samplePayload(40));
        c.script(blob);
        EXPECT_EQ(createSigningHeader(&blob, config.get()), c.expected);
    }
}

}  // namespace
