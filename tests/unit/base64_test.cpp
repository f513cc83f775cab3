// Base64 both ways: the shared strict decoder (quv/base64.h: whole padded
// groups or nothing), the library's lenient one (util/encoding.h: stops at the
// first character outside the alphabet) and the one encoder.
#include "quv/base64.h"
#include "util/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, EachDecoderTakesWhatItsRuleAllows) {
    struct Case {
        std::string text;
        std::optional<Bytes> strict;  // nothing: refused, the output unchanged
        Bytes lenient;
    };
    const Bytes man = {0x4D, 0x61, 0x6E};
    const Case cases[] = {
        {"", Bytes{}, {}},
        {"TWFu", man, man},
        {"TWE=", Bytes{0x4D, 0x61}, {0x4D, 0x61}},
        {"TQ==", Bytes{0x4D}, {0x4D}},
        {"+/+/", Bytes{0xFB, 0xFF, 0xBF}, {0xFB, 0xFF, 0xBF}},
        {"AAD/", Bytes{0x00, 0x00, 0xFF}, {0x00, 0x00, 0xFF}},  // bytes of any value, NUL included
        {"AAD/TWFu", Bytes{0x00, 0x00, 0xFF, 0x4D, 0x61, 0x6E}, {0x00, 0x00, 0xFF, 0x4D, 0x61, 0x6E}},
        // Not whole groups: the lenient decoder keeps the whole bytes.
        {"TQ", std::nullopt, {0x4D}},
        {"T", std::nullopt, {}},
        {"TWFuT", std::nullopt, man},
        {"AAECAwQFBgc", std::nullopt, {0, 1, 2, 3, 4, 5, 6, 7}},
        // Padding where it cannot be: the lenient decoder stops at the first '='.
        {"TQ=a", std::nullopt, {0x4D}},
        {"T===", std::nullopt, {}},
        {"====", std::nullopt, {}},
        {"TQ==TWFu", std::nullopt, {0x4D}},
        {"TWFu=TWFu", std::nullopt, man},
        // Characters outside the alphabet: a blank, a line break, the URL
        // alphabet's '-', a NUL.
        {"TW u", std::nullopt, {0x4D}},
        {"TW Fu", std::nullopt, {0x4D}},
        {"TWFu\n", std::nullopt, man},
        {"TWFu\nTWFu", std::nullopt, man},
        {"TW-u", std::nullopt, {0x4D}},
        {std::string("TW\0u", 4), std::nullopt, {0x4D}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        Bytes out{9, 9};
        EXPECT_EQ(quv::base64::decode(c.text, out), c.strict.has_value());
        EXPECT_EQ(out, c.strict.value_or(Bytes{9, 9}));
        EXPECT_EQ(bytesOf(quv::base64Decode(c.text)), c.lenient);
    }
}

// The encoder against RFC 4648's vectors, and both decoders on its output for
// every byte value and the lengths around a group.
TEST(Base64, EncodesPaddedAndBothDecodersRoundTrip) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(plain);
        const Bytes p = bytesOf(plain);
        EXPECT_EQ(quv::base64::encode(p), encoded);
        EXPECT_EQ(bytesOf(quv::base64Decode(encoded)), p);
        Bytes back;
        ASSERT_TRUE(quv::base64::decode(encoded, back));
        EXPECT_EQ(back, p);
    }
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 255u, 256u}) {
        SCOPED_TRACE(length);
        const Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length));
        const std::string text = quv::base64::encode(part);
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        EXPECT_EQ(text, quv::base64::encode(part.data(), part.size()));
        Bytes back;
        ASSERT_TRUE(quv::base64::decode(text, back));
        EXPECT_EQ(back, part);
        EXPECT_EQ(bytesOf(quv::base64Decode(text)), part);
    }
}

}  // namespace
