// The parsers of quv-sign for what users type: PKCS#11 URIs (RFC 7512) and
// secret sources (file:, env:, fd:, -; the grammar of quv/secret_source.h,
// which the HSM layer's PIN setting shares), header field descriptions (JSON).
#include "description.h"
#include "pkcs11_uri.h"
#include "quv/secret_source.h"
#include "secrets.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using quv_sign::parsePkcs11Uri;
using quv_sign::Pkcs11Uri;

// Each row pairs a URI with the token, object, module path and PIN source it must yield. A parse
// failure ends the test at once through ASSERT_TRUE, while a wrong field is recorded and the
// remaining rows still run.
TEST(Pkcs11Uri, AcceptsWhatTheLayerCanFollow) {
    struct Case {
        const char* uri;
        // Filled positionally as token, object, modulePath, pinSource. An attribute the URI leaves
        // out is expected as an empty string, not as an error.
        Pkcs11Uri expected;
    };
    // The rows fix several rules: token and object may come in either order, and type=private and
    // type=public are both accepted without leaving a trace in the result. In "my%3Bkey" the
    // escape becomes a semicolon inside the label, so a URI has to be split at its semicolons
    // before it is percent-decoded; decoding first would cut the label after "my". The last token
    // has 3 * 10 + 2 = 32 bytes, the longest length accepted.
    const std::vector<Case> cases = {
        {"pkcs11:token=release;object=image-signing", {"release", "image-signing", "", ""}},
        {"pkcs11:object=k;token=t;type=private", {"t", "k", "", ""}},
        {"pkcs11:token=t;object=k;type=public", {"t", "k", "", ""}},
        // RFC 7512's own example of percent-encoding, and a label with a blank.
        {"pkcs11:token=Software%20PKCS%2311;object=my%3Bkey", {"Software PKCS#11", "my;key", "", ""}},
        {"pkcs11:token=t;object=k?module-path=/usr/lib/m.so&pin-source=file:/etc/pin",
         {"t", "k", "/usr/lib/m.so", "file:/etc/pin"}},
        {"pkcs11:token=t;object=k?pin-source=env:PIN", {"t", "k", "", "env:PIN"}},
        // Schemes compare case-insensitively; literal white space is left out
        // (RFC 3986, section 3.1 and appendix C).
        {"PKCS11:token=t;object=k", {"t", "k", "", ""}},
        {"pkcs11:token=a label;object=k", {"alabel", "k", "", ""}},
        {"pkcs11:token=abcdefghijabcdefghijabcdefghijab;object=k",
         {"abcdefghijabcdefghijabcdefghijab", "k", "", ""}},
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

// An attribute that is unknown, repeated, empty or badly encoded must stop the parse instead of
// being skipped, so that a user never gets a different key than the URI describes.
TEST(Pkcs11Uri, RefusesWhatItCannotHonour) {
    struct Case {
        const char* uri;
        const char* reason;  // part of the error
    };
    // Several rows sit just past something accepted above: the last token has 33 bytes against a
    // limit of 32, and "%2" is an escape with one digit missing. "%00" is well formed but still
    // refused, at the end of a value as well as in the middle. type=cert and type=weird are both
    // refused, with different messages.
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
        {"pkcs11:token=t;object=k?pin-source=env:A&pin-source=env:B", "pin-source twice"},
        {"pkcs11:token=t;object=k;object=j", "object twice"},
        {"pkcs11:token=t;object=k;foo=bar", "\"foo\" is not supported"},
        {"pkcs11:token=t;object=k?foo=bar", "\"foo\" is not supported"},
        {"pkcs11:token=t;object=k;type=weird", "type it does not know"},
        {"pkcs11:token=t;object=", "empty object"},
        {"pkcs11:token=t;object=k?module-path=", "empty module-path"},
        {"pkcs11:token=t%00u;object=k", "no valid value"},
        {"pkcs11:token=abcdefghijabcdefghijabcdefghijabc;object=k", "at most 32 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        Pkcs11Uri got;
        std::string error;
        EXPECT_FALSE(parsePkcs11Uri(c.uri, got, error));
        // Matching a fragment ties each row to its own cause, so a URI refused for some other
        // reason still fails the test, while the rest of the wording stays free to change.
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        // Bites on the pin-value=1234 row: the message has to name the attribute without quoting
        // its value. Keep that number out of the other URIs and expected reasons, or this check
        // loses its meaning.
        EXPECT_EQ(error.find("1234"), std::string::npos) << "a PIN never appears in a message";
    }
}

TEST(SecretSource, OnlyTheFormsThatKeepSecretsOffTheCommandLine) {
    for (const char* good : {"file:/x", "env:X", "fd:0", "fd:12", "-"}) {
        EXPECT_TRUE(quv_sign::isSecretSource(good)) << good;
    }
    // "file:", "env:" and "fd:" show that a scheme with nothing after it is no source. The
    // descriptor rows refuse a sign, trailing text and a tenth digit.
    for (const char* bad : {"", "pass:secret", "secret", "file:", "env:", "fd:", "fd:-1", "fd:1x",
                            "fd:1234567890", "stdin"}) {
        EXPECT_FALSE(quv_sign::isSecretSource(bad)) << bad;
        quv_sign::SecretString out;
        std::string error;
        // Text that is no source gets BadSource, which is distinct from the Unreadable that a
        // well-formed source gives when fetching its secret fails. The output must stay empty
        // here.
        EXPECT_EQ(quv_sign::readSecret(bad, out, error), quv_sign::SecretStatus::BadSource);
        // Someone may type the secret itself where a source belongs, so the message must not
        // repeat the argument. The search is for the whole typed text because the word "secret"
        // alone could be part of an ordinary message.
        EXPECT_EQ(error.find("pass:secret"), std::string::npos) << "the text is not echoed";
        EXPECT_TRUE(out.empty());
    }
}

namespace source = quv::secret_source;

TEST(SecretSourceGrammar, ParsesEachFormAndNothingElse) {
    struct Case {
        const char* text;
        std::optional<source::Kind> kind;  // none: not a source
        const char* name;
        // Compared for descriptor rows only; the -1 in the other rows is a filler.
        int fd;
    };
    // Just the first scheme is stripped, so "file:file:x" names a file called "file:x". Schemes
    // are matched exactly, without case folding or trimming, unlike the scheme of a PKCS#11 URI.
    // Descriptor numbers stop at nine digits: 123456789 parses and 1234567890 does not, and any
    // nine-digit number fits a 32-bit int.
    const Case cases[] = {
        {"file:/etc/pin", source::Kind::File, "/etc/pin", -1},
        {"file:relative/pin file", source::Kind::File, "relative/pin file", -1},
        {"file:file:x", source::Kind::File, "file:x", -1},
        {"env:PIN", source::Kind::Variable, "PIN", -1},
        {"fd:0", source::Kind::Descriptor, "", 0},
        {"fd:12", source::Kind::Descriptor, "", 12},
        {"fd:123456789", source::Kind::Descriptor, "", 123456789},
        {"-", source::Kind::Descriptor, "", 0},
        {"", std::nullopt, "", -1},
        {"file:", std::nullopt, "", -1},
        {"env:", std::nullopt, "", -1},
        {"fd:", std::nullopt, "", -1},
        {"fd:-1", std::nullopt, "", -1},
        {"fd:+1", std::nullopt, "", -1},
        {"fd:1x", std::nullopt, "", -1},
        {"fd:1234567890", std::nullopt, "", -1},
        {"pass:secret", std::nullopt, "", -1},
        {"pin-value:1234", std::nullopt, "", -1},
        {"FILE:/etc/pin", std::nullopt, "", -1},
        {" file:/etc/pin", std::nullopt, "", -1},
        {"--", std::nullopt, "", -1},
        {"stdin", std::nullopt, "", -1},
        {"/a/path/without/scheme", std::nullopt, "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<source::Source> parsed = source::parse(c.text);
        // Has to be an ASSERT: the lines below dereference both optionals, and that is valid only
        // once they are known to agree.
        ASSERT_EQ(parsed.has_value(), c.kind.has_value());
        // Runs the command-line check on the same rows, so that it cannot drift from the shared
        // grammar and accept a text that the parser refuses.
        EXPECT_EQ(quv_sign::isSecretSource(c.text), c.kind.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->kind, *c.kind);
        EXPECT_EQ(parsed->name, c.name);
        if (parsed->kind == source::Kind::Descriptor) {
            EXPECT_EQ(parsed->fd, c.fd);
        }
        // "-" and "fd:0" both give descriptor 0; this flag is what tells them apart, and it is set
        // for "-" alone.
        EXPECT_EQ(parsed->standardInput, std::string(c.text) == "-");
    }
}

// A file, a variable and a descriptor holding given bytes, for the tables below.
class SecretHolders {
public:
    // The process id in the folder name keeps test processes running at the same time from
    // overwriting each other's files. Two holders alive in one process would share the folder, and
    // the first to be destroyed would remove it for both.
    SecretHolders() {
        folder_ = (std::filesystem::temp_directory_path() /
                   ("quv-secret-source-" + std::to_string(::getpid())))
                      .string();
        std::filesystem::create_directories(folder_);
    }
    ~SecretHolders() {
        std::error_code ec;
        // The overload taking an error code is used because an exception leaving a destructor
        // would end the program; a failed removal is ignored.
        std::filesystem::remove_all(folder_, ec);
        ::unsetenv(kVariable);
    }
    // A copy would share the folder and the descriptor number, so destroying one object would
    // delete the files the other still uses.
    SecretHolders(const SecretHolders&) = delete;
    SecretHolders& operator=(const SecretHolders&) = delete;

    // The source text for `kind` holding `bytes`, made ready to read.
    std::string hold(source::Kind kind, const std::string& bytes) {
        // File and descriptor sources share this one path, so a later call for either kind
        // replaces the bytes behind a "file:" text returned earlier. Use a source before asking
        // for the next one.
        const std::string path = folder_ + "/secret";
        switch (kind) {
            case source::Kind::File:
                // The stream is a temporary, destroyed at the end of this statement. That flushes
                // and closes the file, so the bytes are on hand when the caller opens the path.
                std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
                return "file:" + path;
            case source::Kind::Variable:
                ::setenv(kVariable, bytes.c_str(), 1);
                return std::string("env:") + kVariable;
            // Leaves the switch for the code below, which writes the file and opens it for
            // reading.
            case source::Kind::Descriptor:
                break;
        }
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        // Gives up the descriptor of an earlier call before its number is overwritten; otherwise
        // that one would stay open with nothing left to close it.
        closeRead();
        // Opened after the write, so reading starts at the first byte. A regular file stands
        // behind the descriptor, so there is no writing end to manage and the end of the bytes is
        // seen as end of file.
        readEnd_ = ::open(path.c_str(), O_RDONLY);
        // If opening fails, the text returned is "fd:-1", which the grammar refuses, so a caller
        // that checks the parse stops there.
        EXPECT_GE(readEnd_, 0);
        return "fd:" + std::to_string(readEnd_);
    }
    // What is left on the descriptor after the read.
    std::string rest() {
        // Continues from the descriptor's current position, so it shows exactly what the code
        // under test did not consume. Reading moves that position, and a second call would return
        // nothing.
        std::string left;
        char c = 0;
        while (::read(readEnd_, &c, 1) == 1) left.push_back(c);
        return left;
    }
    void closeRead() {
        if (readEnd_ >= 0) ::close(readEnd_);
        // Marks the descriptor as gone, so a repeated call does nothing instead of closing a
        // number the process may have reused.
        readEnd_ = -1;
    }
    const std::string& folder() const { return folder_; }

private:
    static constexpr const char* kVariable = "QUV_PARSER_TEST_SECRET_SOURCE";
    std::string folder_;
    int readEnd_ = -1;
};

TEST(SecretSourceGrammar, ReadsTheFirstLineOrTheValueWithinTheLimit) {
    using source::Kind;
    using source::Status;
    struct Case {
        Kind kind;
        std::string bytes;
        Status status;
        std::string secret;
        std::string rest;  // left on a descriptor
    };
    // A limit of 16 bytes keeps the boundary rows short; the same value is passed to the read
    // below.
    const std::string limit(16, 'x');
    // A line ending does not count towards the limit: 16 bytes plus "\r\n" pass, and 17 bytes are
    // TooLong. One carriage return before the line feed or at the end of input is dropped, while
    // one inside the line stays, as in "12\r34". An empty file, an empty first line and an empty
    // variable are all Ok with an empty secret.
    const Case cases[] = {
        {Kind::File, "1234\n", Status::Ok, "1234", ""},
        {Kind::File, "1234\r\nsecond line\n", Status::Ok, "1234", ""},
        {Kind::File, "1234", Status::Ok, "1234", ""},
        {Kind::File, "1234\r", Status::Ok, "1234", ""},
        {Kind::File, "12\r34\n", Status::Ok, "12\r34", ""},
        {Kind::File, "with blanks \t\n", Status::Ok, "with blanks \t", ""},
        {Kind::File, "", Status::Ok, "", ""},
        {Kind::File, "\nsecond line\n", Status::Ok, "", ""},
        {Kind::File, limit + "\r\n", Status::Ok, limit, ""},
        {Kind::File, limit + "\n" + std::string(100, 'y'), Status::Ok, limit, ""},
        {Kind::File, limit + "x\n", Status::TooLong, "", ""},
        {Kind::File, limit + std::string(100, 'x'), Status::TooLong, "", ""},
        {Kind::Variable, "1234", Status::Ok, "1234", ""},
        {Kind::Variable, "a b\r", Status::Ok, "a b\r", ""},  // a value is taken whole
        {Kind::Variable, "", Status::Ok, "", ""},
        {Kind::Variable, limit, Status::Ok, limit, ""},
        {Kind::Variable, limit + "x", Status::TooLong, "", ""},
        {Kind::Descriptor, "1234\nnext\n", Status::Ok, "1234", "next\n"},
        {Kind::Descriptor, "1234\r\nnext", Status::Ok, "1234", "next"},
        {Kind::Descriptor, "1234", Status::Ok, "1234", ""},
        {Kind::Descriptor, "", Status::Ok, "", ""},
        {Kind::Descriptor, limit + "\r\n", Status::Ok, limit, ""},
        {Kind::Descriptor, limit + "x\n", Status::TooLong, "", ""},
    };
    SecretHolders holders;
    for (const Case& c : cases) {
        // Prints the bytes with control characters escaped, so rows that differ only in "\r" or
        // "\n" can be told apart in a failure report.
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        SCOPED_TRACE(static_cast<int>(c.kind));
        const std::optional<source::Source> from = source::parse(holders.hold(c.kind, c.bytes));
        ASSERT_TRUE(from.has_value());
        quv::SecretString out;
        // The earlier content makes two rules visible: a successful read replaces it, even with an
        // empty secret, and a failed read leaves it as it was. Starting from an empty object would
        // hide both.
        out.assign("before", 6);
        const source::Outcome outcome = source::read(*from, limit.size(), out);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(out.value(), c.status == Status::Ok ? c.secret : "before");
        if (c.kind == Kind::Descriptor && c.status == Status::Ok) {
            // With "1234\nnext\n" the secret is "1234" and "next\n" must still be readable. The
            // reader therefore may not buffer past the line feed or close the descriptor, since
            // another read may follow on it. After TooLong the position is left unspecified.
            EXPECT_EQ(holders.rest(), c.rest);
        }
        holders.closeRead();
    }
    // What is not there.
    quv::SecretString out;
    ::unsetenv("QUV_PARSER_TEST_NO_SUCH_VARIABLE");
    // An unset variable is NotFound, whereas one set to an empty value was Ok in the table above.
    // The result of the parse is dereferenced directly because these texts are well formed.
    EXPECT_EQ(source::read(*source::parse("env:QUV_PARSER_TEST_NO_SUCH_VARIABLE"), 16, out).status,
              Status::NotFound);
    const source::Outcome missing =
        source::read(*source::parse("file:" + holders.folder() + "/none"), 16, out);
    EXPECT_EQ(missing.status, Status::NotFound);
    EXPECT_EQ(missing.error, ENOENT);
    // Six digits satisfy the grammar, so the failure comes from the read itself. It is CannotRead
    // with the system's error number, not NotFound, and relies on no descriptor of that number
    // being open.
    const source::Outcome closed = source::read(*source::parse("fd:987654"), 16, out);
    EXPECT_EQ(closed.status, Status::CannotRead);
    EXPECT_EQ(closed.error, EBADF);
    EXPECT_TRUE(out.empty());
}

TEST(SecretSource, NamesTheSourceNeverTheSecretWhenItCannotBeRead) {
    SecretHolders holders;
    // 64 * 1024 + 1 = 65537 bytes, one more than 64 KiB. The repeated letter makes a leaked piece
    // easy to search for.
    const std::string secret(64 * 1024 + 1, 's');
    struct Case {
        std::string source;
        std::string message;
    };
    const std::string file = holders.hold(source::Kind::File, secret + "\n");
    const Case cases[] = {
        {"env:QUV_PARSER_TEST_NO_SUCH_VARIABLE",
         "the environment variable QUV_PARSER_TEST_NO_SUCH_VARIABLE is not set"},
        {"file:" + holders.folder() + "/none",
         "cannot open " + holders.folder() + "/none: No such file or directory"},
        {file, "the first line of " + file.substr(5) + " is longer than 64 KiB"},
        {"fd:987654", "cannot read a secret from descriptor 987654: Bad file descriptor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        quv_sign::SecretString out;
        std::string error;
        // A missing variable, a missing file, an overlong line and a bad descriptor all come back
        // as this one status, so the message is what tells the user which of them happened.
        EXPECT_EQ(quv_sign::readSecret(c.source, out, error), quv_sign::SecretStatus::Unreadable);
        EXPECT_EQ(error, c.message);
        // Three letters in a row are enough to catch even a short excerpt of the secret. No
        // expected message contains them.
        EXPECT_EQ(error.find("sss"), std::string::npos);
    }
    // Has to follow the loop: this call rewrites the file that the overlong-line row reads. The
    // variable holds a text such as "fd:5", backed by a regular file, and there is no line feed
    // this time, so the limit must also apply to input that simply ends.
    const std::string pipe = holders.hold(source::Kind::Descriptor, secret);
    quv_sign::SecretString out;
    std::string error;
    EXPECT_EQ(quv_sign::readSecret(pipe, out, error), quv_sign::SecretStatus::Unreadable);
    EXPECT_EQ(error, "the secret on descriptor " + pipe.substr(3) + " is longer than 64 KiB");
}

TEST(SecretSource, ReadsTheVariable) {
    setenv("QUV_PARSER_TEST_SECRET", "a-value", 1);
    quv_sign::SecretString out;
    std::string error;
    ASSERT_EQ(quv_sign::readSecret("env:QUV_PARSER_TEST_SECRET", out, error),
              quv_sign::SecretStatus::Ok);
    EXPECT_EQ(out.value(), "a-value");
    unsetenv("QUV_PARSER_TEST_SECRET");
    // The same source must now fail, which shows that the environment is looked up on each call
    // and no earlier value is kept.
    EXPECT_EQ(quv_sign::readSecret("env:QUV_PARSER_TEST_SECRET", out, error),
              quv_sign::SecretStatus::Unreadable);
}

TEST(FieldDescription, PutsEachFieldAtItsOffset) {
    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        const char* name;
        const char* json;
        // Trailing zero bytes of a field need no entry: the 64-byte field with value 5 in
        // little-endian order lists just its first byte.
        std::vector<std::pair<std::size_t, Bytes>> expected;  // offset, bytes; the rest zero
    };
    // 258 is 0x0102, so little-endian order gives 2, 1, 0, 0 and big-endian order 0, 0, 1, 2.
    // Field 13 starts at 56 and takes 64 bytes, which puts field 14 at 120. In the last row field
    // 6 lies inside the prefix, yet its ffffffff must not show up there.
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
        // The prefix is 128 bytes long whatever is described, and bytes that no field sets are
        // zero. Comparing the whole vector also catches a field that spills into its neighbour.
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
    // 4294967296 is one more than the largest value a 4-byte field accepted above. An "offset" or
    // "size" in the input is checked against the layout and cannot move or resize a field: field 3
    // starts at 12, so 16 is refused. Misspelt keys such as "valeu" are errors, because ignoring
    // them would silently leave a field at zero.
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
        // The fragments include the field number, the expected size or the offending key where
        // that helps the user find the mistake, so those details are part of what the parser has
        // to report.
        EXPECT_NE(error.find(c.inError), std::string::npos) << error;
    }
}

}  // namespace
