// What every component shares: the never-prompting pass-phrase callback, the
// secret string and the table of the service's status words (base64 is in
// base64_test.cpp).
#include "quv/passphrase.h"
#include "quv/secret_string.h"
#include "quv/service_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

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
        if (n > 0) {
            EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), c.phrase);
        }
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
