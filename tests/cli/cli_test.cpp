// quv-sign, run as a subprocess with the fixture's keys (key source 1).
#include "test_keys.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using quv_test::KeyKind;
using quv_test::testKey;
using Bytes = std::vector<std::uint8_t>;

Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string readText(const std::string& path) {
    Bytes b = readBytes(path);
    return std::string(b.begin(), b.end());
}

struct ToolRun {
    int exit = -1;  ///< exit code, or -1 when the tool died of a signal
    std::string out;
    std::string err;
};

// Runs quv-sign with `args`, capturing both output streams.
ToolRun runTool(const std::vector<std::string>& args) {
    quv_test::TempDir dir;
    const std::string outPath = dir.file("stdout");
    const std::string errPath = dir.file("stderr");
    std::vector<std::string> argv{QUV_SIGN_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    ToolRun r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        r.exit = WEXITSTATUS(status);
    }
    r.out = readText(outPath);
    r.err = readText(errPath);
    return r;
}

bool oneLine(const std::string& text) {
    return !text.empty() && text.find('\n') == text.size() - 1;
}

std::string sha256Hex(const Bytes& data) {
    unsigned char md[32];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr), 1);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    return hex;
}

Bytes pattern(std::size_t size, std::uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes b(size);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
}

// The signed bytes of an image: 0..127 followed by the payload.
Bytes signedPart(const Bytes& image) {
    Bytes data(128 + image.size() - 644);
    std::copy(image.begin(), image.begin() + 128, data.begin());
    std::copy(image.begin() + 644, image.end(), data.begin() + 128);
    return data;
}

class QuvSignTool : public ::testing::Test {
protected:
    // An image made by `quv-sign header` from a fresh prefix and payload.
    Bytes makeImage(std::size_t payloadSize, ToolRun* run = nullptr,
                    KeyKind kind = KeyKind::Rsa2048) {
        prefix = pattern(128, 7);
        payload = pattern(payloadSize, 11);
        quv_test::writeFile(dir.file("prefix"), prefix);
        quv_test::writeFile(dir.file("payload"), payload);
        ToolRun r = runTool({"header", "--prefix", dir.file("prefix"), "--payload", dir.file("payload"),
                         "-o", dir.file("image"), "--key", testKey(kind).privatePath});
        if (run) *run = r;
        if (r.exit != 0) return {};
        return readBytes(dir.file("image"));
    }

    quv_test::TempDir dir;
    Bytes prefix;
    Bytes payload;
};

TEST_F(QuvSignTool, HeaderLaysOutTheFinishedImage) {
    ToolRun r;
    Bytes image = makeImage(512, &r);
    ASSERT_EQ(r.exit, 0) << r.err;
    ASSERT_EQ(image.size(), 1156u);
    // The host's fields as given, field 6 computed by the library: 289 units.
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 24, prefix.begin()));
    EXPECT_EQ(Bytes(image.begin() + 24, image.begin() + 28), (Bytes{0x21, 0x01, 0x00, 0x00}));
    EXPECT_TRUE(std::equal(image.begin() + 28, image.begin() + 128, prefix.begin() + 28));
    EXPECT_EQ(Bytes(image.begin() + 384, image.begin() + 388), (Bytes{0x01, 0x00, 0x01, 0x00}));
    EXPECT_TRUE(std::equal(image.begin() + 644, image.end(), payload.begin()));
    // The modulus is the key's: the PKCS#1 DER of a 2048-bit key with
    // exponent 65537 ends with 256 modulus bytes followed by 02 03 01 00 01.
    const Bytes& der = testKey(KeyKind::Rsa2048).publicDer;
    ASSERT_EQ(der.size(), 270u);
    EXPECT_TRUE(std::equal(image.begin() + 128, image.begin() + 384, der.begin() + 9));

    const Bytes signature(image.begin() + 388, image.begin() + 644);
    EXPECT_TRUE(quv_test::opensslToolVerifies(testKey(KeyKind::Rsa2048).publicPath,
                                              signedPart(image), signature));
}

TEST_F(QuvSignTool, HeaderThenVerifyForPayloadSizes) {
    for (std::size_t size : {0u, 1u, 513u, 39355u}) {
        SCOPED_TRACE(size);
        ToolRun r;
        Bytes image = makeImage(size, &r);
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(image.size(), 644 + size);
        ToolRun v = runTool({"verify", dir.file("image"), "--pubkey",
                         testKey(KeyKind::Rsa2048).publicPath});
        EXPECT_EQ(v.exit, 0) << v.out;
        EXPECT_TRUE(oneLine(v.out)) << v.out;
        EXPECT_EQ(v.out.rfind("OK:", 0), 0u) << v.out;
    }
}

TEST_F(QuvSignTool, ExponentThreeImageVerifies) {
    ToolRun r;
    Bytes image = makeImage(20, &r, KeyKind::Rsa2048E3);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Bytes(image.begin() + 384, image.begin() + 388), (Bytes{0x03, 0x00, 0x00, 0x00}));
    ToolRun v = runTool({"verify", dir.file("image"), "--pubkey",
                         testKey(KeyKind::Rsa2048E3).publicPath});
    EXPECT_EQ(v.exit, 0) << v.out;
    v = runTool({"verify", dir.file("image"), "--pubkey", testKey(KeyKind::Rsa2048).publicPath});
    EXPECT_EQ(v.exit, 1) << v.out;
}

TEST_F(QuvSignTool, VerifyWithoutPubkeySaysTheEmbeddedKeyProvesNothing) {
    ASSERT_FALSE(makeImage(64).empty());
    ToolRun v = runTool({"verify", dir.file("image")});
    EXPECT_EQ(v.exit, 0) << v.out;
    EXPECT_TRUE(oneLine(v.out));
    EXPECT_NE(v.out.find("proves nothing"), std::string::npos) << v.out;
}

TEST_F(QuvSignTool, VerifyAcceptsTheKeyInEveryForm) {
    ASSERT_FALSE(makeImage(100).empty());
    quv_test::writeFile(dir.file("key.der"), testKey(KeyKind::Rsa2048).publicDer);
    ToolRun pem = runTool({"pubkey", "--pem", "-o", dir.file("key.pem"), "--key",
                       testKey(KeyKind::Rsa2048).privatePath});
    ASSERT_EQ(pem.exit, 0) << pem.err;
    for (const std::string& key :
         {testKey(KeyKind::Rsa2048).publicPath, dir.file("key.der"), dir.file("key.pem")}) {
        ToolRun v = runTool({"verify", dir.file("image"), "--pubkey", key});
        EXPECT_EQ(v.exit, 0) << key << ": " << v.out;
    }
}

TEST_F(QuvSignTool, VerifyRefusesChangedImagesWithOneLineReason) {
    const Bytes good = makeImage(600);
    ASSERT_FALSE(good.empty());
    struct Case {
        const char* name;
        std::size_t flip;   // byte to flip, or SIZE_MAX
        long resize;        // bytes to add (or remove) at the end
        const char* reason; // part of the expected reason
    };
    const Case cases[] = {
        {"header word", 3, 0, "signature"},
        {"size field", 24, 0, "size field"},
        {"header block", 100, 0, "signature"},
        {"modulus", 200, 0, ""},
        {"modulus top byte", 128, 0, "modulus"},
        {"exponent fill byte", 387, 0, "exponent"},
        {"signature", 500, 0, "signature"},
        {"payload", 900, 0, "signature"},
        {"last payload byte", good.size() - 1, 0, "signature"},
        {"appended word", SIZE_MAX, 4, "size field"},
        {"cut word", SIZE_MAX, -4, "size field"},
        {"header only", SIZE_MAX, 644 - static_cast<long>(good.size()), "size field"},
        {"short header", SIZE_MAX, 643 - static_cast<long>(good.size()), "shorter"},
        {"empty", SIZE_MAX, -static_cast<long>(good.size()), "shorter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = good;
        if (c.flip != SIZE_MAX) image[c.flip] ^= 0x80;
        image.resize(static_cast<std::size_t>(static_cast<long>(image.size()) + c.resize));
        quv_test::writeFile(dir.file("changed"), image);
        ToolRun v = runTool({"verify", dir.file("changed")});
        EXPECT_EQ(v.exit, 1) << v.out;
        EXPECT_TRUE(oneLine(v.out)) << v.out;
        EXPECT_EQ(v.out.rfind("FAIL:", 0), 0u) << v.out;
        EXPECT_NE(v.out.find(c.reason), std::string::npos) << v.out;
    }
}

TEST_F(QuvSignTool, VerifyRefusesAnotherSigner) {
    ASSERT_FALSE(makeImage(32).empty());
    ToolRun v = runTool({"verify", dir.file("image"), "--pubkey",
                     testKey(KeyKind::Rsa2048E3).publicPath});
    EXPECT_EQ(v.exit, 1) << v.out;
    EXPECT_TRUE(oneLine(v.out));
    EXPECT_NE(v.out.find("not the expected public key"), std::string::npos) << v.out;
}

TEST_F(QuvSignTool, VerifyAndInspectSurviveArbitraryBytes) {
    std::size_t seed = 1;
    for (std::size_t size : {1u, 27u, 28u, 384u, 643u, 644u, 1156u, 5000u}) {
        SCOPED_TRACE(size);
        Bytes junk = pattern(size, static_cast<std::uint32_t>(seed++));
        // A plausible size field, so the checks behind it run too.
        if (size >= 28) {
            junk[24] = static_cast<std::uint8_t>(size / 4);
            junk[25] = static_cast<std::uint8_t>(size / 4 >> 8);
            junk[26] = junk[27] = 0;
        }
        quv_test::writeFile(dir.file("junk"), junk);
        ToolRun v = runTool({"verify", dir.file("junk")});
        EXPECT_EQ(v.exit, 1) << v.out << v.err;
        EXPECT_TRUE(oneLine(v.out)) << v.out;
        ToolRun i = runTool({"inspect", "--json", dir.file("junk")});
        EXPECT_EQ(i.exit, 0) << i.err;
        EXPECT_TRUE(nlohmann::json::accept(i.out)) << i.out;
    }
}

TEST_F(QuvSignTool, InspectShowsEveryField) {
    const Bytes image = makeImage(512);
    ASSERT_FALSE(image.empty());
    ToolRun j = runTool({"inspect", "--json", dir.file("image")});
    ASSERT_EQ(j.exit, 0) << j.err;
    nlohmann::json doc = nlohmann::json::parse(j.out);
    EXPECT_EQ(doc["length"], 1156);
    EXPECT_EQ(doc["complete"], true);
    EXPECT_EQ(doc["sizeUnits"], 289);
    EXPECT_EQ(doc["exponentHex"], "010001");
    const nlohmann::json& fields = doc["fields"];
    ASSERT_EQ(fields.size(), 20u);
    const std::uint32_t offsets[20] = {0,  4,  8,  12, 16, 20,  24,  28,  32,  36,
                                       40, 44, 48, 56, 120, 124, 128, 384, 388, 644};
    for (std::uint32_t id = 0; id < 20; ++id) {
        SCOPED_TRACE(id);
        const nlohmann::json& f = fields[id];
        EXPECT_EQ(f["id"], id);
        EXPECT_EQ(f["offset"], offsets[id]);
        const std::uint32_t size = f["size"];
        const std::uint32_t end = id == 19 ? 1156u : offsets[id + 1];
        EXPECT_EQ(size, end - offsets[id]);
        Bytes bytes(image.begin() + offsets[id], image.begin() + offsets[id] + size);
        if (size <= 64) {
            EXPECT_FALSE(f.contains("sha256"));
            EXPECT_EQ(f["hex"].get<std::string>().size(), size * 2);
        } else {
            EXPECT_EQ(f["sha256"], sha256Hex(bytes));
        }
    }
    EXPECT_EQ(fields[6]["hex"], "21010000");
    EXPECT_EQ(fields[17]["hex"], "01000100");

    ToolRun t = runTool({"inspect", dir.file("image")});
    ASSERT_EQ(t.exit, 0) << t.err;
    EXPECT_NE(t.out.find("21010000"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("sha256:" + sha256Hex(payload)), std::string::npos) << t.out;
}

TEST_F(QuvSignTool, SignWritesAVerifyingSignature) {
    const Bytes data = pattern(3000, 5);
    quv_test::writeFile(dir.file("data"), data);
    for (KeyKind kind : {KeyKind::Rsa2048, KeyKind::Rsa2048Encrypted}) {
        std::vector<std::string> args{"sign", dir.file("data"), "-o", dir.file("sig"), "--key",
                                      testKey(kind).privatePath};
        if (kind == KeyKind::Rsa2048Encrypted) {
            quv_test::writeFile(dir.file("pass"), quv_test::kTestPassphrase + "\n");
            args.insert(args.end(), {"--passphrase-file", dir.file("pass")});
        }
        ToolRun r = runTool(args);
        ASSERT_EQ(r.exit, 0) << r.err;
        const Bytes sig = readBytes(dir.file("sig"));
        EXPECT_EQ(sig.size(), 256u);
        EXPECT_TRUE(quv_test::verifiesWith(testKey(kind).publicPem, data, sig));
        EXPECT_EQ(r.err.find(quv_test::kTestPassphrase), std::string::npos);
        EXPECT_EQ(r.out.find(quv_test::kTestPassphrase), std::string::npos);
    }
}

TEST_F(QuvSignTool, PubkeyWritesDerAndPem) {
    const auto& key = testKey(KeyKind::Rsa2048);
    ToolRun der = runTool({"pubkey", "-o", dir.file("key.der"), "--key", key.privatePath});
    ASSERT_EQ(der.exit, 0) << der.err;
    EXPECT_EQ(readBytes(dir.file("key.der")), key.publicDer);

    ToolRun pem = runTool({"pubkey", "--pem", "--key", key.privatePath});  // to stdout
    ASSERT_EQ(pem.exit, 0) << pem.err;
    EXPECT_EQ(pem.out.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u) << pem.out;
    const Bytes data = pattern(77, 3);
    quv_test::writeFile(dir.file("data"), data);
    ASSERT_EQ(runTool({"sign", dir.file("data"), "-o", dir.file("sig"), "--key", key.privatePath})
                  .exit,
              0);
    EXPECT_TRUE(quv_test::verifiesWith(pem.out, data, readBytes(dir.file("sig"))));
    quv_test::writeFile(dir.file("key.pem"), pem.out);
    EXPECT_TRUE(quv_test::opensslToolVerifies(dir.file("key.pem"), data, readBytes(dir.file("sig"))));
}

TEST_F(QuvSignTool, ErrorsNameTheCodeAndExitAsDocumented) {
    quv_test::writeFile(dir.file("data"), pattern(10, 1));
    quv_test::writeFile(dir.file("short-prefix"), pattern(127, 1));
    quv_test::writeFile(dir.file("readable"), std::string("x"));
    quv_test::writeFile(dir.file("blank-pass"), std::string("two words\n"));
    const std::string key = testKey(KeyKind::Rsa2048).privatePath;
    const std::string encrypted = testKey(KeyKind::Rsa2048Encrypted).privatePath;
    const std::string hexId = "0123456789abcdef01234567";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit;
        std::string inStderr;
    };
    const std::vector<Case> cases = {
        {"missing key file", {"sign", dir.file("data"), "-o", dir.file("s"), "--key", dir.file("none")},
         3, "SIGN_ERR_KEY_FILE (0x0001001A): the local key file cannot be opened"},
        {"encrypted key, no pass phrase: sign", {"sign", dir.file("data"), "-o", dir.file("s"), "--key", encrypted},
         3, "SIGN_ERR_SIGNING (0x0001000B)"},
        {"encrypted key, no pass phrase: pubkey", {"pubkey", "-o", dir.file("k"), "--key", encrypted},
         3, "SIGN_ERR_PUBLIC_KEY (0x00010008)"},
        {"blank in pass phrase", {"pubkey", "-o", dir.file("k"), "--key", key, "--passphrase-file", dir.file("blank-pass")},
         3, "SIGN_ERR_BLANK_IN_PARAM"},
        {"missing pass phrase file", {"pubkey", "--key", key, "--passphrase-file", dir.file("none")},
         4, "cannot open"},
        {"payload too large", {"header", "--prefix", dir.file("prefix"), "--payload", dir.file("big"),
                               "-o", dir.file("i"), "--key", key},
         3, "SIGN_ERR_SIZE_RANGE"},
        {"short prefix", {"header", "--prefix", dir.file("short-prefix"), "--payload", dir.file("data"),
                          "-o", dir.file("i"), "--key", key},
         2, "127 bytes"},
        {"missing input", {"sign", dir.file("none"), "-o", dir.file("s"), "--key", key}, 4, "cannot open"},
        {"unwritable output", {"sign", dir.file("data"), "-o", dir.file("no-dir/s"), "--key", key},
         4, "cannot create"},
        {"--pubkey not a key", {"verify", dir.file("data"), "--pubkey", dir.file("data")}, 2,
         "holds no public key"},
        {"no key source", {"sign", dir.file("data"), "-o", dir.file("s")}, 2, "no key source"},
        {"two key sources", {"sign", dir.file("data"), "-o", dir.file("s"), "--key", key, "--hsm-token", "t",
                             "--hsm-key", "k"},
         2, "more than one key source"},
        {"half an HSM source", {"pubkey", "--hsm-token", "t"}, 2, "--hsm-key"},
        {"HSM label with a blank", {"pubkey", "--hsm-token", "my token", "--hsm-key", "k"},
         3, "SIGN_ERR_BLANK_IN_HSM_PARAM1"},
        {"service: client config missing", {"permissions", "--service-hexid", hexId, "--spid", "1", "--keyid", "2",
                                            "--client-config", dir.file("none"), "--client-cert", dir.file("readable")},
         3, "SIGN_ERR_CLIENT_FILE1"},
        {"service: client cert missing", {"permissions", "--service-hexid", hexId, "--spid", "1", "--keyid", "2",
                                          "--client-config", dir.file("readable"), "--client-cert", dir.file("none")},
         3, "SIGN_ERR_CLIENT_FILE2"},
        {"service: bad hex id", {"permissions", "--service-hexid", "xyz", "--spid", "1", "--keyid", "2",
                                 "--client-config", dir.file("readable"), "--client-cert", dir.file("readable")},
         3, "SIGN_ERR_HEX_ID"},
        {"service: options incomplete", {"permissions", "--service-hexid", hexId}, 2, "--client-config"},
        {"permissions take no local key", {"permissions", "--key", key}, 2, "--key"},
        {"unknown subcommand", {"frobnicate"}, 2, ""},
        {"unknown option", {"verify", dir.file("data"), "--no-such-option"}, 2, ""},
        {"missing argument", {"inspect"}, 2, ""},
    };
    quv_test::writeFile(dir.file("prefix"), pattern(128, 2));
    quv_test::writeFile(dir.file("big"), pattern(39356, 2));
    quv_test::writeFile(dir.file("empty"), Bytes{});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun r = runTool(c.args);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        EXPECT_NE(r.err.find(c.inStderr), std::string::npos) << r.err;
    }
}

TEST_F(QuvSignTool, EmptyDataToSignIsTheLibrarysNoData) {
    quv_test::writeFile(dir.file("empty"), Bytes{});
    ToolRun r = runTool({"sign", dir.file("empty"), "-o", dir.file("s"), "--key",
                     testKey(KeyKind::Rsa2048).privatePath});
    EXPECT_EQ(r.exit, 3);
    EXPECT_NE(r.err.find("SIGN_ERR_NO_DATA"), std::string::npos) << r.err;
    EXPECT_FALSE(std::ifstream(dir.file("s")).good()) << "no output on failure";
}

TEST_F(QuvSignTool, HelpListsTheExitCodes) {
    ToolRun r = runTool({"--help"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_NE(r.out.find("Exit codes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--key FILE"), std::string::npos) << r.out;
}

}  // namespace
