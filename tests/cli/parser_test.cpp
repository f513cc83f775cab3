// The parsers of quv-sign for what users type: PKCS#11 URIs (RFC 7512) and
// secret sources (file:, env:, fd:, -), header field descriptions (JSON).
#include "description.h"
#include "pkcs11_uri.h"
#include "secrets.h"

#include <gtest/gtest.h>

#include <cstdint>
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

TEST(FieldDescription, PutsEachFieldAtItsOffset) {
    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        const char* name;
        const char* json;
        std::vector<std::pair<std::size_t, Bytes>> expected;  // offset, bytes; the rest zero
    };
    const std::vector<Case> cases = {
        {"nothing given", R"({"fields": []})", {}},
        {"hex, either case", R"({"fields": [{"id": 0, "hex": "5a4E5231"}]})", {{0, {0x5a, 0x4e, 0x52, 0x31}}}},
        {"little-endian value", R"({"fields": [{"id": 1, "value": 258, "byteOrder": "little"}]})", {{4, {2, 1, 0, 0}}}},
        {"big-endian value", R"({"fields": [{"id": 2, "value": 258, "byteOrder": "big"}]})", {{8, {0, 0, 1, 2}}}},
        {"largest 4-byte value", R"({"fields": [{"id": 15, "value": 4294967295, "byteOrder": "big"}]})",
         {{124, {0xff, 0xff, 0xff, 0xff}}}},
        {"8-byte field", R"({"fields": [{"id": 12, "value": 1, "byteOrder": "big"}]})", {{48, {0, 0, 0, 0, 0, 0, 0, 1}}}},
        {"64-byte field, value", R"({"fields": [{"id": 13, "value": 5, "byteOrder": "little"}]})", {{56, {5}}}},
        {"the layout's own offset and size", R"({"fields": [{"id": 14, "offset": 120, "size": 4, "hex": "01020304"}]})",
         {{120, {1, 2, 3, 4}}}},
        // What inspect --json writes for the computed fields is ignored.
        {"computed fields", R"({"length": 700, "fields": [{"id": 6, "offset": 24, "size": 4, "hex": "ffffffff"},
            {"id": 16, "offset": 128, "size": 256, "sha256": "00"}, {"id": 19, "offset": 644, "size": 56, "hex": "99"}]})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes expected(128, 0);
        for (const auto& [offset, bytes] : c.expected) std::copy(bytes.begin(), bytes.end(), expected.begin() + offset);
        Bytes prefix;
        std::string error;
        ASSERT_TRUE(quv_sign::prefixFromDescription(c.json, prefix, error)) << error;
        EXPECT_EQ(prefix, expected);
    }
}

TEST(FieldDescription, RefusesWhatDoesNotFitTheLayout) {
    struct Case {
        const char* json;
        const char* inError;
    };
    const std::vector<Case> cases = {
        {"[1, 2]", "object with a \"fields\" array"},
        {"{\"fields\": ", "not JSON"},
        {R"({"fields": [{"hex": "00000000"}]})", "needs an \"id\""},
        {R"({"fields": [{"id": 20, "hex": "00000000"}]})", "from 0 to 19"},
        {R"({"fields": [{"id": -1, "hex": "00000000"}]})", "from 0 to 19"},
        {R"({"fields": [{"id": 3, "hex": "000000"}]})", "field 3 takes 4 bytes (8 hex digits), not 6"},
        {R"({"fields": [{"id": 13, "hex": "00"}]})", "field 13 takes 64 bytes"},
        {R"({"fields": [{"id": 3, "hex": "0000000g"}]})", "not a hex digit"},
        {R"({"fields": [{"id": 3, "hex": 5}]})", "must be a string"},
        {R"({"fields": [{"id": 3, "value": 4294967296, "byteOrder": "big"}]})", "does not fit in 4 bytes"},
        {R"({"fields": [{"id": 3, "value": -1, "byteOrder": "big"}]})", "unsigned integer"},
        {R"({"fields": [{"id": 3, "value": 1.5, "byteOrder": "big"}]})", "unsigned integer"},
        {R"({"fields": [{"id": 3, "value": 1}]})", "needs \"byteOrder\""},
        {R"({"fields": [{"id": 3, "value": 1, "byteOrder": "middle"}]})", "needs \"byteOrder\""},
        {R"({"fields": [{"id": 3, "hex": "00000000", "byteOrder": "big"}]})", "goes with \"value\""},
        {R"({"fields": [{"id": 3, "hex": "00000000", "value": 0, "byteOrder": "big"}]})", "either \"hex\" or \"value\""},
        {R"({"fields": [{"id": 3}]})", "either \"hex\" or \"value\""},
        {R"({"fields": [{"id": 3, "valeu": 1}]})", "unknown key \"valeu\""},
        {R"({"fields": [{"id": 3, "offset": 16, "hex": "00000000"}]})", "its offset is 12"},
        {R"({"fields": [{"id": 13, "size": 4, "hex": "00000000"}]})", "its size is 64"},
        {R"({"fields": [{"id": 2, "hex": "00000000"}, {"id": 2, "hex": "00000000"}]})", "field 2 is given twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        std::vector<std::uint8_t> prefix;
        std::string error;
        EXPECT_FALSE(quv_sign::prefixFromDescription(c.json, prefix, error));
        EXPECT_NE(error.find(c.inError), std::string::npos) << error;
    }
}

}  // namespace
