// The encoding helpers: PEM unwrapping, hexadecimal identifiers and the
// decimal-to-bytes conversion (base64 is in base64_test.cpp).
#include "util/encoding.h"

#include "quv/base64.h"
#include "test_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Puts '\r' before each '\n' without looking at what precedes it, so the input must have bare LF
// endings; text already in CRLF would come out as "\r\r\n".
std::string withCrLf(const std::string& lf) {
    std::string out;
    for (char c : lf) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

TEST(PemPublicKeyToPkcs1, UnwrapsLfAndCrLfLayoutsAlike) {
    const quv_test::TestKey& key = quv_test::testKey(quv_test::KeyKind::Rsa2048);
    for (const std::string& pem : {key.publicPem, withCrLf(key.publicPem)}) {
        Bytes out{1, 2, 3};  // replaced
        EXPECT_EQ(quv::pemPublicKeyToPkcs1(pem.data(), static_cast<std::uint32_t>(pem.size()), out), 0);
        // 270 is the PKCS#1 size of a 2048-bit key with a three-byte exponent: 4 bytes of SEQUENCE
        // header, 4 + 257 for the modulus with its leading zero, 2 + 3 for the exponent.
        EXPECT_EQ(out.size(), 270u);
        EXPECT_EQ(out, key.publicDer);
    }
}

TEST(PemPublicKeyToPkcs1, TextThatDoesNotUnwrapGivesAShortStructure) {
    const std::string shortText(52, 'A');
    Bytes out{9};
    // The return value is 0 here too, so a caller can tell that nothing was unwrapped only by
    // looking at the output, which loses its old content.
    EXPECT_EQ(quv::pemPublicKeyToPkcs1(shortText.data(), 52, out), 0);
    EXPECT_TRUE(out.empty());

    // No BIT STRING tag: the whole decoded text is kept.
    const std::string body = quv::base64::encode(reinterpret_cast<const std::uint8_t*>("\x30\x01\x02"), 3);
    const std::string pem = "-----BEGIN PUBLIC KEY-----\n" + body + "\n-----END PUBLIC KEY-----\n";
    EXPECT_EQ(quv::pemPublicKeyToPkcs1(pem.data(), static_cast<std::uint32_t>(pem.size()), out), 0);
    EXPECT_EQ(out, (Bytes{0x30, 0x01, 0x02}));

    // The length of 100 is not zero, so the null pointer itself has to be noticed; `out` still
    // holds three bytes from the check above, which must be gone afterwards.
    EXPECT_EQ(quv::pemPublicKeyToPkcs1(nullptr, 100, out), 0);
    EXPECT_TRUE(out.empty());
}

TEST(NormalizeHexId, RemovesColonsAndALowerCasePrefix) {
    struct Case {
        std::string id;
        bool ok;
        std::string after;
    };
    // Colons go before the prefix is looked for: "0:x:ff" becomes "0xff" and then "ff". The string
    // is edited in place even when the result is false, as "::" shows by ending up empty.
    const Case cases[] = {
        {"0a:1b:2c", true, "0a1b2c"},
        {"0x00112233445566778899aabb", true, "00112233445566778899aabb"},
        {"0X12", false, "0X12"},
        {"7", false, "7"},
        {"::", false, ""},
        {"0x", true, ""},  // empty after the prefix counts as hexadecimal
        {"0:x:ff", true, "ff"},
        {"ABCDEFabcdef0123456789", true, "ABCDEFabcdef0123456789"},
        {"12 34", false, "12 34"},
        {"12g4", false, "12g4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        std::string id = c.id;
        EXPECT_EQ(quv::normalizeHexId(id), c.ok);
        EXPECT_EQ(id, c.after);
    }
}

TEST(DecimalToBytes, WritesTheValueLittleEndianLikeAtoi) {
    struct Case {
        std::string text;
        Bytes expected;
    };
    // The low byte comes first: 300 is 0x012C, giving 2C 01 00 00. Negative numbers appear in
    // two's complement, and text without leading digits counts as 0.
    const Case cases[] = {
        {"0", {0, 0, 0, 0}},          {"300", {0x2C, 0x01, 0, 0}},  {"12abc", {0x0C, 0, 0, 0}},
        {"", {0, 0, 0, 0}},           {"1234", {0xD2, 0x04, 0, 0}}, {"-1", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"  +289", {0x21, 0x01, 0, 0}}, {"9999", {0x0F, 0x27, 0, 0}}, {"2147483647", {0xFF, 0xFF, 0xFF, 0x7F}},
        {"-2147483648", {0, 0, 0, 0x80}}, {"abc", {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The 0xAA filling shows that all four bytes are written, the high zero bytes included.
        Bytes out(4, 0xAA);
        EXPECT_EQ(quv::decimalToBytes(c.text, 4, out.data()), out.data());
        EXPECT_EQ(out, c.expected);
    }
}

TEST(DecimalToBytes, NeverWritesMoreThanItIsGiven) {
    Bytes out(6, 0xAA);
    quv::decimalToBytes("70000", 2, out.data());  // 0x11170 needs three bytes
    EXPECT_EQ(out, (Bytes{0x70, 0x11, 0xAA, 0xAA, 0xAA, 0xAA}));
    // A width beyond the four bytes of an int is padded with zeros, which also clears the 0xAA
    // bytes left by the call before.
    quv::decimalToBytes("1", 6, out.data());
    EXPECT_EQ(out, (Bytes{1, 0, 0, 0, 0, 0}));
}

}  // namespace
