// quv-sign with the HSM as its key source, run as a subprocess against the
// SoftHSM2 fixture (the tool inherits the layer's settings from this process).

#include "softhsm_fixture.h"
#include "test_keys.h"
#include "tool_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using hsmlib2_test::SoftHsm;
using Bytes = std::vector<std::uint8_t>;

// Runs the signing tool as a child process and judges it from outside, by its exit code, its
// standard error and the files it writes. A token is set up once, before the first test, and both
// tests name that token and its key through the two labels below. One test signs and builds a
// header with the token's key and compares the signature with one made from the PEM file; the
// other walks a table of ways to name the module, key and PIN. Each test works in its own
// temporary directory.
constexpr char kToken[] = "tool";
constexpr char kKey[] = "signing-key";

// GoogleTest calls SetUp once, before the first test runs, so every test finds the token in place
// and none has to create it.
class TokensEnvironment : public ::testing::Environment {
public:
    void SetUp() override { SoftHsm::instance().createToken(kToken); }
};
// Registration happens during static initialization, which is early enough because the environment
// must be known before the tests start. GoogleTest takes ownership of the object, so it must not
// be deleted here.
const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new TokensEnvironment);

Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector rather than an error, so check the tool's
    // exit code before trusting the result.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs quv-sign with `args`; it inherits the layer's settings of this process.
quv_test::ToolRun runTool(const quv_test::TempDir&, std::vector<std::string> args,
                          const quv_test::ToolInput& input = {}) {
    return quv_test::runProgram(QUV_SIGN_TOOL, args, input);
}

TEST(HsmTool, SignsAndBuildsHeadersWithTheTokenKey) {
    const quv_test::TempDir dir;
    const SoftHsm& hsm = SoftHsm::instance();
    Bytes data(3000);
    // The cast keeps the low eight bits: index 37 gives 259, stored as 3. As 7 is odd, each run of
    // 256 bytes holds every byte value once, zero included.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    quv_test::writeFile(dir.file("data.bin"), data);
    quv_test::writeFile(dir.file("prefix.bin"), Bytes(data.begin(), data.begin() + 128));
    const std::vector<std::string> fromToken = {"--hsm-token", kToken, "--hsm-key", kKey};
    const std::vector<std::string> fromFile = {"--key", hsm.privateKeyPath()};
    // Takes the arguments by value, so appending the key source leaves the caller's list as it
    // was.
    auto with = [](std::vector<std::string> args, const std::vector<std::string>& source) {
        args.insert(args.end(), source.begin(), source.end());
        return args;
    };

    // A raw signature that verifies and equals the one made from the PEM file.
    quv_test::ToolRun r = runTool(dir, with({"sign", dir.file("data.bin"), "-o", dir.file("hsm.sig")},
                                  fromToken));
    // Stops the test here, since the steps below read the signature file this run should have
    // written.
    ASSERT_EQ(r.exit, 0) << r.err;
    const Bytes signature = readBytes(dir.file("hsm.sig"));
    EXPECT_TRUE(quv_test::verifiesWith(hsm.publicKeyPem(), data, signature));
    r = runTool(dir, with({"sign", dir.file("data.bin"), "-o", dir.file("file.sig")}, fromFile));
    ASSERT_EQ(r.exit, 0) << r.err;
    // Byte equality needs the same key on both sides and a signature scheme without randomness,
    // such as RSA with PKCS#1 v1.5 padding. A salted scheme would give different bytes on each
    // run.
    EXPECT_EQ(signature, readBytes(dir.file("file.sig")));

    // A header image that the tool's own check accepts for the token's key.
    r = runTool(dir, with({"header", "--prefix", dir.file("prefix.bin"), "--payload",
                           dir.file("data.bin"), "-o", dir.file("image.bin")},
                          fromToken));
    ASSERT_EQ(r.exit, 0) << r.err;
    // Verification gets only the public key file and no token arguments.
    r = runTool(dir, {"verify", dir.file("image.bin"), "--pubkey", hsm.publicKeyPath()});
    EXPECT_EQ(r.exit, 0) << r.err;

    // An unknown token: the library's code on standard error, and no PIN.
    r = runTool(dir, with({"sign", dir.file("data.bin"), "-o", dir.file("none.sig")},
                          {"--hsm-token", "no-such-token", "--hsm-key", kKey}));
    EXPECT_EQ(r.exit, 3);
    EXPECT_NE(r.err.find("SIGN_ERR_SIGNING"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(hsm.userPin()), std::string::npos);
}

TEST(HsmTool, KeysNamedByPkcs11UrisWithModuleAndPinFromTheCommandLine) {
    const quv_test::TempDir dir;
    const SoftHsm& hsm = SoftHsm::instance();
    Bytes data(500, 0x5a);
    quv_test::writeFile(dir.file("data.bin"), data);
    // The line end is there on purpose: the cases that read this file succeed only if it is not
    // taken as part of the PIN.
    quv_test::writeFile(dir.file("pin"), hsm.userPin() + "\n");
    const std::string uri = std::string("pkcs11:token=") + kToken + ";object=" + kKey;
    quv_test::ToolInput noLayerPin;  // the layer's own PIN setting is unusable here
    // A success with this override shows that the PIN came from the case's own source and not from
    // the setting inherited from this process.
    noLayerPin.env = {{"HSMLIB2_PIN_SOURCE", ""}};
    quv_test::ToolInput stdinPin = noLayerPin;
    stdinPin.stdinText = hsm.userPin() + "\n";
    quv_test::ToolInput fdPin = noLayerPin;
    // Descriptor 5 must match the "fd:5" argument in the table below.
    fdPin.fds = {{5, hsm.userPin() + "\n"}};
    quv_test::writeFile(dir.file("wrong-pin"), std::string("0000-not-the-pin\n"));
    struct Case {
        const char* name;
        std::vector<std::string> source;
        quv_test::ToolInput input;
        int exit;
        // Matched as the start of the text after a fixed prefix, so a case may give only the error
        // name, as "unknown key" does.
        std::string cause = "";  // the library's cause line, on failure
        const char* hint = "";   // what quv-sign says to do about it
    };
    // Nothing creates this path, so loading it has to fail.
    const std::string badModule = dir.file("no-such-module.so");
    // Cases with an empty input keep the inherited PIN setting. "PIN file missing" and "wrong PIN"
    // therefore also show that --hsm-pin wins over it: with the inherited PIN in use they would
    // sign and exit with 0 instead of 3.
    const std::vector<Case> cases = {
        {"URI, layer's PIN setting", {"--hsm", uri}, {}, 0},
        {"URI with module-path and pin-source",
         {"--hsm", uri + "?module-path=" + hsmlib2_test::kSoftHsmModule + "&pin-source=file:" +
                       dir.file("pin")},
         noLayerPin, 0},
        {"--hsm-pin file:", {"--hsm", uri, "--hsm-pin", "file:" + dir.file("pin")}, noLayerPin, 0},
        {"--hsm-pin -", {"--hsm", uri, "--hsm-pin", "-"}, stdinPin, 0},
        {"--hsm-pin fd:", {"--hsm-token", kToken, "--hsm-key", kKey, "--hsm-pin", "fd:5"}, fdPin, 0},
        {"--hsm-module", {"--hsm", uri, "--hsm-module", hsmlib2_test::kSoftHsmModule}, {}, 0},
        {"no PIN at all", {"--hsm", uri}, noLayerPin, 3,
         "failed with HSM_ERR_PIN_SOURCE (token \"tool\", key \"signing-key\"): no user PIN: "
         "HSMLIB2_PIN_SOURCE is empty",
         "hint: give the token's user PIN with --hsm-pin SOURCE"},
        {"PIN file missing", {"--hsm", uri, "--hsm-pin", "file:" + dir.file("no-such-pin")}, {}, 3,
         "failed with HSM_ERR_PIN_SOURCE (token \"tool\", key \"signing-key\"): no user PIN: the "
         "PIN file " + dir.file("no-such-pin") + " (HSMLIB2_PIN_SOURCE) cannot be opened: No such "
         "file or directory",
         "hint: give the token's user PIN with --hsm-pin SOURCE"},
        {"wrong PIN", {"--hsm", uri, "--hsm-pin", "file:" + dir.file("wrong-pin")}, {}, 3,
         "failed with HSM_ERR_LOGIN (token \"tool\", key \"signing-key\"): C_Login with the PIN from "
         "HSMLIB2_PIN_SOURCE returned CKR_PIN_INCORRECT (0x000000A0)",
         "hint: check the PIN that --hsm-pin"},
        {"wrong module", {"--hsm", uri, "--hsm-module", badModule}, {}, 3,
         "failed with HSM_ERR_MODULE (token \"tool\", key \"signing-key\"): the PKCS#11 module " +
             badModule + " (HSMLIB2_MODULE) cannot be loaded: cannot open shared object file: No "
             "such file or directory",
         "hint: give the token's PKCS#11 module with --hsm-module PATH"},
        {"unknown token", {"--hsm", std::string("pkcs11:token=nothing;object=") + kKey}, {}, 3,
         "failed with HSM_ERR_TOKEN_NOT_FOUND (token \"nothing\", key \"signing-key\"): no slot "
         "holds a token labelled \"nothing\" (tokens: \"tool\")",
         "hint: give the label of a token the module holds"},
        {"unknown key", {"--hsm", std::string("pkcs11:token=") + kToken + ";object=nothing"}, {}, 3,
         "failed with HSM_ERR_KEY_NOT_FOUND"},
        {"attribute the layer cannot follow", {"--hsm", uri + ";id=%01"}, {}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"sign", dir.file("data.bin"), "-o", dir.file("sig")};
        args.insert(args.end(), c.source.begin(), c.source.end());
        // All cases write to the same path, so a signature left by an earlier case could otherwise
        // pass for this one's. The result is ignored because there may be no file yet.
        std::remove(dir.file("sig").c_str());
        const quv_test::ToolRun r = runTool(dir, args, c.input);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        EXPECT_EQ(r.err.find(hsm.userPin()), std::string::npos);
        // This literal has to stay the same as the text written to the wrong-pin file, or the
        // check no longer looks for anything that could appear.
        EXPECT_EQ(r.err.find("0000-not-the-pin"), std::string::npos);
        // Only exit code 3 carries a cause from the layer. The case with the id attribute ends
        // with 2 and is checked by its code and for leaked PINs alone.
        if (c.exit == 3) {
            // The leading line break requires the cause to begin a line of its own, after at least
            // one earlier line.
            EXPECT_NE(r.err.find("\nquv-sign: cause: the HSM layer's HSM_RSA_Sign_b64 " + c.cause),
                      std::string::npos)
                << r.err;
            if (*c.hint != '\0') {
                EXPECT_NE(r.err.find(std::string("\nquv-sign: ") + c.hint), std::string::npos) << r.err;
            }
        }
        if (c.exit == 0) {
            EXPECT_TRUE(quv_test::verifiesWith(hsm.publicKeyPem(), data, readBytes(dir.file("sig"))));
        }
    }
}

}  // namespace
