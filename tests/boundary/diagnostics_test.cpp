// The library's opt-in diagnostics channel seen from a host: one line per
// failing export call with the cause in the words of the layer below, written
// only where QUV_SIGNING_DIAGNOSTICS points, never holding a secret; and the
// rule that a public key never needs more than 2048 bytes.
#include "header_fixture.h"
#include "quv/ossl.h"
#include "quv_mobile_signing.h"
#include "test_keys.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quv_test;
using ConfigPtr = std::unique_ptr<ISigningConfig, ConfigRelease>;
using Bytes = std::vector<std::uint8_t>;

// Sets the channel for one scope (null: unset) and gives what it collected.
class Channel {
public:
    // Keeps the old value as a copy, because the text getenv points to may change once setenv
    // runs. The environment belongs to the whole process, so two channels may overlap only when
    // nested.
    explicit Channel(const char* value) {
        if (const char* old = std::getenv("QUV_SIGNING_DIAGNOSTICS")) old_ = old;
        if (value) {
            setenv("QUV_SIGNING_DIAGNOSTICS", value, 1);
        } else {
            unsetenv("QUV_SIGNING_DIAGNOSTICS");
        }
    }
    // Puts back what was there before, so a setting made outside the tests survives them and no
    // channel leaks into the next test.
    ~Channel() {
        if (old_) {
            setenv("QUV_SIGNING_DIAGNOSTICS", old_->c_str(), 1);
        } else {
            unsetenv("QUV_SIGNING_DIAGNOSTICS");
        }
    }

private:
    // Empty when the variable was not set at all, which is different from being set to an empty
    // string.
    std::optional<std::string> old_;
};

// The two strings end with this function, so the configuration has to hold its own copies. The
// setter wants a file it can open but does not ask whether it holds a usable key; that is why the
// junk file and the EC key get this far and fail only in run().
ConfigPtr localConfig(const std::string& path, const std::string& passphrase) {
    ConfigPtr config(createQUVSigningConfig());
    std::string p = path, pass = passphrase;
    const LocalKeyParams params{&p, &pass};
    EXPECT_EQ(config->setLocalKeyParams(&params), SIGN_OK);
    return config;
}

std::string readText(const std::string& path) {
    const Bytes b = quv_test::readFile(path);
    return std::string(b.begin(), b.end());
}

enum class Call { Sign, PublicKey, Header };

// Makes one export call with buffers large enough that size is not the cause of a failure: 256
// bytes for a signature of up to 2048 bits, 2048 bytes for a public key. The results are dropped,
// since only the code and the diagnostics matter here.
ResultCode run(ISigningConfig* config, Call call) {
    const Bytes data(40, 7);
    switch (call) {
        case Call::Sign: {
            Bytes sig(256);
            std::uint32_t length = 0;
            return getSignatureDataToSign(config, data.data(), 40, sig.data(), &length);
        }
        case Call::PublicKey: {
            Bytes key(2048);
            std::uint32_t length = 0;
            return fetchPublicKey(config, key.data(), &length);
        }
        case Call::Header: {
            // A new store for each call, so no run sees fields that an earlier one left behind.
            const StorePtr blob = sampleStore(data);
            return createSigningHeader(blob.get(), config);
        }
    }
    return SIGN_OK;
}

// Each case has to give exactly one line: the export's name, the code's name and number, then the
// cause. The same EC key gives SIGN_ERR_SIGNING when signing and SIGN_ERR_EXPONENT when making a
// header, so the code depends on the call and not just on the key.
TEST(Diagnostics, EachModeOneFailureHasItsOwnCause) {
    TempDir dir;
    writeFile(dir.file("junk.pem"), std::string("not a key\n"));
    struct Case {
        const char* name;
        std::string keyFile;
        std::string passphrase;
        Call call;
        const char* line;  // the whole line after the file name was put in
    };
    const TestKey& encrypted = testKey(KeyKind::Rsa2048Encrypted);
    const std::vector<Case> cases = {
        // OpenSSL's reason is mostly "bad decrypt"; about one run in 256 the
        // wrong key leaves valid padding (the salt is new each run) and the
        // reason is the DER decoder's: any reason is taken (REASON).
        {"wrong pass phrase", encrypted.privatePath, "not-the-phrase", Call::Sign,
         "getSignatureDataToSign: SIGN_ERR_SIGNING (0x0001000B): the pass phrase does not decrypt "
         "FILE (OpenSSL: REASON)"},
        {"encrypted key without one", encrypted.privatePath, "NOTSET", Call::PublicKey,
         "fetchPublicKey: SIGN_ERR_PUBLIC_KEY (0x00010008): FILE is encrypted and no pass phrase "
         "was given"},
        {"public key file", testKey(KeyKind::Rsa2048).publicPath, "NOTSET", Call::Header,
         "createSigningHeader: SIGN_ERR_PUBLIC_KEY (0x00010008): FILE holds a public key, not a "
         "private key"},
        {"EC key, signing", testKey(KeyKind::Ec).privatePath, "NOTSET", Call::Sign,
         "getSignatureDataToSign: SIGN_ERR_SIGNING (0x0001000B): FILE holds an EC key, not an RSA key"},
        {"EC key, header", testKey(KeyKind::Ec).privatePath, "NOTSET", Call::Header,
         "createSigningHeader: SIGN_ERR_EXPONENT (0x00010009): FILE holds an EC key, not an RSA key"},
        {"3072-bit key", testKey(KeyKind::Rsa3072).privatePath, "NOTSET", Call::Sign,
         "getSignatureDataToSign: SIGN_ERR_SIGNING (0x0001000B): FILE holds a 3072-bit key; "
         "signatures are at most 2048 bits"},
        {"no key at all", dir.file("junk.pem"), "NOTSET", Call::Sign,
         "getSignatureDataToSign: SIGN_ERR_SIGNING (0x0001000B): FILE holds no PEM private key "
         "(OpenSSL: unsupported)"},
    };
    const std::string log = dir.file("diagnostics.log");
    // The joined string lasts until the end of this statement, which is enough because setenv
    // copies it.
    const Channel channel(("file:" + log).c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case without a log, so the file must end up holding the line of this call
        // alone. On the first round there is nothing to remove, and that result is ignored.
        std::remove(log.c_str());
        const ConfigPtr config = localConfig(c.keyFile, c.passphrase);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_NE(run(config.get(), c.call), SIGN_OK);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        std::string expected = "quv_mobile_signing: " + std::string(c.line) + "\n";
        // Puts the real path in place of the four letters FILE. Each line in the table must
        // contain them, because the position from find is used untested.
        expected.replace(expected.find("FILE"), 4, c.keyFile);
        std::string got = readText(log);
        const std::size_t reason = expected.find("REASON)");
        // REASON has six letters, so a longer text than the expected size less 6 has at least one
        // character of reason. The part before it must match exactly and the line must close with
        // a bracket. Otherwise got stays as it is and the comparison below shows the difference.
        if (reason != std::string::npos && got.size() > expected.size() - 6 &&
            got.compare(0, reason, expected, 0, reason) == 0 && got.substr(got.size() - 2) == ")\n") {
            got = got.substr(0, reason) + "REASON)\n";  // a reason of any wording, but one
        }
        EXPECT_EQ(got, expected);
        // Looks in the raw log, not in the adjusted text, for both the right pass phrase and the
        // wrong one that was tried.
        EXPECT_EQ(readText(log).find(kTestPassphrase), std::string::npos);
        EXPECT_EQ(readText(log).find("not-the-phrase"), std::string::npos);
    }
}

TEST(Diagnostics, WrittenOnlyWhereTheSettingSaysAndOnlyForFailures) {
    TempDir dir;
    // Both configurations are made once and used under every setting, so the setting has to take
    // effect at the time of each call.
    const ConfigPtr bad = localConfig(testKey(KeyKind::Ec).privatePath, "NOTSET");
    const ConfigPtr good = localConfig(testKey(KeyKind::Rsa2048).privatePath, "NOTSET");
    struct Case {
        const char* setting;  // null: unset
        bool toStderr;
        bool toFile;
    };
    const std::string log = dir.file("log");
    const std::string fileSetting = "file:" + log;
    // Only "stderr" and "file:" followed by a path turn the channel on. An empty value, "stdout"
    // and "file:" without a path all count as off.
    const Case cases[] = {
        {nullptr, false, false},  {"", false, false},       {"stdout", false, false},
        {"file:", false, false},  {"stderr", true, false},  {fileSetting.c_str(), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(unset)");
        std::remove(log.c_str());
        const Channel channel(c.setting);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The failing call stands between two that succeed, so a line written for a success would
        // add to the single one expected.
        EXPECT_EQ(run(good.get(), Call::Sign), SIGN_OK);
        EXPECT_EQ(run(bad.get(), Call::Sign), SIGN_ERR_SIGNING);
        EXPECT_EQ(run(good.get(), Call::Header), SIGN_OK);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, "") << "the console output is what it is without the channel";
        const std::string line = "quv_mobile_signing: getSignatureDataToSign: SIGN_ERR_SIGNING "
                                 "(0x0001000B): " + testKey(KeyKind::Ec).privatePath +
                                 " holds an EC key, not an RSA key\n";
        EXPECT_EQ(err, c.toStderr ? line : "");
        // A log that does not exist counts as empty. It was removed at the start of the round, so
        // settings without a file pass when nothing was created.
        EXPECT_EQ(std::ifstream(log).good() ? readText(log) : "", c.toFile ? line : "");
    }
}

TEST(Diagnostics, ArgumentFailuresAreReportedWithTheirMeaning) {
    TempDir dir;
    const std::string log = dir.file("log");
    const Channel channel(("file:" + log).c_str());
    std::uint32_t length = 0;
    // The key buffer is null as well, but the null configuration is what gets reported. There is
    // no lower layer to give a cause here, so the line carries the text of signResultMeaning.
    EXPECT_EQ(fetchPublicKey(nullptr, nullptr, &length), SIGN_ERR_NULL_OBJECT);
    EXPECT_EQ(readText(log), "quv_mobile_signing: fetchPublicKey: SIGN_ERR_NULL_OBJECT (0x00010021): " +
                                 std::string(signResultMeaning(SIGN_ERR_NULL_OBJECT)) + "\n");
}

// An RSA private key whose public exponent is `exponentBytes` long, made from
// the fixture's key: loadable, and with a PKCS#1 public key longer than 2048
// bytes when the exponent is. (Not a key anyone can sign with.)
std::string keyWithLongExponent(const TempDir& dir, std::size_t exponentBytes) {
    const quv::ossl::File in(std::fopen(testKey(KeyKind::Rsa2048).privatePath.c_str(), "r"));
    const quv::ossl::PKey real(PEM_read_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    EXPECT_TRUE(real);
    // The first byte is not zero, so the number keeps its full length, and it is below 0x80, so
    // DER adds no sign byte. The last byte makes the number odd.
    Bytes e(exponentBytes, 0);
    e.front() = 1;
    e.back() = 1;
    const quv::ossl::BigNum exponent(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
    const quv::ossl::ParamBld bld(OSSL_PARAM_BLD_new());
    std::vector<quv::ossl::BigNum> values;  // the builder keeps pointers to them
    // The public exponent is left out of this list because the long one takes its place after the
    // loop.
    for (const char* name : {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1,
                             OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                             OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
        BIGNUM* value = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(real.get(), name, &value), 1) << name;
        // Takes ownership of the number that EVP_PKEY_get_bn_param allocated. When the vector
        // grows only the owners move; the numbers stay where the builder's pointers expect them.
        values.emplace_back(value);
        EXPECT_EQ(OSSL_PARAM_BLD_push_BN(bld.get(), name, value), 1);
    }
    EXPECT_EQ(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()), 1);
    const quv::ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    const quv::ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()), 1);
    const quv::ossl::PKey key(raw);
    const std::string path = dir.file("long-exponent-" + std::to_string(exponentBytes) + ".pem");
    const quv::ossl::File out(std::fopen(path.c_str(), "w"));
    // Written without a cipher, so the test can load it with NOTSET as the pass phrase.
    EXPECT_EQ(PEM_write_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    return path;
}

TEST(PublicKeySize, TwoThousandFortyEightBytesAreAlwaysEnough) {
    TempDir dir;
    const std::string log = dir.file("log");
    const Channel channel(("file:" + log).c_str());
    // 1779 exponent bytes make a 2048-byte PKCS#1 key (4 + 261 for the modulus
    // + 4 + 1779), 1780 one of 2049.
    struct Case {
        std::size_t exponentBytes;
        ResultCode expected;
        std::uint32_t length;
    };
    // The 261 bytes for the modulus are 4 of tag and length, a zero byte that keeps the number
    // positive, and 256 of value. One more exponent byte takes the total from 2048 to 2049, which
    // is just over the limit.
    for (const Case& c : {Case{1779, SIGN_OK, 2048}, Case{1780, SIGN_ERR_PUBLIC_KEY, 0}}) {
        SCOPED_TRACE(c.exponentBytes);
        const ConfigPtr config = localConfig(keyWithLongExponent(dir, c.exponentBytes), "NOTSET");
        // A buffer of exactly 2048 bytes with a guard behind it.
        Bytes buffer(2048 + 64, 0xCC);
        std::uint32_t length = 0;
        // The call is not told how large the buffer is, so the limit has to be kept inside the
        // library. On failure the length stays at 0.
        EXPECT_EQ(fetchPublicKey(config.get(), buffer.data(), &length), c.expected);
        EXPECT_EQ(length, c.length);
        // The 64 guard bytes must keep their filling in both cases, whether the key fits exactly
        // or is refused.
        EXPECT_EQ(Bytes(buffer.begin() + 2048, buffer.end()), Bytes(64, 0xCC));
        // With 1779 bytes the public key still fits, so the header fails later, at the exponent.
        // With 1780 the public key itself is refused first.
        const StorePtr blob = sampleStore(Bytes(8, 1));
        EXPECT_EQ(createSigningHeader(blob.get(), config.get()),
                  c.expected == SIGN_OK ? SIGN_ERR_EXPONENT : SIGN_ERR_PUBLIC_KEY);
    }
    // The log is not removed between rounds and also holds the lines of the failed header calls,
    // so the text is searched for and not compared as a whole.
    EXPECT_NE(readText(log).find("2049 bytes as PKCS#1 DER, more than 2048"), std::string::npos)
        << readText(log);
}

}  // namespace
