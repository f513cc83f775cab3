// The parsers of quv-sign for what users type: PKCS#11 URIs (RFC 7512) and
// secret sources (file:, env:, fd:, -).
#include "pkcs11_uri.h"
#include "secrets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using quv_sign::parsePkcs11Uri;
using quv_sign::Pkcs11Uri;

TEST(Pkcs11Uri, AcceptsWhatTheLayerCanFollow) {
    struct Case {
        const char* uri;
        Pkcs11Uri expected;
    };
    const std::vector<Case> cases = {
        {"pkcs11:token=release;object=image-signing", {"release", "image-signing", "", ""}},
        {"pkcs11:object=k;token=t;type=private", {"t", "k", "", ""}},
        {"pkcs11:token=t;object=k;type=public", {"t", "k", "", ""}},
        // RFC 7512's own example of percent-encoding, and a label with a blank.
        {"pkcs11:token=Software%20PKCS%2311;object=my%3Bkey", {"Software PKCS#11", "my;key", "", ""}},
        {"pkcs11:token=t;object=k?module-path=/usr/lib/m.so&pin-source=file:/etc/pin",
         {"t", "k", "/usr/lib/m.so", "file:/etc/pin"}},
        {"pkcs11:token=t;object=k?pin-source=env:PIN", {"t", "k", "", "env:PIN"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        Pkcs11Uri got;
        std::string error;
        ASSERT_TRUE(parsePkcs11Uri(c.uri, got, error)) << error;
        EXPECT_EQ(got.token, c.expected.token);
        EXPECT_EQ(got.object, c.expected.object);
        EXPECT_EQ(got.modulePath, c.expected.modulePath);
        EXPECT_EQ(got.pinSource, c.expected.pinSource);
    }
}

TEST(Pkcs11Uri, RefusesWhatItCannotHonour) {
    struct Case {
        const char* uri;
        const char* reason;  // part of the error
    };
    const std::vector<Case> cases = {
        {"token=t;object=k", "pkcs11:"},
        {"pkcs11:token=t", "must name the token and the key"},
        {"pkcs11:object=k", "must name the token and the key"},
        {"pkcs11:token=t;object=k;id=%01", "\"id\" is not supported"},
        {"pkcs11:token=t;object=k;serial=42", "\"serial\" is not supported"},
        {"pkcs11:token=t;object=k;type=cert", "type cert"},
        {"pkcs11:token=t;token=u;object=k", "token twice"},
        {"pkcs11:token=;object=k", "empty token"},
        {"pkcs11:token=t;object=k%2", "no valid value"},
        {"pkcs11:token=t;object=k%00", "no valid value"},
        {"pkcs11:token=t;object", "no valid value"},
        {"pkcs11:token=t;object=k?pin-value=1234", "pin-value"},
        {"pkcs11:token=t;object=k?module-name=softhsm2", "\"module-name\" is not supported"},
        {"pkcs11:token=t;object=k?module-path=a&module-path=b", "module-path twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        Pkcs11Uri got;
        std::string error;
        EXPECT_FALSE(parsePkcs11Uri(c.uri, got, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(error.find("1234"), std::string::npos) << "a PIN never appears in a message";
    }
}

TEST(SecretSource, OnlyTheFormsThatKeepSecretsOffTheCommandLine) {
    for (const char* good : {"file:/x", "env:X", "fd:0", "fd:12", "-"}) {
        EXPECT_TRUE(quv_sign::isSecretSource(good)) << good;
    }
    for (const char* bad : {"", "pass:secret", "secret", "file:", "env:", "fd:", "fd:-1", "fd:1x",
                            "fd:1234567890", "stdin"}) {
        EXPECT_FALSE(quv_sign::isSecretSource(bad)) << bad;
        quv_sign::SecretString out;
        std::string error;
        EXPECT_EQ(quv_sign::readSecret(bad, out, error), quv_sign::SecretStatus::BadSource);
        EXPECT_EQ(error.find("pass:secret"), std::string::npos) << "the text is not echoed";
        EXPECT_TRUE(out.empty());
    }
}

TEST(SecretSource, ReadsTheVariable) {
    setenv("QUV_PARSER_TEST_SECRET", "a-value", 1);
    quv_sign::SecretString out;
    std::string error;
    ASSERT_EQ(quv_sign::readSecret("env:QUV_PARSER_TEST_SECRET", out, error),
              quv_sign::SecretStatus::Ok);
    EXPECT_EQ(out.value(), "a-value");
    unsetenv("QUV_PARSER_TEST_SECRET");
    EXPECT_EQ(quv_sign::readSecret("env:QUV_PARSER_TEST_SECRET", out, error),
              quv_sign::SecretStatus::Unreadable);
}

}  // namespace
