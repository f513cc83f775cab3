// The layer against a SoftHSM2 token made by the fixture: results, text
// layouts, failures by name, settings, threads and tokens that go away.

#include "fake_counts.h"
#include "hsmlib2.h"
#include "quv/base64.h"
#include "quv/ossl.h"
#include "softhsm_fixture.h"

#include <p11-kit/pkcs11.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using hsmlib2_test::ScopedEnv;
using hsmlib2_test::SoftHsm;

// The layer keeps a pool for each module and token label for the life of the process, so idle
// sessions and a refused PIN outlast the test that caused them. Tests that depend on a token's
// login history or damage it therefore have a token to themselves; this one serves the tests that
// just need a working key.
constexpr char kToken[] = "layer";
constexpr char kWrongPinToken[] = "layer-wrong-pin";
constexpr char kEnvPinToken[] = "layer-env-pin";
constexpr char kRemovedToken[] = "layer-removed";
constexpr char kRecoverToken[] = "layer-recover";
constexpr char kByIdToken[] = "layer-by-id";  // the public key under another label
constexpr char kMixedToken[] = "layer-mixed";  // an EC key, and two keys under one label
constexpr char kKey[] = "signing-key";
// Tokens used through the fake module (fake_module.cpp).
constexpr char kFakeWrongPinToken[] = "fake-wrong-pin";
// The fake module passes its calls on to the same SoftHSM2 library, where login state belongs to
// the token and not to a session. A token already logged in through the real module would need no
// C_Login here and upset the login counts, so the fake module's tests have labels of their own.
constexpr char kFakePinFileToken[] = "fake-pin-file";
constexpr char kFakeFinalTryToken[] = "fake-final-try";
constexpr char kFakeParallelToken[] = "fake-parallel";
constexpr char kFakeBoundedToken[] = "fake-bounded";
constexpr char kFakeRecoverToken[] = "fake-recover";
constexpr char kFakeRefusedToken[] = "fake-refused";  // never logged in
// Differs from the PIN the fixture configures, so a call under the default PIN source is refused,
// while a test that names this value through an environment variable can log in.
constexpr char kFakeTokenPin[] = "the-fake-tokens-own-pin";

// SoftHSM2 sees only tokens that exist when it is initialised: all of them are
// made before the first test runs.
class TokensEnvironment : public ::testing::Environment {
public:
    // Creates every token the tests name, including the one a later test deletes. A new test that
    // needs another token has to add it here, because one created after the first C_Initialize
    // would not be seen.
    void SetUp() override {
        SoftHsm& hsm = SoftHsm::instance();
        for (const char* token : {kToken, kEnvPinToken, kRemovedToken, kRecoverToken}) {
            hsm.createToken(token);
        }
        // The third argument is the token's real PIN. It is made to differ from the one the
        // configured PIN source gives, so the layer's login gets a genuine refusal from SoftHSM2.
        hsm.createToken(kWrongPinToken, kKey, "not-the-pin-in-the-file");
        hsm.createToken(kFakeWrongPinToken, kKey, kFakeTokenPin);
        for (const char* token : {kFakePinFileToken, kFakeFinalTryToken, kFakeParallelToken,
                                  kFakeBoundedToken, kFakeRecoverToken, kFakeRefusedToken}) {
            hsm.createToken(token);
        }
        hsm.createToken(kByIdToken);
        // Only the public half gets the new label; the private key keeps kKey. Looking for a
        // public key labelled kKey then finds none, and the key ID the two halves share is the
        // remaining way to it.
        hsm.relabelPublicKey(kByIdToken, kKey, "public-half");
        hsm.createToken(kMixedToken, "");
        hsm.importKey(kMixedToken, "ec-key", "0a", hsm.ecPrivateKeyPath());
        // The same key file goes in twice with different IDs, 0b and 0c, under one label. A lookup
        // by that label meets two private keys, which the layer must report as ambiguous instead
        // of picking one.
        hsm.importKey(kMixedToken, "twice", "0b", hsm.privateKeyPath());
        hsm.importKey(kMixedToken, "twice", "0c", hsm.privateKeyPath());
    }
};
// Initialised before main, so the environment is registered by the time the tests run. GoogleTest
// takes ownership of the pointer, which is why nothing here deletes it.
const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new TokensEnvironment);

using quv::ossl::Bio;
using quv::ossl::MdCtx;
using quv::ossl::PKey;

// Drops the CR LF pairs the layer puts after each line, so that the decoder gets one unbroken
// base64 string.
std::string withoutLineBreaks(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c != '\r' && c != '\n') out.push_back(c);
    }
    return out;
}

// Text that does not decode gives an empty vector, which cannot equal a real signature, so a
// malformed result shows up as a mismatch in the comparing test.
std::vector<std::uint8_t> base64Decode(const std::string& text) {
    std::vector<std::uint8_t> out;
    if (!quv::base64::decode(text, out)) return {};
    return out;
}

// The signature OpenSSL makes with the fixture's private key.
std::vector<std::uint8_t> expectedSignature(const std::vector<std::uint8_t>& data) {
    // RSA signatures with PKCS#1 v1.5 padding, OpenSSL's default for an RSA key, are
    // deterministic: the same key and data give the same bytes. That is what lets the tests
    // compare the token's signature with this one byte for byte.
    const quv::ossl::File file(std::fopen(SoftHsm::instance().privateKeyPath().c_str(), "r"));
    PKey key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    MdCtx ctx(EVP_MD_CTX_new());
    // Room for a key of up to 4096 bits. EVP_DigestSign reads the capacity from length and writes
    // the real size back, so the resize below cuts 512 bytes to 256 for the 2048-bit key whose
    // signatures take 344 base64 characters.
    std::vector<std::uint8_t> sig(512);
    std::size_t length = sig.size();
    if (!key || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &length, data.data(), data.size()) != 1) {
        return {};
    }
    sig.resize(length);
    return sig;
}

// Checks with the public key alone, through a different path from the byte comparison with
// expectedSignature. A PEM that does not parse leaves key null, and the short circuit returns
// false before OpenSSL is given it.
bool verifies(const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& sig) {
    const std::string& pem = SoftHsm::instance().publicKeyPem();
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PKey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    MdCtx ctx(EVP_MD_CTX_new());
    return key && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

// What one signing call gave back. The text and the decoded signature are filled only when the
// call succeeded with a length that fits the buffer; textLength keeps whatever the layer left
// there, so a failure test can see whether it was written.
struct Signed {
    int32_t rc;
    std::string text;
    uint32_t textLength;
    std::vector<std::uint8_t> signature;
};

// Preset in the length words before each call. It is far larger than either output buffer, so it
// cannot be mistaken for a real length: finding it afterwards means the layer wrote none.
constexpr uint32_t kUntouched = 0xDEADBEEF;

Signed sign(const char* token, const char* key, const std::vector<std::uint8_t>& data,
            int32_t mechanism = HSMLIB2_MECHANISM_SHA256_RSA_PKCS) {
    // The filler '#' is not a base64 character, so a reported length that runs beyond what was
    // really written leaves visible junk in the text instead of plausible zeros.
    std::vector<char> text(HSMLIB2_MAX_SIGNATURE_TEXT, '#');
    const uint32_t length = static_cast<uint32_t>(data.size());
    uint32_t reserved = 0;
    uint32_t textLength = kUntouched;
    Signed out{};
    // An empty vector's data() may or may not be null, so null is passed explicitly. This pins
    // down that null data is accepted with length 0, whereas RefusesNullAndEmptyArguments shows it
    // refused with length 1.
    out.rc = HSM_RSA_Sign_b64(&mechanism, data.empty() ? nullptr : data.data(), &length, token,
                              key, text.data(), &reserved, &textLength);
    out.textLength = textLength;
    // The length is checked before it is used to copy: a success that left kUntouched in place, or
    // reported more than the buffer holds, would otherwise read past the end of the vector. The
    // text is taken by length and needs no terminating null.
    if (out.rc == HSM_OK && textLength <= text.size()) {
        out.text.assign(text.data(), textLength);
        out.signature = base64Decode(withoutLineBreaks(out.text));
    }
    EXPECT_EQ(reserved, 0u) << "the reserved word is never written";
    return out;
}

struct Pem {
    int32_t rc;
    std::string text;
    uint32_t length;
};

// The counterpart of sign() for the public key call, with the same '#' filler and preset length.
// The text stays empty on a failure or an impossible length, so comparing it with the expected PEM
// fails too.
Pem publicKey(const char* token, const char* key) {
    std::vector<char> pem(HSMLIB2_PEM_BUFFER_SIZE, '#');
    uint32_t length = kUntouched;
    Pem out{};
    out.rc = HSM_publicToPEM(token, key, pem.data(), &length);
    out.length = length;
    if (out.rc == HSM_OK && length <= pem.size()) out.text.assign(pem.data(), length);
    return out;
}

// Turns a result into text so that a failed expectation prints the name and not a bare number. A
// value without a name is printed as digits, since building a std::string from a null pointer is
// undefined.
std::string name(int32_t rc) {
    const char* n = hsmlib2ResultName(rc);
    return n == nullptr ? std::to_string(rc) : n;
}

TEST(HsmResults, EachValueHasOneNameAndAMeaning) {
    // The values 0..15 as documented, each with a name of its own; no other.
    const std::vector<std::string> names = {
        "HSM_OK", "HSM_ERR_INVALID_ARGUMENT", "HSM_ERR_MECHANISM", "HSM_ERR_MODULE",
        "HSM_ERR_TOKEN_NOT_FOUND", "HSM_ERR_PIN_SOURCE", "HSM_ERR_LOGIN", "HSM_ERR_PIN_LOCKED",
        "HSM_ERR_KEY_NOT_FOUND", "HSM_ERR_KEY_AMBIGUOUS", "HSM_ERR_KEY_TYPE",
        "HSM_ERR_TOKEN_GONE", "HSM_ERR_DEVICE", "HSM_ERR_OUTPUT_TOO_LONG", "HSM_ERR_NO_MEMORY",
        "HSM_ERR_INTERNAL",
    };
    for (int32_t value = 0; value < static_cast<int32_t>(names.size()); ++value) {
        SCOPED_TRACE(value);
        ASSERT_NE(hsmlib2ResultName(value), nullptr);
        // One side is a std::string, so this compares the characters and not the pointers.
        EXPECT_EQ(hsmlib2ResultName(value), names[static_cast<std::size_t>(value)]);
        ASSERT_NE(hsmlib2ResultMeaning(value), nullptr);
        EXPECT_GT(std::strlen(hsmlib2ResultMeaning(value)), 5u);
    }
    EXPECT_EQ(HSM_ERR_LOGIN, 6);
    EXPECT_STREQ(hsmlib2ResultMeaning(HSM_ERR_LOGIN), "the token refused the PIN");
    // These sit just outside the documented range on both sides, with 255 well beyond it: -1
    // catches a missing lower bound check, and 16 an upper bound that is off by one.
    for (const int32_t unknown : {-1, 16, 255}) {
        EXPECT_EQ(hsmlib2ResultName(unknown), nullptr) << unknown;
        EXPECT_EQ(hsmlib2ResultMeaning(unknown), nullptr) << unknown;
    }
}

// Holds a zero byte and 0xff in the middle of the data, so that code treating it as a C string, or
// stopping at the zero, would sign something else and fail the comparison.
const std::vector<std::uint8_t> kData = {'i', 'm', 'a', 'g', 'e', 0, 1, 2, 0xff};

TEST(HsmSign, WritesTheSignatureAsBase64InCrLfLines) {
    const Signed s = sign(kToken, kKey, kData);
    ASSERT_EQ(s.rc, HSM_OK) << name(s.rc);
    // 344 base64 characters in five 64-character lines and one of 24, each
    // ending with CR LF.
    ASSERT_EQ(s.textLength, 344u + 12u);
    // Each full line takes 66 characters with its CR LF. In a text of 356 the lines start at 0,
    // 66, 132, 198, 264 and 330; for 264 the sum 330 is still below 356, so 64 is expected, while
    // for 330 it is 396, so the last line must have 24.
    for (std::size_t at = 0; at < s.text.size();) {
        const std::size_t end = s.text.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(end - at, at + 66 < s.text.size() ? 64u : 24u);
        at = end + 2;
    }
    EXPECT_EQ(s.signature, expectedSignature(kData));
    EXPECT_TRUE(verifies(kData, s.signature));
}

TEST(HsmSign, SignsNoDataAndLongData) {
    // Covers no data at all, for which sign() passes a null pointer, a single byte, and 1 MiB,
    // which is far more than an RSA block and has to be hashed first.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20}) {
        SCOPED_TRACE(size);
        const std::vector<std::uint8_t> data(size, 0x5a);
        const Signed s = sign(kToken, kKey, data);
        ASSERT_EQ(s.rc, HSM_OK) << name(s.rc);
        EXPECT_EQ(s.signature, expectedSignature(data));
    }
}

TEST(HsmPublicKey, IsTheTokenKeyAsPemWithLfLines) {
    const Pem pem = publicKey(kToken, kKey);
    ASSERT_EQ(pem.rc, HSM_OK) << name(pem.rc);
    EXPECT_EQ(pem.text, SoftHsm::instance().publicKeyPem());
    EXPECT_EQ(pem.text.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    const std::string footer = "-----END PUBLIC KEY-----\n";
    // Stops the test before the subtraction below: with a text shorter than the footer the
    // unsigned difference would wrap round and substr would throw.
    ASSERT_GE(pem.text.size(), footer.size());
    EXPECT_EQ(pem.text.substr(pem.text.size() - footer.size()), footer);
    EXPECT_EQ(pem.text.find('\r'), std::string::npos);
}

TEST(HsmPublicKey, IsFoundByThePrivateKeysIdWhenNoneHasItsLabel) {
    const Pem pem = publicKey(kByIdToken, kKey);
    ASSERT_EQ(pem.rc, HSM_OK) << name(pem.rc);
    EXPECT_EQ(pem.text, SoftHsm::instance().publicKeyPem());
    // The public key's own label names no private key to sign with.
    EXPECT_EQ(name(sign(kByIdToken, "public-half", kData).rc), "HSM_ERR_KEY_NOT_FOUND");
    EXPECT_EQ(name(sign(kByIdToken, kKey, kData).rc), "HSM_OK");
}

// One row of the failure table. The two expected results are separate because the mechanism is an
// argument of signing alone: with a bad mechanism the public key call on the same token and key
// still succeeds.
struct FailureCase {
    const char* name;
    const char* token;
    const char* key;
    int32_t mechanism;
    int32_t signResult;
    int32_t publicKeyResult;
};

TEST(HsmLayer, FailsWithTheMatchingResultAndWritesNothing) {
    // The long label has 41 characters, while PKCS#11 stores a token label in 32 blank-padded
    // bytes, so no token can carry it. In the wrong PIN row the public key call follows a refused
    // signature and must give the same result from the remembered refusal.
    const FailureCase cases[] = {
        {"unknown token", "no-such-token", kKey, 15, HSM_ERR_TOKEN_NOT_FOUND,
         HSM_ERR_TOKEN_NOT_FOUND},
        {"token label longer than 32", "layer-with-a-label-longer-than-thirty-two", kKey, 15,
         HSM_ERR_TOKEN_NOT_FOUND, HSM_ERR_TOKEN_NOT_FOUND},
        {"unknown key", kToken, "no-such-key", 15, HSM_ERR_KEY_NOT_FOUND, HSM_ERR_KEY_NOT_FOUND},
        {"wrong PIN", kWrongPinToken, kKey, 15, HSM_ERR_LOGIN, HSM_ERR_LOGIN},
        {"mechanism 0", kToken, kKey, 0, HSM_ERR_MECHANISM, HSM_OK},
        {"mechanism 16", kToken, kKey, 16, HSM_ERR_MECHANISM, HSM_OK},
        {"mechanism -15", kToken, kKey, -15, HSM_ERR_MECHANISM, HSM_OK},
        {"EC key", kMixedToken, "ec-key", 15, HSM_ERR_KEY_TYPE, HSM_ERR_KEY_TYPE},
        {"two keys with one label", kMixedToken, "twice", 15, HSM_ERR_KEY_AMBIGUOUS,
         HSM_ERR_KEY_AMBIGUOUS},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture shows that the layer writes nothing to standard output, which belongs to the
        // host program, even when it fails.
        testing::internal::CaptureStdout();
        const Signed s = sign(c.token, c.key, kData, c.mechanism);
        const Pem pem = publicKey(c.token, c.key);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(name(s.rc), name(c.signResult));
        EXPECT_EQ(s.textLength, kUntouched);
        EXPECT_EQ(name(pem.rc), name(c.publicKeyResult));
        // The length is compared only when the public key call should fail; in the mechanism rows
        // it succeeds and rightly overwrites the preset value.
        if (c.publicKeyResult != HSM_OK) {
            EXPECT_EQ(pem.length, kUntouched);
        }
    }
}

TEST(HsmLayer, RefusesNullAndEmptyArguments) {
    const int32_t mechanism = 15;
    const uint8_t data[1] = {1};
    const uint32_t one = 1;
    char text[HSMLIB2_MAX_SIGNATURE_TEXT];
    char pem[HSMLIB2_PEM_BUFFER_SIZE];
    uint32_t reserved = 0;
    uint32_t length = 0;
    // From here each call spoils one argument and leaves the others valid, so the result can be
    // put down to that argument alone.
    EXPECT_EQ(HSM_RSA_Sign_b64(nullptr, data, &one, kToken, kKey, text, &reserved, &length),
              HSM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(HSM_RSA_Sign_b64(&mechanism, nullptr, &one, kToken, kKey, text, &reserved, &length),
              HSM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(HSM_RSA_Sign_b64(&mechanism, data, nullptr, kToken, kKey, text, &reserved, &length),
              HSM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(HSM_RSA_Sign_b64(&mechanism, data, &one, nullptr, kKey, text, &reserved, &length),
              HSM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(HSM_RSA_Sign_b64(&mechanism, data, &one, kToken, "", text, &reserved, &length),
              HSM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(HSM_RSA_Sign_b64(&mechanism, data, &one, kToken, kKey, nullptr, &reserved, &length),
              HSM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(HSM_RSA_Sign_b64(&mechanism, data, &one, kToken, kKey, text, &reserved, nullptr),
              HSM_ERR_INVALID_ARGUMENT);
    // The reserved word may be null.
    EXPECT_EQ(HSM_RSA_Sign_b64(&mechanism, data, &one, kToken, kKey, text, nullptr, &length),
              HSM_OK);
    EXPECT_EQ(HSM_publicToPEM("", kKey, pem, &length), HSM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(HSM_publicToPEM(kToken, nullptr, pem, &length), HSM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(HSM_publicToPEM(kToken, kKey, nullptr, &length), HSM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(HSM_publicToPEM(kToken, kKey, pem, nullptr), HSM_ERR_INVALID_ARGUMENT);
}

TEST(HsmSettings, AModuleThatCannotBeLoadedFailsCleanly) {
    // Strips the five characters of "file:" from the PIN source to get the path of the PIN file: a
    // file that exists but is no shared library, next to a path that does not exist. dlopen fails
    // for a different reason in each case.
    const std::string notALibrary = SoftHsm::instance().pinSource().substr(5);
    for (const std::string& module : {std::string("/nonexistent/libpkcs11.so"), notALibrary}) {
        SCOPED_TRACE(module);
        const ScopedEnv env("HSMLIB2_MODULE", module.c_str());
        testing::internal::CaptureStdout();
        const Signed s = sign(kToken, kKey, kData);
        const Pem pem = publicKey(kToken, kKey);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(name(s.rc), "HSM_ERR_MODULE");
        EXPECT_EQ(name(pem.rc), "HSM_ERR_MODULE");
        // The path, where it came from and dlopen's reason.
        const std::string cause = HSM_lastFailureCause();
        EXPECT_EQ(cause.rfind("the PKCS#11 module " + module + " (HSMLIB2_MODULE) cannot be loaded: ", 0),
                  0u)
            << cause;
        // The fixed words around the path come to 55 characters, so more than 60 beyond the path's
        // length means that at least six characters of reason follow the colon.
        EXPECT_GT(cause.size(), module.size() + 60) << "dlopen's reason follows";
    }
    // The default module is found again afterwards.
    EXPECT_EQ(name(sign(kToken, kKey, kData).rc), "HSM_OK");
}

TEST(HsmSettings, ThePinComesFromTheConfiguredSourceOnly) {
    // Sources that give no PIN; the token has no logged-in session yet.
    // A library shares its descriptors with its host: fd:N and "-" name no PIN
    // here, and the variable and the file must hold one.
    const ScopedEnv empty("HSMLIB2_TEST_EMPTY_PIN", "");
    // The table below keeps a pointer into this string, so it has to live as long as the table is
    // used.
    const std::string longPin = "file:" + SoftHsm::instance().folder() + "/long.pin";
    {
        // 257 digits are one more than the 256 bytes a PIN file may hold. The stream is a
        // temporary, so the file is flushed and closed at the end of this statement, before the
        // layer reads it.
        std::ofstream(longPin.substr(5), std::ios::binary) << std::string(257, '1') << "\n";
    }
    // Each with the cause that follows "no user PIN: "; never the setting's
    // own text when it has none of the forms.
    const std::pair<const char*, std::string> sources[] = {
        {nullptr, "HSMLIB2_PIN_SOURCE is not set"},
        {"", "HSMLIB2_PIN_SOURCE is empty"},
        {"file:", "HSMLIB2_PIN_SOURCE is neither file:PATH nor env:NAME"},
        {"file:/nonexistent", "the PIN file /nonexistent (HSMLIB2_PIN_SOURCE) cannot be opened: No "
                              "such file or directory"},
        {"env:", "HSMLIB2_PIN_SOURCE is neither file:PATH nor env:NAME"},
        {"env:HSMLIB2_TEST_NO_SUCH_VARIABLE",
         "the variable HSMLIB2_TEST_NO_SUCH_VARIABLE (HSMLIB2_PIN_SOURCE) is not set"},
        {"pin-value:1234", "HSMLIB2_PIN_SOURCE is neither file:PATH nor env:NAME"},
        {"/a/path/without/scheme", "HSMLIB2_PIN_SOURCE is neither file:PATH nor env:NAME"},
        {"fd:0", "HSMLIB2_PIN_SOURCE names a descriptor (fd:N or -), which the layer does not read"},
        {"-", "HSMLIB2_PIN_SOURCE names a descriptor (fd:N or -), which the layer does not read"},
        {"env:HSMLIB2_TEST_EMPTY_PIN",
         "the variable HSMLIB2_TEST_EMPTY_PIN (HSMLIB2_PIN_SOURCE) holds no PIN"},
        {longPin.c_str(), "the PIN file " + longPin.substr(5) +
                              " (HSMLIB2_PIN_SOURCE) holds more than 256 bytes"},
    };
    for (const auto& [source, cause] : sources) {
        SCOPED_TRACE(source == nullptr ? "(unset)" : source);
        const ScopedEnv env("HSMLIB2_PIN_SOURCE", source);
        // Every source is tried on a token with no logged-in session. An idle session would be
        // leased without any need for the PIN, and the call would succeed whatever the setting
        // says.
        EXPECT_EQ(name(sign(kEnvPinToken, kKey, kData).rc), "HSM_ERR_PIN_SOURCE");
        EXPECT_EQ(std::string(HSM_lastFailureCause()).rfind("no user PIN: " + cause, 0), 0u)
            << HSM_lastFailureCause();
        // The digits come from the "pin-value:1234" row: a setting of no known form may be a PIN
        // put there by mistake, so its text must not reach the failure message.
        EXPECT_EQ(std::string(HSM_lastFailureCause()).find("1234"), std::string::npos);
    }
    // env:NAME reads the PIN from that variable.
    const ScopedEnv pin("HSMLIB2_TEST_PIN", SoftHsm::instance().userPin().c_str());
    std::remove(longPin.substr(5).c_str());
    const ScopedEnv source("HSMLIB2_PIN_SOURCE", "env:HSMLIB2_TEST_PIN");
    EXPECT_EQ(name(sign(kEnvPinToken, kKey, kData).rc), "HSM_OK");
    // A successful call clears the cause that the failures above left behind.
    EXPECT_STREQ(HSM_lastFailureCause(), "");
}

TEST(HsmLayer, ConcurrentCallsFromSeveralThreads) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 12;
    // Each thread writes only its own element, so the counts need no lock, and they are read after
    // every thread has been joined.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    const std::vector<std::uint8_t> expected = expectedSignature(kData);
    const std::string expectedPem = SoftHsm::instance().publicKeyPem();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                // With 12 calls a thread, i = 3, 7 and 11 ask for the public key and the other
                // nine sign. Over eight threads that is 24 public key calls mixed with 72
                // signatures on one pool.
                const bool ok = (i % 4 == 3) ? publicKey(kToken, kKey).text == expectedPem
                                             : sign(kToken, kKey, kData).signature == expected;
                if (!ok) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// Closes every session of the token that this process holds, the way a
// module reset or another part of the host would, behind the layer's back.
void closeAllSessions(const char* tokenLabel) {
    // The library is already loaded in this process, so dlopen hands back the same instance and
    // not a second copy with its own sessions.
    void* module = dlopen(hsmlib2_test::kSoftHsmModule, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr);
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    ASSERT_NE(getList, nullptr);
    CK_FUNCTION_LIST* p11 = nullptr;
    ASSERT_EQ(getList(&p11), CKR_OK);
    // Proves that this is the instance the layer initialised. CKR_OK would mean a fresh one, and
    // closing its sessions would not touch the layer's.
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    // On input the count is the capacity of the array; the module replaces it with the number of
    // slots it wrote.
    CK_ULONG count = 16;
    CK_SLOT_ID slots[16];
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    bool closed = false;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_TOKEN_INFO info;
        if (p11->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
        std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
        // Labels are padded with blanks to 32 bytes and not null-terminated. For "layer" the last
        // other character is at 4, so erasing starts at 5; for an all-blank label npos + 1 wraps
        // to 0 and everything goes.
        label.erase(label.find_last_not_of(' ') + 1);
        // Closing a token's last session also logs the application out of it, so the layer must
        // both open a session and log in again.
        if (label == tokenLabel) closed = p11->C_CloseAllSessions(slots[i]) == CKR_OK;
    }
    EXPECT_TRUE(closed);
    // Gives back only the reference taken above; the layer's own keeps the module loaded.
    dlclose(module);
}

TEST(HsmLayer, LogsInAgainAfterItsSessionWasClosed) {
    ASSERT_EQ(name(sign(kRecoverToken, kKey, kData).rc), "HSM_OK");
    closeAllSessions(kRecoverToken);
    const Signed again = sign(kRecoverToken, kKey, kData);
    ASSERT_EQ(name(again.rc), "HSM_OK");
    EXPECT_EQ(again.signature, expectedSignature(kData));

    // When the fresh login cannot succeed, the call fails cleanly.
    closeAllSessions(kRecoverToken);
    // With the setting removed, the lost session is noticed but its replacement has no PIN to log
    // in with. The retry must end in that result, and the public key call after it meets the same
    // one.
    const ScopedEnv source("HSMLIB2_PIN_SOURCE", nullptr);
    EXPECT_EQ(name(sign(kRecoverToken, kKey, kData).rc), "HSM_ERR_PIN_SOURCE");
    EXPECT_EQ(name(publicKey(kRecoverToken, kKey).rc), "HSM_ERR_PIN_SOURCE");
}

TEST(HsmLayer, ATokenThatWentAwayFailsCleanly) {
    ASSERT_EQ(name(sign(kRemovedToken, kKey, kData).rc), "HSM_OK");
    ASSERT_EQ(name(publicKey(kRemovedToken, kKey).rc), "HSM_OK");
    // The two successful calls above left a logged-in session in the pool, so the next call starts
    // on a session whose token is gone. Looking up the slot again then finds no token with this
    // label.
    SoftHsm::instance().deleteToken(kRemovedToken);
    testing::internal::CaptureStdout();
    const Signed s = sign(kRemovedToken, kKey, kData);
    const Pem pem = publicKey(kRemovedToken, kKey);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(name(s.rc), "HSM_ERR_TOKEN_NOT_FOUND");
    EXPECT_EQ(s.textLength, kUntouched);
    EXPECT_EQ(name(pem.rc), "HSM_ERR_TOKEN_NOT_FOUND");
    // Other tokens are not affected.
    EXPECT_EQ(name(sign(kToken, kKey, kData).rc), "HSM_OK");
}

// The fake module: SoftHSM2 behind a function list the test can break, with
// counters of what the layer asked of it.
using FakeCounts = ::hsmlib2_fake_counts;

// Points the layer at the fake module for the life of the object and reads that module's counters.
// Its handle refers to the same loaded instance the layer uses, and holding it keeps the counters
// in memory even when the layer refuses the module.
class FakeModule {
public:
    FakeModule() : use_("HSMLIB2_MODULE", HSMLIB2_FAKE_MODULE) {
        handle_ = dlopen(HSMLIB2_FAKE_MODULE, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(handle_, nullptr) << dlerror();
    }
    ~FakeModule() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    FakeModule(const FakeModule&) = delete;
    FakeModule& operator=(const FakeModule&) = delete;

    FakeCounts counts() const {
        using Counters = FakeCounts (*)();
        const auto counters = reinterpret_cast<Counters>(dlsym(handle_, "hsmlib2_fake_counters"));
        // If the function cannot be found, all counts are the largest value, which fails the
        // comparisons with expected numbers, where zeros might pass unnoticed.
        return counters == nullptr ? FakeCounts{~0ul, ~0ul, ~0ul, ~0ul} : counters();
    }
    // Sets the login, session and signature counts back to zero. The count of initialisations is
    // left alone, so it covers the time since the module was loaded.
    void reset() const {
        const auto reset = reinterpret_cast<void (*)()>(dlsym(handle_, "hsmlib2_fake_reset"));
        if (reset != nullptr) reset();
    }

private:
    ScopedEnv use_;
    void* handle_ = nullptr;
};

TEST(HsmModule, AFunctionListThatCannotBeCalledIsRefused) {
    const FakeModule fake;
    // Each is found before anything is called through the list, and the
    // module is tried again at the next call.
    const std::vector<std::string> refused = {
        "fail", "null", "version-0", "version-1", "version-4", "version-255",
        "no:C_Initialize", "no:C_GetSlotList", "no:C_GetTokenInfo", "no:C_OpenSession",
        "no:C_CloseSession", "no:C_GetSessionInfo", "no:C_Login", "no:C_GetAttributeValue",
        "no:C_FindObjectsInit", "no:C_FindObjects", "no:C_FindObjectsFinal", "no:C_SignInit",
        "no:C_Sign",
    };
    // Versions 2 and 3 are the ones accepted, so 1 and 4 test the edges and 0 and 255 the ends of
    // the byte. The test needs to be the first in the process to get a usable list from the fake
    // module: once accepted, a module is kept and this setting is no longer consulted.
    for (const std::string& kind : refused) {
        SCOPED_TRACE(kind);
        const ScopedEnv list("HSMLIB2_FAKE_LIST", kind.c_str());
        testing::internal::CaptureStdout();
        const Signed s = sign(kToken, kKey, kData);
        const Pem pem = publicKey(kToken, kKey);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(name(s.rc), "HSM_ERR_MODULE");
        EXPECT_EQ(s.textLength, kUntouched);
        EXPECT_EQ(name(pem.rc), "HSM_ERR_MODULE");
        EXPECT_EQ(pem.length, kUntouched);
        EXPECT_EQ(fake.counts().initializations, 0u);
        const std::string cause = HSM_lastFailureCause();
        EXPECT_EQ(cause.rfind("the PKCS#11 module ", 0), 0u) << cause;
        // For the "no:" kinds substr(3) leaves the bare function name, so "no:C_Login" expects the
        // cause to say that C_Login is missing.
        const std::string expected =
            kind == "fail"                   ? ": C_GetFunctionList returned CKR_GENERAL_ERROR"
            : kind == "null"                 ? " hands out no function list"
            : kind.rfind("version-", 0) == 0 ? " hands out a function list of version "
                                             : " hands out a function list without " + kind.substr(3);
        EXPECT_NE(cause.find(expected), std::string::npos) << cause;
    }
    // A library without C_GetFunctionList: the layer itself.
    {
        const ScopedEnv module("HSMLIB2_MODULE", HSMLIB2_LIBRARY);
        EXPECT_EQ(name(sign(kToken, kKey, kData).rc), "HSM_ERR_MODULE");
        EXPECT_NE(std::string(HSM_lastFailureCause()).find(" has no C_GetFunctionList"),
                  std::string::npos)
            << HSM_lastFailureCause();
    }
    // A function the layer does not call may be missing.
    const ScopedEnv list("HSMLIB2_FAKE_LIST", "no:C_Digest");
    const Signed s = sign(kToken, kKey, kData);
    ASSERT_EQ(name(s.rc), "HSM_OK");
    EXPECT_EQ(s.signature, expectedSignature(kData));
    // After 38 refused calls, two for each of the 19 kinds, the first accepted list leads to a
    // single C_Initialize.
    EXPECT_EQ(fake.counts().initializations, 1u);
}

// A PIN file of the test's own.
class PinFile {
public:
    // source_ is built from path_, so path_ has to be declared first: members are initialised in
    // the order of their declaration.
    PinFile() : path_(SoftHsm::instance().folder() + "/own.pin"), source_("file:" + path_) {}
    ~PinFile() { std::remove(path_.c_str()); }
    void write(const std::string& pin) const {
        // Mode "wb" empties the file, so the new PIN replaces the old one entirely. The file is
        // closed when this method returns, which puts the content in place before the next call
        // reads it.
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path_.c_str(), "wb"),
                                                             &std::fclose);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(pin.data(), 1, pin.size(), file.get()), pin.size());
    }
    const char* source() const { return source_.c_str(); }

private:
    std::string path_;
    std::string source_;
};

TEST(HsmLogin, ARefusedPinIsNotPresentedAgainUntilThePinChanges) {
    const FakeModule fake;
    const PinFile pinFile;
    pinFile.write("not-the-pin");
    const ScopedEnv source("HSMLIB2_PIN_SOURCE", pinFile.source());
    fake.reset();
    // 200 calls.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(name(sign(kFakePinFileToken, kKey, kData).rc), "HSM_ERR_LOGIN");
        ASSERT_EQ(name(publicKey(kFakePinFileToken, kKey).rc), "HSM_ERR_LOGIN");
    }
    // The first call presents the PIN; the other 199 are answered from the remembered refusal. The
    // setting stays the same below, so it is the changed digest of the file's PIN that lets the
    // second login through.
    EXPECT_EQ(fake.counts().logins, 1u);
    // The same file with the right PIN in it (its line ending with CR LF).
    pinFile.write(SoftHsm::instance().userPin() + "\r\n");
    const Signed s = sign(kFakePinFileToken, kKey, kData);
    EXPECT_EQ(name(s.rc), "HSM_OK");
    EXPECT_TRUE(verifies(kData, s.signature));
    EXPECT_EQ(fake.counts().logins, 2u);
}

std::string hexFlags(CK_FLAGS flags) {
    // Written without a 0x prefix, in the base the fake module parses: CKR_PIN_INCORRECT becomes
    // "a0".
    char text[32];
    std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(flags));
    return text;
}

TEST(HsmLogin, EachRefusalIsRememberedAndTheFinalTryLeftAlone) {
    struct Case {
        const char* name;
        CK_RV loginRv;
        int32_t result;
    };
    const Case cases[] = {
        {"PIN incorrect", CKR_PIN_INCORRECT, HSM_ERR_LOGIN},
        {"PIN locked", CKR_PIN_LOCKED, HSM_ERR_PIN_LOCKED},
    };
    const FakeModule fake;
    const ScopedEnv source("HSMLIB2_PIN_SOURCE", "env:HSMLIB2_TEST_PIN");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = hexFlags(c.loginRv);
        // The fake module gives this answer in place of SoftHSM2, so the real token sees no wrong
        // PIN and its own count of failures does not move.
        const ScopedEnv loginRv("HSMLIB2_FAKE_LOGIN_RV", answer.c_str());
        // The PINs carry the name of the case, so the second case starts with one that differs
        // from the PIN remembered at the end of the first and must be presented.
        const std::string firstPin = std::string("first ") + c.name;
        const std::string secondPin = std::string("second ") + c.name;
        const ScopedEnv pin("HSMLIB2_TEST_PIN", firstPin.c_str());
        fake.reset();
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(name(sign(kFakeRefusedToken, kKey, kData).rc), name(c.result));
            ASSERT_EQ(name(publicKey(kFakeRefusedToken, kKey).rc), name(c.result));
        }
        EXPECT_EQ(fake.counts().logins, 1u);
        {
            // The token now says the next wrong PIN locks it: the same PIN
            // gets the same answer, another PIN is not tried either.
            const std::string finalTry = hexFlags(CKF_USER_PIN_FINAL_TRY);
            const ScopedEnv flags("HSMLIB2_FAKE_TOKEN_FLAGS", finalTry.c_str());
            EXPECT_EQ(name(sign(kFakeRefusedToken, kKey, kData).rc), name(c.result));
            const ScopedEnv other("HSMLIB2_TEST_PIN", secondPin.c_str());
            EXPECT_EQ(name(sign(kFakeRefusedToken, kKey, kData).rc), "HSM_ERR_PIN_LOCKED");
            EXPECT_EQ(fake.counts().logins, 1u);
        }
        // Another PIN value under the same setting is presented at once.
        const ScopedEnv other("HSMLIB2_TEST_PIN", secondPin.c_str());
        EXPECT_EQ(name(sign(kFakeRefusedToken, kKey, kData).rc), name(c.result));
        EXPECT_EQ(fake.counts().logins, 2u);
        // The second PIN is now the remembered one, so this call repeats its result and the count
        // stays at 2.
        EXPECT_EQ(name(publicKey(kFakeRefusedToken, kKey).rc), name(c.result));
        EXPECT_EQ(fake.counts().logins, 2u);
    }
}

TEST(HsmLogin, ConcurrentCallsWithAWrongPinLogInOnce) {
    const FakeModule fake;
    fake.reset();
    constexpr int kThreads = 8;
    // Here HSM_OK means that every call of the thread was refused as expected. An unexpected
    // success is stored as -1, since its own value would look like a pass; any other result is
    // stored as it is and ends that thread's loop.
    std::vector<int32_t> results(kThreads, HSM_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5 && results[t] == HSM_OK; ++i) {
                const int32_t rc = sign(kFakeWrongPinToken, kKey, kData).rc;
                if (rc != HSM_ERR_LOGIN) results[t] = rc == HSM_OK ? -1 : rc;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[t], HSM_OK) << "thread " << t;
    // Logins on a token are serialised, so threads that waited behind the first one find its
    // refusal recorded. Up to 40 calls come down to one presented PIN.
    EXPECT_EQ(fake.counts().logins, 1u);
    // Another PIN setting is tried.
    const ScopedEnv pin("HSMLIB2_TEST_PIN", kFakeTokenPin);
    const ScopedEnv source("HSMLIB2_PIN_SOURCE", "env:HSMLIB2_TEST_PIN");
    EXPECT_EQ(name(sign(kFakeWrongPinToken, kKey, kData).rc), "HSM_OK");
    EXPECT_EQ(fake.counts().logins, 2u);
}

TEST(HsmLogin, ATokenOneTryFromLockingOrLockedIsNotLoggedIn) {
    const FakeModule fake;
    fake.reset();
    for (const CK_FLAGS flags : {CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED}) {
        SCOPED_TRACE(flags);
        const std::string hex = hexFlags(flags);
        const ScopedEnv tokenFlags("HSMLIB2_FAKE_TOKEN_FLAGS", hex.c_str());
        EXPECT_EQ(name(sign(kFakeFinalTryToken, kKey, kData).rc), "HSM_ERR_PIN_LOCKED");
        EXPECT_EQ(name(publicKey(kFakeFinalTryToken, kKey).rc), "HSM_ERR_PIN_LOCKED");
    }
    // The four calls above were stopped by the token's flags before C_Login. No refusal was
    // recorded for the PIN, so once the flags are gone the same PIN may be presented.
    EXPECT_EQ(fake.counts().logins, 0u);
    // Once the token's count is reset (by a person logging in), the layer logs in.
    EXPECT_EQ(name(sign(kFakeFinalTryToken, kKey, kData).rc), "HSM_OK");
    EXPECT_EQ(fake.counts().logins, 1u);
}

// Each thread signs once; every C_Sign waits until `meet` of them run at once
// (or 2 s pass).
FakeCounts signAtOnce(const FakeModule& fake, const char* token, int threadCount, int meet) {
    const std::string meetText = std::to_string(meet);
    // Set before the threads start and restored after they are joined, because changing the
    // environment while other threads read it is a data race.
    const ScopedEnv meeting("HSMLIB2_FAKE_SIGN_MEET", meetText.c_str());
    // Also clears the number of arrivals, which the fake module counts up and does not lower when
    // a signature ends. Left at 8 from an earlier round, it would satisfy a meeting of 8 at once
    // and the calls might not overlap.
    fake.reset();
    const std::vector<std::uint8_t> expected = expectedSignature(kData);
    std::vector<int> failures(threadCount, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            const Signed s = sign(token, kKey, kData);
            if (s.rc != HSM_OK || s.signature != expected || !verifies(kData, s.signature)) {
                ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < threadCount; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    return fake.counts();
}

TEST(HsmSessions, ConcurrentCallsRecoverWhenEverySessionOfThePoolWasClosed) {
    const FakeModule fake;
    // Eight sessions in the pool, logged in.
    const FakeCounts first = signAtOnce(fake, kFakeRecoverToken, 8, 8);
    ASSERT_EQ(first.mostSigningAtOnce, 8u);
    ASSERT_EQ(first.sessionsOpened, 8u);
    // Behind the layer's back: every session closed, the token logged out.
    closeAllSessions(kFakeRecoverToken);
    // Each of eight calls at once finds its session lost, or none left, and
    // signs on a fresh one; the token is logged in again once.
    const FakeCounts again = signAtOnce(fake, kFakeRecoverToken, 8, 8);
    EXPECT_EQ(again.mostSigningAtOnce, 8u);
    EXPECT_EQ(again.sessionsOpened, 8u);
    EXPECT_EQ(again.logins, 1u);
    // The fresh sessions stay in the pool.
    const FakeCounts third = signAtOnce(fake, kFakeRecoverToken, 8, 8);
    EXPECT_EQ(third.sessionsOpened, 0u);
    EXPECT_EQ(third.logins, 0u);
}

TEST(HsmSessions, ConcurrentSignaturesOnOneTokenRunOnSessionsOfTheirOwn) {
    const FakeModule fake;
    const FakeCounts counts = signAtOnce(fake, kFakeParallelToken, 8, 8);
    EXPECT_EQ(counts.mostSigningAtOnce, 8u);
    EXPECT_EQ(counts.sessionsOpened, 8u);
    // Login belongs to the token and not to the session, so eight new sessions need one C_Login at
    // most.
    EXPECT_LE(counts.logins, 1u);
    // The sessions stay open for the next calls.
    const FakeCounts again = signAtOnce(fake, kFakeParallelToken, 8, 8);
    EXPECT_EQ(again.mostSigningAtOnce, 8u);
    EXPECT_EQ(again.sessionsOpened, 0u);
    EXPECT_EQ(again.logins, 0u);
}

TEST(HsmSessions, ConcurrentCallsOpenNoMoreSessionsThanTheTokenAllows) {
    const FakeModule fake;
    const ScopedEnv most("HSMLIB2_FAKE_MAX_SESSIONS", "2");
    // Three threads, at most two sessions: one waits for a session (each
    // signature waits its 200 ms for a meeting of three that cannot happen).
    const ScopedEnv wait("HSMLIB2_FAKE_SIGN_WAIT_MS", "200");
    // Two calls hold the two sessions and bring the arrivals to 2, short of 3, until a wait of 200
    // ms runs out. The third gets a session when one is given back; its arrival makes 3, so it
    // goes straight on. At no point are more than two inside C_Sign.
    const FakeCounts counts = signAtOnce(fake, kFakeBoundedToken, 3, 3);
    EXPECT_EQ(counts.mostSigningAtOnce, 2u);
    // The token's limit is learnt with the first session: one opened beside
    // it may be closed again at once.
    EXPECT_LE(counts.sessionsOpened, 3u);
}

}  // namespace

