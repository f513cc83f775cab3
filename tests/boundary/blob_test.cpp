// The header field store through its interface slots, as a host drives it.
#include "header_fixture.h"
#include "quv_mobile_signing.h"
#include "quv_signing_ptr.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using quv::BlobPtr;

BlobPtr newBlob() {
    BlobPtr blob(createQUVSigningBlob());
    EXPECT_NE(blob, nullptr);
    return blob;
}

// Reads a field back through getField and copies its bytes, so the result can still be compared
// once the store has changed. A caller that also needs the offset or the raw data pointer passes
// out.
std::vector<std::uint8_t> stored(ISigningBlob& blob, std::uint32_t id, HeaderField* out = nullptr) {
    HeaderField f{};
    EXPECT_EQ(blob.getField(id, &f), SIGN_OK);
    if (out != nullptr) *out = f;
    return std::vector<std::uint8_t>(f.data, f.data + f.size);
}

TEST(FieldStore, NewStoreIsEmptyWithNoTypeSet) {
    BlobPtr blob = newBlob();
    EXPECT_EQ(blob->getFieldCount(), 0u);
    EXPECT_EQ(blob->getType(), 0xFFFFFFFFu);
    // The record starts with recognisable values, so the checks after the loop can tell that a
    // failed getField wrote nothing into it.
    HeaderField f{1, 2, 3, nullptr};
    for (std::uint32_t id : {0u, 19u, 0xFFFFFFFFu}) {
        EXPECT_EQ(blob->getField(id, &f), SIGN_ERR_NO_SUCH_FIELD);
    }
    EXPECT_EQ(f.id, 1u);  // untouched on failure
    EXPECT_EQ(f.offset, 2u);
    EXPECT_EQ(f.size, 3u);
    EXPECT_EQ(f.data, nullptr);
}

TEST(FieldStore, OnlyTypeZeroIsAccepted) {
    BlobPtr blob = newBlob();
    EXPECT_EQ(blob->setType(1), SIGN_ERR_BLOB_TYPE);
    EXPECT_EQ(blob->getType(), 0xFFFFFFFFu);
    EXPECT_EQ(blob->setType(0), SIGN_OK);
    EXPECT_EQ(blob->getType(), 0u);
    // Once type 0 is set, a refused value has to leave it in place. 0xFFFFFFFF is refused too, so
    // setType cannot bring back the unset state.
    for (std::uint32_t type : {1u, 2u, 0xFFFFFFFFu}) {
        EXPECT_EQ(blob->setType(type), SIGN_ERR_BLOB_TYPE);
        EXPECT_EQ(blob->getType(), 0u);
    }
}

TEST(FieldStore, AddFieldValuesTakesSizeBeforeOffsetAndCopies) {
    BlobPtr blob = newBlob();
    std::uint8_t bytes[4] = {1, 2, 3, 4};
    testing::internal::CaptureStdout();
    // The arguments run id, size, offset, while a HeaderField lists id, offset, size. Here 4 is
    // the size and 8 the offset; the two differ so that a swap shows in the checks below.
    ASSERT_EQ(blob->addFieldValues(5, 4, 8, bytes), SIGN_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // a new id prints nothing
    bytes[0] = 0xEE;  // the caller's buffer stays the caller's

    HeaderField f{};
    EXPECT_EQ(stored(*blob, 5, &f), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(f.id, 5u);
    EXPECT_EQ(f.offset, 8u);
    EXPECT_EQ(f.size, 4u);
    EXPECT_NE(f.data, bytes);
    EXPECT_EQ(blob->getFieldCount(), 1u);
}

TEST(FieldStore, ReplacingAFieldWarnsOnceAndKeepsTheCount) {
    struct Case {
        std::uint32_t id;
        const char* expectedOutput;
    };
    const Case cases[] = {
        {7, "[WARNING]Header field overwrited: \nID: 7\n"},
        {0xFFFFFFFFu, "[WARNING]Header field overwrited: \nID: 4294967295\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        BlobPtr blob = newBlob();
        std::vector<std::uint8_t> first(16, 0x11), second(3, 0x22);
        // A second field with another id makes the count 2 before the replacement, so both a lost
        // neighbour and a duplicate entry would change it.
        ASSERT_EQ(blob->addFieldValues(1, 1, 0, first.data()), SIGN_OK);
        ASSERT_EQ(blob->addFieldValues(c.id, 16, 100, first.data()), SIGN_OK);
        const std::uint32_t count = blob->getFieldCount();

        testing::internal::CaptureStdout();
        // The new value is shorter than the old one, 3 bytes after 16, so leftover bytes or a
        // stale size would show when the field is read back.
        const HeaderField replacement{c.id, 200, 3, second.data()};
        EXPECT_EQ(blob->addField(&replacement), SIGN_OK);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expectedOutput);

        EXPECT_EQ(blob->getFieldCount(), count);
        HeaderField f{};
        EXPECT_EQ(stored(*blob, c.id, &f), second);
        EXPECT_EQ(f.offset, 200u);
        EXPECT_EQ(f.size, 3u);
    }
}

TEST(FieldStore, ZeroSizeFieldHasABufferOfItsOwn) {
    BlobPtr blob = newBlob();
    std::uint8_t byte = 9;
    // The second round replaces the field of the first. A null data pointer is accepted here
    // because the size is 0; with a size of 8 the same pointer is refused in the null pointer
    // test.
    for (std::uint8_t* data : {&byte, static_cast<std::uint8_t*>(nullptr)}) {
        const HeaderField f{3, 12, 0, data};
        ASSERT_EQ(blob->addField(&f), SIGN_OK);
        HeaderField out{};
        ASSERT_EQ(blob->getField(3, &out), SIGN_OK);
        EXPECT_EQ(out.size, 0u);
        EXPECT_NE(out.data, nullptr);
        EXPECT_NE(out.data, data);
    }
}

TEST(FieldStore, IdsNeedNotBeContiguousOrInOrder) {
    BlobPtr blob = newBlob();
    const std::uint32_t ids[] = {19, 0, 0xFFFFFFFFu, 7, 1000};
    for (std::uint32_t id : ids) {
        // Each field holds the low byte of its id, so 1000 (0x3E8) stores 0xE8. The variable ends
        // with its round, so the second loop also relies on the store having made a copy.
        std::uint8_t value = static_cast<std::uint8_t>(id);
        ASSERT_EQ(blob->addFieldValues(id, 1, id, &value), SIGN_OK);
    }
    EXPECT_EQ(blob->getFieldCount(), 5u);
    for (std::uint32_t id : ids) {
        HeaderField f{};
        EXPECT_EQ(stored(*blob, id, &f), std::vector<std::uint8_t>{static_cast<std::uint8_t>(id)});
        EXPECT_EQ(f.offset, id);
    }
    HeaderField f{};
    EXPECT_EQ(blob->getField(8, &f), SIGN_ERR_NO_SUCH_FIELD);
}

TEST(FieldStore, NullPointersAreRefusedAndChangeNothing) {
    BlobPtr blob = newBlob();
    std::uint8_t byte = 1;
    ASSERT_EQ(blob->addFieldValues(2, 1, 0, &byte), SIGN_OK);

    // In field order this is id 4, offset 0 and size 8, so bytes are promised but none are given.
    const HeaderField nullData{4, 0, 8, nullptr};
    EXPECT_EQ(blob->addField(nullptr), SIGN_ERR_NULL_PARAM);
    EXPECT_EQ(blob->addField(&nullData), SIGN_ERR_NULL_PARAM);
    // Id 2 already exists, so this would be a replacement. The refusal has to come before the old
    // value is dropped, as the last check shows.
    EXPECT_EQ(blob->addFieldValues(2, 5, 0, nullptr), SIGN_ERR_NULL_PARAM);
    EXPECT_EQ(blob->getField(2, nullptr), SIGN_ERR_NULL_PARAM);

    EXPECT_EQ(blob->getFieldCount(), 1u);
    EXPECT_EQ(stored(*blob, 2), std::vector<std::uint8_t>{1});
}

}  // namespace
