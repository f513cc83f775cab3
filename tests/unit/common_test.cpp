// What every component shares: strict base64, the never-prompting pass-phrase
// callback, the secret string and the table of the service's status words.
#include "quv/base64.h"
#include "quv/passphrase.h"
#include "quv/secret_string.h"
#include "quv/service_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(StrictBase64, DecodesOnlyWholePaddedGroups) {
    struct Case {
        std::string text;
        bool ok;
        Bytes bytes;
    };
    const Case cases[] = {
        {"", true, {}},
        {"TWFu", true, {0x4D, 0x61, 0x6E}},
        {"TWE=", true, {0x4D, 0x61}},
        {"TQ==", true, {0x4D}},
        {"+/+/", true, {0xFB, 0xFF, 0xBF}},
        {"AAD/TWFu", true, {0x00, 0x00, 0xFF, 0x4D, 0x61, 0x6E}},
        {"TQ", false, {}},          // not a whole group
        {"TWFuT", false, {}},
        {"TQ=a", false, {}},        // padding before a character
        {"T===", false, {}},        // three padding characters
        {"====", false, {}},
        {"TQ==TWFu", false, {}},    // padding in the middle
        {"TW u", false, {}},        // a blank
        {"TWFu\n", false, {}},      // a line break
        {"TW-u", false, {}},        // the URL alphabet is not this one
        {std::string("TW\0u", 4), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        Bytes out{9, 9};
        EXPECT_EQ(quv::base64::decode(c.text, out), c.ok);
        EXPECT_EQ(out, c.ok ? c.bytes : Bytes({9, 9}));  // unchanged on failure
    }
}

TEST(StrictBase64, RoundTripsEveryByteAndLength) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 255u, 256u}) {
        SCOPED_TRACE(length);
        const Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length));
        const std::string text = quv::base64::encode(part);
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        Bytes back;
        ASSERT_TRUE(quv::base64::decode(text, back));
        EXPECT_EQ(back, part);
    }
}

TEST(NeverPromptingPassphrase, GivesThePhraseOrNothing) {
    struct Case {
        const char* name;
        std::string phrase;
        bool given;  // false: userdata is null
        int size;
        int expected;
    };
    const Case cases[] = {
        {"no pass phrase", "", false, 64, 0},
        {"a pass phrase", "secret", true, 64, 6},
        {"exactly the buffer", "secret", true, 6, 6},
        {"longer than the buffer", "secret", true, 5, 0},
        {"an embedded NUL is refused, not cut", std::string("sec\0ret", 7), true, 64, 0},
        {"no buffer", "secret", true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buf[64] = {};
        const int n = quv::neverPromptingPassphrase(
            buf, c.size, 0, c.given ? const_cast<std::string*>(&c.phrase) : nullptr);
        EXPECT_EQ(n, c.expected);
        if (n > 0) EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), c.phrase);
    }
}

TEST(NeverPromptingPassphrase, NotsetMeansNoPassPhrase) {
    const std::string notset = "NOTSET", other = "NOTSETX", lower = "notset";
    EXPECT_EQ(quv::passphraseArgument(notset), nullptr);
    EXPECT_EQ(quv::passphraseArgument(other), &other);
    EXPECT_EQ(quv::passphraseArgument(lower), &lower);
}

TEST(SecretString, AssignReplacesAndWipeEmpties) {
    quv::SecretString secret;
    EXPECT_TRUE(secret.empty());
    secret.assign("first-secret", 12);
    secret.assign("pin", 3);
    EXPECT_EQ(secret.value(), "pin");
    secret.wipe();
    EXPECT_TRUE(secret.empty());
}

TEST(ServiceStatusTable, NamesAndMessagesByWord) {
    namespace st = quv::service_status;
    EXPECT_STREQ(st::name(st::kUnknownKey), "UnknownKey");
    EXPECT_EQ(st::kUnknownKey, 0x00050002u);
    EXPECT_STREQ(st::message(0x00050002u), "SPID + KeyID combination is unknown");
    EXPECT_EQ(st::name(0x11111111u), nullptr);
    EXPECT_STREQ(st::message(0x11111111u), "General signing error");
}

}  // namespace
