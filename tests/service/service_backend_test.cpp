// The library's mode-3 operations against a scripted stand-in for the Client
// layer: what they pass, how they read results, and the console line.
// This program puts its own three Client functions into the library's layer
// seam for its whole run.
#include "backends/layers.h"
#include "header_fixture.h"
#include "quv_mobile_signing.h"
#include "quv_client.h"
#include "util/diagnostics.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The tests fill the upper fields before they call the library, and the scripted functions answer
// from them; the lower fields record what the library passed, for the checks afterwards. Both
// halves live in the one global object, which SetUp replaces before each test.
struct Script {
    std::int32_t rc = 0;
    bool writeStatus = true;
    std::uint32_t status = 0;
    // How much is copied depends on this vector and the caller's size, not on reportedSize, so a
    // test can deliver 256 bytes and still claim 257.
    std::vector<std::uint8_t> output;  // copied into the caller's buffer
    std::uint32_t reportedSize = 0;     // written to the size word
    const char* text = nullptr;         // fetch_user_permissions
    std::string cause;                  // last_failure_cause
    // What the last call saw.
    std::string hexId, file1, file2, param;
    // The address is kept, not the value, so that a test can tell the configuration's own integer
    // from a copy. It may be dereferenced only while that configuration lives.
    const std::int32_t* spid = nullptr;
    const std::int32_t* keyId = nullptr;
    std::int32_t selector = 0;
    std::uint32_t sizeOnEntry = 0, extraSizeOnEntry = 0, statusOnEntry = 0;
    std::vector<std::uint8_t> data;
    int calls = 0;
};
Script script;

// Shared end of the three scripted calls. It notes the status word before overwriting it, and
// touches the buffer and its size only when the scripted result is 0, so a failing call delivers
// no bytes.
void finishCall(std::uint8_t* buffer, std::uint32_t* size, std::uint32_t* status) {
    ++script.calls;
    script.statusOnEntry = *status;
    // With writeStatus false the word keeps whatever the library put there before the call, which
    // is how a layer that reports no status is played.
    if (script.writeStatus) *status = script.status;
    if (script.rc == 0 && buffer != nullptr) {
        // The smaller of the two sizes limits the copy, so 270 scripted bytes fit a 2048-byte
        // buffer unharmed. The size word set next may still claim more than was copied or than
        // fits.
        std::memcpy(buffer, script.output.data(),
                    std::min<std::size_t>(script.output.size(), *size));
        *size = script.reportedSize;
    }
}

// Records all inputs before finishCall overwrites the size and status words. The unnamed buffer is
// never written; only its size is noted.
int32_t scriptedSign(const char* hexId, const int32_t* spid, const int32_t* keyId,
                    const uint8_t* data, const uint32_t* dataLength, uint8_t* signature,
                    uint32_t* signatureSize, uint8_t*, uint32_t* extraSize,
                    const char* clientFile1, const char* clientParam, const char* clientFile2,
                    uint32_t* status) {
    script.hexId = hexId;
    script.spid = spid;
    script.keyId = keyId;
    // The bytes are copied because the fixture's sign() passes a local array that is gone by the
    // time a test looks at them.
    script.data.assign(data, data + *dataLength);
    script.file1 = clientFile1;
    script.param = clientParam;
    script.file2 = clientFile2;
    script.sizeOnEntry = *signatureSize;
    script.extraSizeOnEntry = *extraSize;
    finishCall(signature, signatureSize, status);
    return script.rc;
}

int32_t scriptedPublicKey(const char* hexId, const int32_t* spid, int32_t selector, uint8_t* key,
                          uint32_t* keySize, const char* clientFile1, const char* clientParam,
                          const char* clientFile2, uint32_t* status) {
    script.hexId = hexId;
    script.spid = spid;
    script.selector = selector;
    script.file1 = clientFile1;
    script.param = clientParam;
    script.file2 = clientFile2;
    script.sizeOnEntry = *keySize;
    finishCall(key, keySize, status);
    return script.rc;
}

int32_t scriptedPermissions(const char** text, const char* clientFile1, const char* clientParam,
                            const char* clientFile2, uint32_t* status) {
    script.file1 = clientFile1;
    script.param = clientParam;
    script.file2 = clientFile2;
    // There is no byte buffer here, and the null buffer makes finishCall skip the size word too,
    // leaving just the count and the status.
    finishCall(nullptr, nullptr, status);
    // The text pointer is written on success alone; script.text may be null even then, which one
    // test uses.
    if (script.rc == 0) *text = script.text;
    return script.rc;
}

// The pointer leads into script.cause and holds until that string or the whole script is next
// assigned.
const char* scriptedCause() { return script.cause.c_str(); }

// Starting from the imported table keeps every entry that is not replaced below.
const quv::Layers kScriptedLayers = [] {
    quv::Layers table = quv::importedLayers();
    table.sign_binary = scriptedSign;
    table.fetch_public_key = scriptedPublicKey;
    table.fetch_user_permissions = scriptedPermissions;
    table.last_failure_cause = scriptedCause;
    return table;
}();
// Must stay below kScriptedLayers: objects in one file are initialised in order and destroyed in
// reverse, so the table exists for as long as this object does.
const quv::ScopedLayers kScripted(kScriptedLayers);

using Config = quv::ConfigPtr;

const std::string kPrefix = "[ERROR]Signing server says: ";

class ServiceBackend : public testing::Test {
protected:
    void SetUp() override {
        // A default script succeeds with status 0 and no output, so each test states just what
        // differs from that.
        script = Script{};
        // Any readable files will do: the stand-in never opens them.
        file1 = testing::TempDir() + "/client1.json";
        file2 = testing::TempDir() + "/client2.pem";
        for (const std::string* f : {&file1, &file2}) {
            std::FILE* out = std::fopen(f->c_str(), "w");
            ASSERT_NE(out, nullptr);
            std::fputs("x", out);
            std::fclose(out);
        }
        config.reset(createQUVSigningConfig());
        // Prefix and colons are there on purpose: the signing test expects the layer to receive
        // the 24 bare digits 0123456789abcdef01234567.
        String hexId = "0x01:23:45:67:89:ab:cd:ef:01:23:45:67";
        String f1 = file1, f2 = file2, param = "secret";
        std::int32_t spid = 41, keyId = 42;
        const ServiceParams params{&hexId, &spid, &keyId, &f1, &f2, &param};
        ASSERT_EQ(config->setServiceParams(&params), SIGN_OK);
        // The locals above end with SetUp, so the tests compare against the pointers the
        // configuration itself hands out.
        config->getServiceParams(&stored);
    }

    ResultCode sign(std::vector<std::uint8_t>& out, std::uint32_t& length) {
        const std::uint8_t data[5] = {1, 2, 3, 4, 5};
        // The 0xEE pattern makes a write to the caller's buffer visible after a refused or failed
        // call.
        out.assign(256, 0xEE);
        // A value that is not the capacity: the layer is still expected to see 256, so the
        // incoming length plays no part in the size passed on.
        length = 1234;
        return getSignatureDataToSign(config.get(), data, sizeof data, out.data(), &length);
    }

    std::string file1, file2;
    Config config;
    ServiceParams stored{};
};

TEST_F(ServiceBackend, SignPassesTheConfigurationAndTakesTheReportedLength) {
    script.output.assign(256, 0x77);
    script.reportedSize = 256;
    script.status = 0x00010001;  // ignored on success
    std::vector<std::uint8_t> sig;
    std::uint32_t length = 0;
    testing::internal::CaptureStdout();
    ASSERT_EQ(sign(sig, length), SIGN_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(length, 256u);
    EXPECT_EQ(sig, std::vector<std::uint8_t>(256, 0x77));
    EXPECT_EQ(script.hexId, "0123456789abcdef01234567");
    EXPECT_EQ(script.spid, stored.spid);  // the configuration's own integers
    EXPECT_EQ(script.keyId, stored.keyId);
    EXPECT_EQ(*script.spid, 41);
    EXPECT_EQ(script.file1, file1);
    EXPECT_EQ(script.file2, file2);
    EXPECT_EQ(script.param, "secret");
    EXPECT_EQ(script.data, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(script.sizeOnEntry, 256u);
    EXPECT_EQ(script.extraSizeOnEntry, 2048u);
    // The library presets the status word before the call; the failure test below depends on this
    // value for the case in which the layer writes none.
    EXPECT_EQ(script.statusOnEntry, 0x11111111u);
}

TEST_F(ServiceBackend, SignatureLengthBeyondTheBufferIsRefused) {
    script.output.assign(256, 0x77);
    // One byte more than the buffer holds. The layer call itself succeeds, so the refusal has to
    // come from the library's own check of the reported size.
    script.reportedSize = 257;
    std::vector<std::uint8_t> sig;
    std::uint32_t length = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(sign(sig, length), SIGN_ERR_SIGNING);
    testing::internal::GetCapturedStdout();
    // The layer did write 256 bytes of 0x77 into the buffer it was given, yet the caller's still
    // holds the 0xEE pattern: nothing may reach the caller before the length is accepted.
    EXPECT_EQ(sig, std::vector<std::uint8_t>(256, 0xEE));
}

TEST_F(ServiceBackend, FailuresPrintTheStatusMessageOnce) {
    struct Case {
        bool writeStatus;
        std::uint32_t status;
        const char* message;
    };
    // The result code follows the layer's result, not the status: the third row has status 0 and
    // prints "OK", yet the call still fails. A status without a message of its own, 0x0001000A,
    // gets the same text as the untouched preset.
    const Case cases[] = {
        {true, 0x00010004u, "Signing service can't link SPID + KeyID combination to valid signing key"},
        {false, 0, "General signing error"},  // the preset 0x11111111 is left
        {true, 0x00000000u, "OK"},
        {true, 0x0001000Au, "General signing error"},
        {true, 0x00010010u,
         "The sum of SW component lengths is not equal to the length of the payload"},
    };
    for (const Case& c : cases) {
        script.rc = 5;
        script.writeStatus = c.writeStatus;
        script.status = c.status;
        std::vector<std::uint8_t> sig;
        std::uint32_t length = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(sign(sig, length), SIGN_ERR_SIGNING);
        // The whole capture is compared, so a second line or a missing line end fails as well.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), kPrefix + c.message + "\n");
        EXPECT_EQ(sig, std::vector<std::uint8_t>(256, 0xEE));
    }
}

// The layer's cause in the detail line, as one line of bounded length; the
// result instead when the layer gives none.
TEST_F(ServiceBackend, TheLayersCauseReachesTheDetailAsOneLine) {
    // Common ending for the rows that have a cause. The last row is spelled out because, without a
    // cause, the result number takes its place and the punctuation changes.
    const std::string word = "; status word 0x00010004 UnknownSigningKey: Signing service can't "
                             "link SPID + KeyID combination to valid signing key";
    // The line feed and the 0x7f byte each become a question mark, and 400 characters are cut to
    // 300. The status text follows the cut cause in full.
    const struct {
        std::string cause;
        std::string detail;
    } cases[] = {
        {"connection refused by h:1", "the Client layer's sign_binary failed: connection refused by h:1" + word},
        {"two\nlines\x7f", "the Client layer's sign_binary failed: two?lines?" + word},
        {std::string(400, 'x'), "the Client layer's sign_binary failed: " + std::string(300, 'x') + word},
        {"", "the Client layer's sign_binary failed (result 5), status word 0x00010004 "
             "UnknownSigningKey: Signing service can't link SPID + KeyID combination to valid "
             "signing key"},
    };
    for (const auto& c : cases) {
        script.rc = 5;
        script.status = 0x00010004u;
        script.cause = c.cause;
        std::vector<std::uint8_t> sig;
        std::uint32_t length = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(sign(sig, length), SIGN_ERR_SIGNING);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::string(quv::diagnostics::lastErrorCause()), c.detail);
    }
}

TEST_F(ServiceBackend, PublicKeyAsksForSelectorOneAndHonoursTheBuffer) {
    script.output.assign(270, 0x30);
    script.reportedSize = 270;
    // fetchPublicKey is given no capacity, so the caller has to supply 2048 bytes, the size the
    // layer is then told.
    std::vector<std::uint8_t> key(2048, 0);
    std::uint32_t length = 0;
    ASSERT_EQ(fetchPublicKey(config.get(), key.data(), &length), SIGN_OK);
    EXPECT_EQ(length, 270u);
    EXPECT_EQ(script.selector, 1);
    EXPECT_EQ(script.spid, stored.spid);
    EXPECT_EQ(script.sizeOnEntry, 2048u);
    EXPECT_EQ(script.statusOnEntry, 0x11111111u);

    // Just the claimed size changes, to one past the buffer; the script still copies 270 bytes.
    script.reportedSize = 2049;
    // Cleared because the first call left 270 here; a refused call must not report a length.
    length = 0;
    EXPECT_EQ(fetchPublicKey(config.get(), key.data(), &length), SIGN_ERR_PUBLIC_KEY);
    EXPECT_EQ(length, 0u);

    // From here the layer fails, so the oversized claim left in the script is no longer used.
    script.rc = 1;
    script.status = 0x00050002u;
    testing::internal::CaptureStdout();
    EXPECT_EQ(fetchPublicKey(config.get(), key.data(), &length), SIGN_ERR_PUBLIC_KEY);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              kPrefix + "SPID + KeyID combination is unknown\n");
}

TEST_F(ServiceBackend, PermissionsTextHasEveryApostropheReplaced) {
    struct Case {
        const char* from;
        const char* to;
    };
    // Replacement is plain text substitution, not JSON parsing: the doubled and the lone
    // apostrophe are changed too. The empty text is a success and must clear the old string.
    const Case cases[] = {
        {"{'a': ['b', 'c']}", "{\"a\": [\"b\", \"c\"]}"},
        {"''x''", "\"\"x\"\""},
        {"no quotes at all", "no quotes at all"},
        {"", ""},
        {"'", "\""},
    };
    for (const Case& c : cases) {
        script.text = c.from;
        String text = "old";
        testing::internal::CaptureStdout();
        EXPECT_EQ(fetchUserPermissions(config.get(), &text), SIGN_OK);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(text, c.to);
    }
}

TEST_F(ServiceBackend, PermissionsFailuresLeaveTheStringAlone) {
    String text = "untouched";
    script.text = nullptr;  // success without a text
    EXPECT_EQ(fetchUserPermissions(config.get(), &text), SIGN_ERR_PERMISSIONS);
    EXPECT_EQ(text, "untouched");

    // The text is still null, but now the layer's own failure decides, and its status message is
    // printed.
    script.rc = 3;
    script.status = 0x00020001u;
    testing::internal::CaptureStdout();
    EXPECT_EQ(fetchUserPermissions(config.get(), &text), SIGN_ERR_PERMISSIONS);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              kPrefix + "Client is not authorized to sign data\n");
    EXPECT_EQ(text, "untouched");

    // Not in mode 3: the layer is not called.
    const int calls = script.calls;
    // A new configuration has no service parameters. The unchanged call count shows it is turned
    // away before the layer is reached.
    Config unset(createQUVSigningConfig());
    EXPECT_EQ(fetchUserPermissions(unset.get(), &text), SIGN_ERR_PERMISSIONS);
    EXPECT_EQ(script.calls, calls);
}

}  // namespace
