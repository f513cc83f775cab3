// What every export has in common: the result-code table, the order of the
// argument checks, and a configuration in no mode.
#include "header_fixture.h"
#include "quv_mobile_signing.h"
#include "quv_signing_ptr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using quv::BlobPtr;
using quv::ConfigPtr;

// Each row pairs the constant with its number and name written out, so a changed number is caught
// even when name and constant still agree.
TEST(ResultCodes, EveryCodeHasItsValueNameAndMeaning) {
    struct Row {
        ResultCode code;
        std::uint32_t value;
        const char* name;
    };
    const Row rows[] = {
        {SIGN_OK, 0x00000000, "SIGN_OK"},
        {SIGN_ERR_INVALID_INPUT, 0x00010002, "SIGN_ERR_INVALID_INPUT"},
        {SIGN_ERR_NO_BLOB, 0x00010003, "SIGN_ERR_NO_BLOB"},
        {SIGN_ERR_FIELD_COUNT, 0x00010004, "SIGN_ERR_FIELD_COUNT"},
        {SIGN_ERR_FIELD_EMPTY, 0x00010005, "SIGN_ERR_FIELD_EMPTY"},
        {SIGN_ERR_FIELD_LAYOUT, 0x00010006, "SIGN_ERR_FIELD_LAYOUT"},
        {SIGN_ERR_PUBLIC_KEY, 0x00010008, "SIGN_ERR_PUBLIC_KEY"},
        {SIGN_ERR_EXPONENT, 0x00010009, "SIGN_ERR_EXPONENT"},
        {SIGN_ERR_MODULUS, 0x0001000A, "SIGN_ERR_MODULUS"},
        {SIGN_ERR_SIGNING, 0x0001000B, "SIGN_ERR_SIGNING"},
        {SIGN_ERR_ADD_MODULUS, 0x0001000E, "SIGN_ERR_ADD_MODULUS"},
        {SIGN_ERR_ADD_EXPONENT, 0x0001000F, "SIGN_ERR_ADD_EXPONENT"},
        {SIGN_ERR_ADD_SIGNATURE, 0x00010010, "SIGN_ERR_ADD_SIGNATURE"},
        {SIGN_ERR_ADD_SIZE, 0x00010011, "SIGN_ERR_ADD_SIZE"},
        {SIGN_ERR_SIZE_RANGE, 0x00010013, "SIGN_ERR_SIZE_RANGE"},
        {SIGN_ERR_OUTPUT_INCOMPLETE, 0x00010014, "SIGN_ERR_OUTPUT_INCOMPLETE"},
        {SIGN_ERR_PERMISSIONS, 0x00010015, "SIGN_ERR_PERMISSIONS"},
        {SIGN_ERR_BLOB_TYPE, 0x00010016, "SIGN_ERR_BLOB_TYPE"},
        {SIGN_ERR_NO_SUCH_FIELD, 0x00010017, "SIGN_ERR_NO_SUCH_FIELD"},
        {SIGN_ERR_NULL_PARAM, 0x00010018, "SIGN_ERR_NULL_PARAM"},
        {SIGN_ERR_EMPTY_PARAM, 0x00010019, "SIGN_ERR_EMPTY_PARAM"},
        {SIGN_ERR_KEY_FILE, 0x0001001A, "SIGN_ERR_KEY_FILE"},
        {SIGN_ERR_BLANK_IN_PARAM, 0x0001001B, "SIGN_ERR_BLANK_IN_PARAM"},
        {SIGN_ERR_BLANK_IN_HSM_PARAM1, 0x0001001C, "SIGN_ERR_BLANK_IN_HSM_PARAM1"},
        {SIGN_ERR_BLANK_IN_HSM_PARAM2, 0x0001001D, "SIGN_ERR_BLANK_IN_HSM_PARAM2"},
        {SIGN_ERR_HEX_ID, 0x0001001E, "SIGN_ERR_HEX_ID"},
        {SIGN_ERR_CLIENT_FILE1, 0x0001001F, "SIGN_ERR_CLIENT_FILE1"},
        {SIGN_ERR_CLIENT_FILE2, 0x00010020, "SIGN_ERR_CLIENT_FILE2"},
        {SIGN_ERR_NULL_OBJECT, 0x00010021, "SIGN_ERR_NULL_OBJECT"},
        {SIGN_ERR_NULL_OUTPUT, 0x00010022, "SIGN_ERR_NULL_OUTPUT"},
        {SIGN_ERR_NO_DATA, 0x00010023, "SIGN_ERR_NO_DATA"},
        {SIGN_ERR_NO_MEMORY, 0xFFFF0001, "SIGN_ERR_NO_MEMORY"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.code, r.value);
        // Stops the test on null, because strlen below would read through the pointer.
        ASSERT_NE(signResultName(r.code), nullptr);
        EXPECT_STREQ(signResultName(r.code), r.name);
        ASSERT_NE(signResultMeaning(r.code), nullptr);
        // Asks only that there is some real text; the wording may change without breaking this
        // test.
        EXPECT_GT(std::strlen(signResultMeaning(r.code)), 5u);
    }
    // The gaps of the range and the service's own words are not library codes.
    for (ResultCode unknown : {0x00010001u, 0x00010007u, 0x0001000Cu, 0x00010012u, 0x00010024u,
                               0x00020001u, 0xFFFF0002u}) {
        // An unknown code gives null and not a placeholder text, so callers must be ready for it.
        // 0x00010007, for example, lies between SIGN_ERR_FIELD_LAYOUT and SIGN_ERR_PUBLIC_KEY but
        // is no code of its own.
        EXPECT_EQ(signResultName(unknown), nullptr);
        EXPECT_EQ(signResultMeaning(unknown), nullptr);
    }
}

// The configuration has no mode, which by itself makes signing fail with SIGN_ERR_SIGNING, as the
// next test shows. Getting the argument codes here proves that the arguments are looked at before
// the mode.
TEST(Exports, ArgumentsAreCheckedInOrderBeforeAnythingElse) {
    ConfigPtr config(createQUVSigningConfig());
    BlobPtr blob(createQUVSigningBlob());
    std::uint8_t data[4] = {1, 2, 3, 4}, out[512];
    std::uint32_t length = 0;
    String text;

    // Both objects share one code, so the caller cannot tell from it which of them was null.
    EXPECT_EQ(createSigningHeader(nullptr, nullptr), SIGN_ERR_NULL_OBJECT);
    EXPECT_EQ(createSigningHeader(blob.get(), nullptr), SIGN_ERR_NULL_OBJECT);
    EXPECT_EQ(createSigningHeader(nullptr, config.get()), SIGN_ERR_NULL_OBJECT);

    // Every argument is wrong here, and the object is named first. The next two calls have a valid
    // object but still null outputs, so they show that the input data comes before the outputs.
    EXPECT_EQ(getSignatureDataToSign(nullptr, nullptr, 0, nullptr, nullptr), SIGN_ERR_NULL_OBJECT);
    EXPECT_EQ(getSignatureDataToSign(config.get(), nullptr, 4, nullptr, nullptr), SIGN_ERR_NO_DATA);
    // A size of 0 counts as no data even though the pointer is valid.
    EXPECT_EQ(getSignatureDataToSign(config.get(), data, 0, nullptr, nullptr), SIGN_ERR_NO_DATA);
    // Each output is left out in turn, so a test of just one of the two pointers would not pass.
    EXPECT_EQ(getSignatureDataToSign(config.get(), data, 4, nullptr, &length), SIGN_ERR_NULL_OUTPUT);
    EXPECT_EQ(getSignatureDataToSign(config.get(), data, 4, out, nullptr), SIGN_ERR_NULL_OUTPUT);

    EXPECT_EQ(fetchPublicKey(nullptr, nullptr, nullptr), SIGN_ERR_NULL_OBJECT);
    EXPECT_EQ(fetchPublicKey(config.get(), nullptr, &length), SIGN_ERR_NULL_OUTPUT);
    EXPECT_EQ(fetchPublicKey(config.get(), out, nullptr), SIGN_ERR_NULL_OUTPUT);

    // The output is valid here and the object is not; the next call turns that round.
    EXPECT_EQ(fetchUserPermissions(nullptr, &text), SIGN_ERR_NULL_OBJECT);
    EXPECT_EQ(fetchUserPermissions(config.get(), nullptr), SIGN_ERR_NULL_OUTPUT);
}

TEST(Exports, AConfigurationInNoModeSignsNothingAndTouchesNoOutput) {
    ConfigPtr config(createQUVSigningConfig());
    std::uint8_t data[1] = {0x42};
    // Filled with a pattern so that any written byte shows. The length and the text below start
    // with marker values for the same reason.
    std::vector<std::uint8_t> out(256, 0xCC);
    std::uint32_t length = 0xDEADBEEF;
    String text = "unchanged";

    testing::internal::CaptureStdout();
    // The arguments are all valid, so the missing mode is the only cause left. Each of the three
    // exports reports it with its own code, and none of them may print anything.
    EXPECT_EQ(getSignatureDataToSign(config.get(), data, 1, out.data(), &length), SIGN_ERR_SIGNING);
    EXPECT_EQ(fetchPublicKey(config.get(), out.data(), &length), SIGN_ERR_PUBLIC_KEY);
    EXPECT_EQ(fetchUserPermissions(config.get(), &text), SIGN_ERR_PERMISSIONS);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // Signing and the public key call shared this buffer and the length, so one comparison of each
    // at the end covers both calls.
    EXPECT_EQ(out, std::vector<std::uint8_t>(256, 0xCC));
    EXPECT_EQ(length, 0xDEADBEEFu);
    EXPECT_EQ(text, "unchanged");
}

}  // namespace
