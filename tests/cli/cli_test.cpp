// quv-sign, run as a subprocess with the fixture's keys (key source 1).
#include "quv/hex.h"
#include "quv/ossl.h"
#include "quv/tlog/checkpoint.h"
#include "quv/tlog/cosignature.h"
#include "quv/tlog/entry.h"
#include "quv/tlog/merkle.h"
#include "quv/tlog/note.h"
#include "quv/tlog/proof_file.h"
#include "quv_image_layout.h"
#include "process.h"
#include "tlog_test_support.h"
#include "test_keys.h"
#include "tool_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <optional>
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

using quv_test::ToolInput;
using quv_test::ToolRun;

// Runs quv-sign with `args`, capturing both output streams.
ToolRun runTool(const std::vector<std::string>& args, const ToolInput& input = {}) {
    return quv_test::runProgram(QUV_SIGN_TOOL, args, input);
}

bool oneLine(const std::string& text) {
    return !text.empty() && text.find('\n') == text.size() - 1;
}

std::string sha256Hex(const Bytes& data) {
    unsigned char md[32];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr), 1);
    return quv::hex::encode(md, len);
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

// An image made by `quv-sign header`, then verified against the key given in
// each form (or none): the exit code and one line with the verdict.
TEST_F(QuvSignTool, VerifyGivesOneLineVerdictForEachKey) {
    enum class Form { None, Pem, Der, ToolPem };  // ToolPem: what `quv-sign pubkey --pem` wrote
    struct Case {
        const char* name;
        std::size_t payloadSize;
        KeyKind signer;
        Form form;
        KeyKind expected;  // the key given to verify
        int exit;
        const char* verdict;  // how the line starts
        const char* text;     // part of the line
    };
    const Case cases[] = {
        {"empty payload", 0, KeyKind::Rsa2048, Form::Pem, KeyKind::Rsa2048, 0, "OK:", ""},
        {"one byte", 1, KeyKind::Rsa2048, Form::Pem, KeyKind::Rsa2048, 0, "OK:", ""},
        {"513 bytes", 513, KeyKind::Rsa2048, Form::Pem, KeyKind::Rsa2048, 0, "OK:", ""},
        {"the longest payload", 39355, KeyKind::Rsa2048, Form::Pem, KeyKind::Rsa2048, 0, "OK:", ""},
        {"DER key", 100, KeyKind::Rsa2048, Form::Der, KeyKind::Rsa2048, 0, "OK:", ""},
        {"quv-sign's PEM key", 100, KeyKind::Rsa2048, Form::ToolPem, KeyKind::Rsa2048, 0, "OK:", ""},
        {"exponent 3", 20, KeyKind::Rsa2048E3, Form::Pem, KeyKind::Rsa2048E3, 0, "OK:", ""},
        {"exponent 3, another key", 20, KeyKind::Rsa2048E3, Form::Pem, KeyKind::Rsa2048, 1, "FAIL:",
         "not the expected public key"},
        {"another signer", 32, KeyKind::Rsa2048, Form::Pem, KeyKind::Rsa2048E3, 1, "FAIL:",
         "not the expected public key"},
        {"no key: the embedded key proves nothing", 64, KeyKind::Rsa2048, Form::None, KeyKind::Rsa2048, 0,
         "OK:", "proves nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun r;
        const Bytes image = makeImage(c.payloadSize, &r, c.signer);
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(image.size(), 644 + c.payloadSize);
        // The exponent field is the signer's.
        EXPECT_EQ(Bytes(image.begin() + 384, image.begin() + 388),
                  c.signer == KeyKind::Rsa2048E3 ? (Bytes{3, 0, 0, 0}) : (Bytes{1, 0, 1, 0}));
        std::vector<std::string> args = {"verify", dir.file("image")};
        const quv_test::TestKey& key = testKey(c.expected);
        switch (c.form) {
            case Form::None:
                break;
            case Form::Pem:
                args.insert(args.end(), {"--pubkey", key.publicPath});
                break;
            case Form::Der:
                quv_test::writeFile(dir.file("key.der"), key.publicDer);
                args.insert(args.end(), {"--pubkey", dir.file("key.der")});
                break;
            case Form::ToolPem: {
                const ToolRun pem = runTool({"pubkey", "--pem", "-o", dir.file("key.pem"), "--key", key.privatePath});
                ASSERT_EQ(pem.exit, 0) << pem.err;
                args.insert(args.end(), {"--pubkey", dir.file("key.pem")});
                break;
            }
        }
        const ToolRun v = runTool(args);
        EXPECT_EQ(v.exit, c.exit) << v.out;
        EXPECT_TRUE(oneLine(v.out)) << v.out;
        EXPECT_EQ(v.out.rfind(c.verdict, 0), 0u) << v.out;
        EXPECT_NE(v.out.find(c.text), std::string::npos) << v.out;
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

TEST_F(QuvSignTool, StandardOutputCarriesTheResultByteForByte) {
    const auto& key = testKey(KeyKind::Rsa2048);
    quv_test::writeFile(dir.file("data"), pattern(999, 4));
    ASSERT_FALSE(makeImage(300).empty());
    const std::vector<std::string> header{"header", "--prefix", dir.file("prefix"), "--payload",
                                          dir.file("payload"), "--key", key.privatePath};
    auto with = [](std::vector<std::string> args, std::initializer_list<std::string> more) {
        args.insert(args.end(), more);
        return args;
    };
    struct Case {
        const char* name;
        std::vector<std::string> toStdout;  // the command with -o -
        std::vector<std::string> toFile;    // the same with -o FILE, or empty
        int exit;
    };
    const std::vector<Case> cases = {
        {"sign", {"sign", dir.file("data"), "-o", "-", "--key", key.privatePath},
         {"sign", dir.file("data"), "-o", dir.file("f"), "--key", key.privatePath}, 0},
        {"header", with(header, {"-o", "-"}), with(header, {"-o", dir.file("f")}), 0},
        {"pubkey", {"pubkey", "--key", key.privatePath},
         {"pubkey", "-o", dir.file("f"), "--key", key.privatePath}, 0},
        {"tbs", {"tbs", "--prefix", dir.file("prefix"), "--payload", dir.file("payload"), "-o", "-"},
         {"tbs", "--prefix", dir.file("prefix"), "--payload", dir.file("payload"), "-o", dir.file("f")}, 0},
        {"failing sign", {"sign", dir.file("data"), "-o", "-", "--key", dir.file("none")}, {}, 3},
        {"failing header", with(header, {"-o", "-", "--passphrase", "env:QUV_NO_SUCH_VARIABLE"}), {}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(dir.file("f").c_str());
        const ToolRun r = runTool(c.toStdout);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        if (c.toFile.empty()) {
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err, "");
            continue;
        }
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(runTool(c.toFile).exit, 0);
        EXPECT_EQ(r.out, readText(dir.file("f")));
    }
}

TEST_F(QuvSignTool, EveryFailedWriteToStandardOutputExitsFour) {
    ASSERT_FALSE(makeImage(40).empty());
    const auto& key = testKey(KeyKind::Rsa2048);
    quv_test::writeFile(dir.file("data"), pattern(10, 1));
    const std::vector<std::vector<std::string>> commands = {
        {"verify", dir.file("image")},
        {"verify", "--json", dir.file("image"), "--pubkey", key.publicPath},
        {"verify", dir.file("payload")},  // a failed verify's line is lost as well
        {"inspect", dir.file("image")},
        {"inspect", "--json", dir.file("image")},
        {"sign", dir.file("data"), "-o", "-", "--key", key.privatePath},
        {"pubkey", "--pem", "--key", key.privatePath},
        {"tbs", "--prefix", dir.file("prefix"), "--payload", dir.file("payload"), "-o", "-"},
    };
    ToolInput full;
    full.stdoutPath = "/dev/full";
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const ToolRun r = runTool(args, full);
        EXPECT_EQ(r.exit, 4) << r.err;
        EXPECT_NE(r.err.find("cannot write to standard output"), std::string::npos) << r.err;
    }
}

TEST_F(QuvSignTool, KeygenThenSignAndVerifyWithEveryPassphraseSource) {
    const std::string phrase = "round-trip-pass-phrase";
    quv_test::writeFile(dir.file("phrase"), phrase + "\n");
    quv_test::writeFile(dir.file("data"), pattern(5000, 9));
    ASSERT_FALSE(makeImage(0).empty());  // the prefix and payload files
    struct Case {
        const char* name;
        std::vector<std::string> keygen;  // pass phrase options of keygen
        std::vector<std::string> use;     // and of header and sign
        ToolInput input;
    };
    ToolInput fromEnv;
    fromEnv.env = {{"QUV_TEST_PHRASE", phrase}};
    ToolInput fromFd;
    fromFd.fds = {{5, phrase + "\n"}};
    ToolInput fromStdin;
    fromStdin.stdinText = phrase + "\n";
    const std::vector<Case> cases = {
        {"not encrypted", {}, {}, {}},
        {"file:", {"--passphrase", "file:" + dir.file("phrase")}, {"--passphrase", "file:" + dir.file("phrase")}, {}},
        {"--passphrase-file", {"--passphrase", "file:" + dir.file("phrase")}, {"--passphrase-file", dir.file("phrase")}, {}},
        {"env:", {"--passphrase", "env:QUV_TEST_PHRASE"}, {"--passphrase", "env:QUV_TEST_PHRASE"}, fromEnv},
        {"fd:", {"--passphrase", "fd:5"}, {"--passphrase", "fd:5"}, fromFd},
        {"standard input", {"--passphrase", "-"}, {"--passphrase", "-"}, fromStdin},
        {"stdin, OpenSSL's name", {"--passphrase", "stdin"}, {"--passphrase", "stdin"}, fromStdin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case makes its key over the last one's.
        std::vector<std::string> keygen{"keygen", "-o", dir.file("new.pem"), "--pubout", dir.file("new.pub"),
                                        "--force"};
        keygen.insert(keygen.end(), c.keygen.begin(), c.keygen.end());
        ToolRun r = runTool(keygen, c.input);
        ASSERT_EQ(r.exit, 0) << r.err;
        struct stat st {};
        ASSERT_EQ(stat(dir.file("new.pem").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const std::string pem = readText(dir.file("new.pem"));
        EXPECT_EQ(pem.rfind(c.keygen.empty() ? "-----BEGIN PRIVATE KEY-----\n"
                                             : "-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);

        std::vector<std::string> header{"header", "--prefix", dir.file("prefix"), "--payload",
                                        dir.file("payload"), "-o", dir.file("new.img"), "--key",
                                        dir.file("new.pem")};
        header.insert(header.end(), c.use.begin(), c.use.end());
        const ToolRun h = runTool(header, c.input);
        ASSERT_EQ(h.exit, 0) << h.err;
        const ToolRun v = runTool({"verify", dir.file("new.img"), "--pubkey", dir.file("new.pub")});
        EXPECT_EQ(v.exit, 0) << v.out;

        std::vector<std::string> sign{"sign", dir.file("data"), "-o", dir.file("new.sig"), "--key",
                                      dir.file("new.pem")};
        sign.insert(sign.end(), c.use.begin(), c.use.end());
        const ToolRun s = runTool(sign, c.input);
        ASSERT_EQ(s.exit, 0) << s.err;
        EXPECT_TRUE(quv_test::opensslToolVerifies(dir.file("new.pub"), pattern(5000, 9),
                                                  readBytes(dir.file("new.sig"))));
        for (const ToolRun* run : std::vector<const ToolRun*>{&r, &h, &v, &s}) {
            EXPECT_EQ(run->out.find(phrase), std::string::npos);
            EXPECT_EQ(run->err.find(phrase), std::string::npos);
        }
    }
}

TEST_F(QuvSignTool, SecretsAreNeverTakenFromTheCommandLine) {
    const std::string key = testKey(KeyKind::Rsa2048Encrypted).privatePath;
    quv_test::writeFile(dir.file("blank"), std::string("two words\n"));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit;
        const char* inStderr;
    };
    const std::vector<Case> cases = {
        {"pass: form", {"pubkey", "--key", key, "--passphrase", "pass:" + quv_test::kTestPassphrase}, 2, "never taken from the command line"},
        {"bare text", {"pubkey", "--key", key, "--passphrase", quv_test::kTestPassphrase}, 2, "file:PATH, env:NAME"},
        {"both forms", {"pubkey", "--key", key, "--passphrase", "env:X", "--passphrase-file", "f"}, 2, "not both"},
        {"unset variable", {"pubkey", "--key", key, "--passphrase", "env:QUV_NO_SUCH_VARIABLE"}, 4, "QUV_NO_SUCH_VARIABLE"},
        {"closed descriptor", {"pubkey", "--key", key, "--passphrase", "fd:9"}, 4, "descriptor 9"},
        {"HSM PIN as text", {"pubkey", "--hsm", "pkcs11:token=t;object=k", "--hsm-pin", "1234"}, 2, "PIN source"},
        {"HSM PIN in the URI", {"pubkey", "--hsm", "pkcs11:token=t;object=k?pin-value=1234"}, 2, "pin-value"},
        {"keygen: blank in pass phrase", {"keygen", "-o", dir.file("k"), "--passphrase", "file:" + dir.file("blank")}, 2, "without blanks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun r = runTool(c.args);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        EXPECT_NE(r.err.find(c.inStderr), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(quv_test::kTestPassphrase), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("1234"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(std::ifstream(dir.file("k")).good());
}

TEST_F(QuvSignTool, TbsSignedByOpensslThenAttachGivesTheHeaderImage) {
    const auto& key = testKey(KeyKind::Rsa2048);
    for (std::size_t size : {0u, 3u, 700u}) {
        SCOPED_TRACE(size);
        const Bytes image = makeImage(size);
        ASSERT_FALSE(image.empty());
        const ToolRun t = runTool({"tbs", "--prefix", dir.file("prefix"), "--payload",
                                   dir.file("payload"), "-o", dir.file("tbs")});
        ASSERT_EQ(t.exit, 0) << t.err;
        EXPECT_EQ(readBytes(dir.file("tbs")), signedPart(image));
        ASSERT_EQ(quv_test::runToEnd({"openssl", "dgst", "-sha256", "-sign", key.privatePath, "-out",
                                      dir.file("sig"), dir.file("tbs")}),
                  0);
        const ToolRun a = runTool({"attach", "--prefix", dir.file("prefix"), "--payload",
                                   dir.file("payload"), "--signature", dir.file("sig"), "--pubkey",
                                   key.publicPath, "-o", dir.file("attached")});
        ASSERT_EQ(a.exit, 0) << a.err;
        EXPECT_EQ(readBytes(dir.file("attached")), image);
    }
}

TEST_F(QuvSignTool, AttachRefusesASignatureThatDoesNotVerify) {
    const auto& key = testKey(KeyKind::Rsa2048);
    const Bytes image = makeImage(64);
    ASSERT_FALSE(image.empty());
    const Bytes good(image.begin() + 388, image.begin() + 644);
    Bytes flipped = good;
    flipped[17] ^= 1;
    quv_test::writeFile(dir.file("other-data"), pattern(64, 99));
    ASSERT_EQ(runTool({"sign", dir.file("other-data"), "-o", dir.file("other.sig"), "--key",
                       key.privatePath}).exit, 0);
    quv_test::writeFile(dir.file("good.sig"), good);
    quv_test::writeFile(dir.file("flipped.sig"), flipped);
    quv_test::writeFile(dir.file("short.sig"), Bytes(good.begin(), good.end() - 1));
    struct Case {
        const char* name;
        std::string signature;
        std::string pubkey;
        int exit;
        const char* inStderr;
    };
    const std::vector<Case> cases = {
        {"one bit changed", dir.file("flipped.sig"), key.publicPath, 1, "does not verify"},
        {"signature of other data", dir.file("other.sig"), key.publicPath, 1, "does not verify"},
        {"another signer's key", dir.file("good.sig"), testKey(KeyKind::Rsa2048E3).publicPath, 1,
         "the header embeds the public key SHA256:"},
        {"255 bytes", dir.file("short.sig"), key.publicPath, 2, "255 bytes"},
        {"3072-bit key", dir.file("good.sig"), testKey(KeyKind::Rsa3072).publicPath, 2, "RSA-2048"},
        {"EC key", dir.file("good.sig"), testKey(KeyKind::Ec).publicPath, 2, "RSA-2048"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun r = runTool({"attach", "--prefix", dir.file("prefix"), "--payload",
                                   dir.file("payload"), "--signature", c.signature, "--pubkey",
                                   c.pubkey, "-o", dir.file("attached")});
        EXPECT_EQ(r.exit, c.exit) << r.err;
        EXPECT_NE(r.err.find(c.inStderr), std::string::npos) << r.err;
        EXPECT_FALSE(std::ifstream(dir.file("attached")).good()) << "nothing written";
    }
}

TEST_F(QuvSignTool, PayloadsBeyondTheSizeFieldAreRefusedWithoutReadingOn) {
    quv_test::writeFile(dir.file("prefix"), pattern(128, 2));
    for (const char* command : {"header", "tbs"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args{command, "--prefix", dir.file("prefix"), "--payload",
                                      "/dev/zero", "-o", dir.file("out")};
        if (std::string(command) == "header") {
            args.insert(args.end(), {"--key", testKey(KeyKind::Rsa2048).privatePath});
        }
        const ToolRun r = runTool(args);  // an endless input
        EXPECT_EQ(r.exit, 3) << r.err;
        EXPECT_NE(r.err.find("SIGN_ERR_SIZE_RANGE"), std::string::npos) << r.err;
        EXPECT_FALSE(std::ifstream(dir.file("out")).good());
    }
}

TEST_F(QuvSignTool, SigningAFileOfSeveralMebibytesGivesASignatureOpensslVerifies) {
    // Larger than any buffer the tool reads with, so the whole mapped (or
    // read) file is what gets signed, not a part of it.
    const Bytes data = pattern((9u << 20) + 3, 17);
    quv_test::writeFile(dir.file("large"), data);
    const auto& key = testKey(KeyKind::Rsa2048);
    const ToolRun r = runTool({"sign", dir.file("large"), "-o", dir.file("sig"), "--key", key.privatePath});
    ASSERT_EQ(r.exit, 0) << r.err;
    const Bytes sig = readBytes(dir.file("sig"));
    EXPECT_EQ(sig.size(), 256u);
    EXPECT_TRUE(quv_test::opensslToolVerifies(key.publicPath, data, sig));
    Bytes changed = data;
    changed.back() ^= 1;  // the last byte is covered too
    EXPECT_FALSE(quv_test::opensslToolVerifies(key.publicPath, changed, sig));
}

TEST_F(QuvSignTool, RegularFilesBeyondWhatTheLibraryTakesAreRefusedByTheirSize) {
    // Sparse files: one byte more than the limit, never written out.
    struct Case {
        const char* command;
        std::uint64_t size;
        int exit;
        const char* inStderr;
    } const cases[] = {
        {"sign", std::uint64_t{1} << 32, 4, "larger than 4294967295 bytes"},
        {"header", quv::layout::kLargestPayloadSize + std::uint64_t{1}, 3, "SIGN_ERR_SIZE_RANGE"},
    };
    quv_test::writeFile(dir.file("prefix"), pattern(128, 2));
    const std::string key = testKey(KeyKind::Rsa2048).privatePath;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        {
            std::ofstream sparse(dir.file("big"), std::ios::binary | std::ios::trunc);
            sparse.seekp(static_cast<std::streamoff>(c.size - 1));
            sparse.put('\0');
            ASSERT_TRUE(sparse.good());
        }
        std::vector<std::string> args{c.command};
        if (std::string(c.command) == "sign") {
            args.push_back(dir.file("big"));
        } else {
            args.insert(args.end(), {"--prefix", dir.file("prefix"), "--payload", dir.file("big")});
        }
        args.insert(args.end(), {"-o", dir.file("out"), "--key", key});
        const ToolRun r = runTool(args);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        EXPECT_NE(r.err.find(c.inStderr), std::string::npos) << r.err;
        EXPECT_FALSE(std::ifstream(dir.file("out")).good());
    }
}

TEST_F(QuvSignTool, VerifyJsonNamesTheKeys) {
    ASSERT_FALSE(makeImage(10).empty());
    const ToolRun good = runTool({"verify", "--json", dir.file("image"), "--pubkey",
                                  testKey(KeyKind::Rsa2048).publicPath});
    EXPECT_EQ(good.exit, 0);
    const nlohmann::json doc = nlohmann::json::parse(good.out);
    EXPECT_EQ(doc["ok"], true);
    EXPECT_EQ(doc["signerChecked"], true);
    EXPECT_EQ(doc["embeddedKey"], doc["expectedKey"]);
    EXPECT_EQ(doc["embeddedKey"].get<std::string>().rfind("SHA256:", 0), 0u);

    const ToolRun other = runTool({"verify", "--json", dir.file("image"), "--pubkey",
                                   testKey(KeyKind::Rsa2048E3).publicPath});
    EXPECT_EQ(other.exit, 1);
    const nlohmann::json bad = nlohmann::json::parse(other.out);
    EXPECT_EQ(bad["ok"], false);
    EXPECT_NE(bad["embeddedKey"], bad["expectedKey"]);
    EXPECT_NE(bad["reason"].get<std::string>().find("not the expected public key"), std::string::npos);

    const ToolRun unchecked = runTool({"verify", "--json", dir.file("payload")});
    EXPECT_EQ(unchecked.exit, 1);
    const nlohmann::json junk = nlohmann::json::parse(unchecked.out);
    EXPECT_EQ(junk["signerChecked"], false);
    EXPECT_TRUE(junk["embeddedKey"].is_null());
}

TEST_F(QuvSignTool, EachCommandsHelpListsWhatAppliesToIt) {
    struct Case {
        const char* command;
        std::vector<const char*> listed;
        std::vector<const char*> absent;
    };
    const std::vector<Case> cases = {
        {"sign", {"--key", "--passphrase", "--hsm", "--hsm-module", "--hsm-pin", "--spid", "--keyid", "--json"}, {"--prefix", "--fields"}},
        {"header", {"--prefix", "--fields", "--payload", "--key", "--hsm", "--keyid"}, {"--signature", "--json"}},
        {"pubkey", {"--pem", "--key", "--hsm", "--spid"}, {"--keyid", "--prefix"}},
        {"permissions", {"--service-hexid", "--client-config", "--client-passphrase"}, {"--key", "--hsm", "--spid", "--keyid"}},
        {"tbs", {"--prefix", "--payload"}, {"--key", "--signature", "--hsm"}},
        {"attach", {"--prefix", "--signature", "--pubkey"}, {"--key", "--hsm"}},
        {"keygen", {"--pubout", "--passphrase", "--force", "--json"}, {"--key", "--hsm", "--prefix"}},
        {"prefix", {"--output"}, {"--key", "--prefix", "--payload"}},
        {"verify", {"--pubkey", "--json"}, {"--key", "--hsm"}},
        {"inspect", {"--json"}, {"--key", "--pubkey"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const ToolRun r = runTool({c.command, "--help"});
        EXPECT_EQ(r.exit, 0);
        for (const char* option : c.listed) {
            EXPECT_NE(r.out.find(std::string(option) + " "), std::string::npos) << option;
        }
        for (const char* option : c.absent) {
            EXPECT_EQ(r.out.find(std::string(option) + " "), std::string::npos) << option;
        }
    }
    const ToolRun v = runTool({"--version"});
    EXPECT_EQ(v.exit, 0);
    EXPECT_EQ(v.out, std::string("quv-sign ") + QUV_PROJECT_VERSION + "\n");
}

TEST_F(QuvSignTool, PermissionsAcceptTheOldKeyOptionsUnused) {
    // Scripts written when the query still asked for --spid and --keyid keep
    // working: the options are taken and not used (the client files are
    // missing here, so the configuration is refused after the options passed).
    const ToolRun r = runTool({"permissions", "--service-hexid", "0123456789abcdef01234567",
                               "--spid", "1", "--keyid", "2", "--client-config", dir.file("none"),
                               "--client-cert", dir.file("none")});
    EXPECT_EQ(r.exit, 3) << r.err;
    EXPECT_NE(r.err.find("SIGN_ERR_CLIENT_FILE1"), std::string::npos) << r.err;
}

// The subcommands that `quv-sign --help` lists.
std::vector<std::string> subcommands() {
    const std::string help = runTool({"--help"}).out;
    std::vector<std::string> names;
    std::size_t at = help.find("Subcommands:\n");
    if (at == std::string::npos) return names;
    at += 13;
    while (help.compare(at, 2, "  ") == 0) {
        const std::size_t end = help.find(' ', at + 2);
        names.push_back(help.substr(at + 2, end - at - 2));
        at = help.find('\n', at) + 1;
    }
    return names;
}

TEST(QuvSignDocs, ManualPageHoldsEveryCommandsHelp) {
    const std::string man = readText(QUV_SIGN_MAN_PAGE);
    ASSERT_EQ(man.rfind(".TH QUV-SIGN 1 ", 0), 0u) << man.substr(0, 80);
    EXPECT_NE(man.find(std::string("quv-sign ") + QUV_PROJECT_VERSION), std::string::npos);
    const std::vector<std::string> commands = subcommands();
    ASSERT_GE(commands.size(), 9u);
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        const std::size_t section = man.find(".SS " + command + "\n");
        ASSERT_NE(section, std::string::npos);
        const std::string help = runTool({command, "--help"}).out;
        // The first option line of the command's help, as it stands there.
        const std::size_t option = help.find("\n  -");
        ASSERT_NE(option, std::string::npos);
        const std::string line = help.substr(option + 1, help.find('\n', option + 1) - option - 1);
        EXPECT_NE(man.find(line, section), std::string::npos) << line;
    }
}

TEST(QuvSignDocs, BashCompletionOffersEachCommandsOptions) {
    auto complete = [](const std::string& words, int index) {
        const std::string script = "source '" + std::string(QUV_SIGN_COMPLETION) +
                                   "'; COMP_WORDS=(" + words + "); COMP_CWORD=" +
                                   std::to_string(index) +
                                   "; _quv_sign; printf '%s\\n' \"${COMPREPLY[@]}\"";
        return quv_test::runProgram("/bin/bash", {"-c", script}).out;
    };
    EXPECT_NE(complete("quv-sign ke", 1).find("keygen\n"), std::string::npos);
    const std::string hsm = complete("quv-sign sign --hsm", 2);
    for (const char* option : {"--hsm\n", "--hsm-token\n", "--hsm-key\n", "--hsm-module\n", "--hsm-pin\n"}) {
        EXPECT_NE(hsm.find(option), std::string::npos) << option << " in " << hsm;
    }
    const std::string permissions = complete("quv-sign permissions --", 2);
    EXPECT_NE(permissions.find("--client-config\n"), std::string::npos) << permissions;
    EXPECT_EQ(permissions.find("--key\n"), std::string::npos) << permissions;
    EXPECT_EQ(permissions.find("--spid\n"), std::string::npos) << permissions;
}

TEST(QuvSignDocs, ManualPageAnswersWhatTheReadmeAnswers) {
    const std::string man = readText(QUV_SIGN_MAN_PAGE);
    for (const char* text : {".SH EXAMPLES\n", ".SH ENVIRONMENT\n", ".SH EXIT STATUS\n", ".SH FILES\n",
                             ".SH SEE ALSO\n", ".SH OUTPUTS\n", ".SH SECRET SOURCES\n",
                             "QUV_SIGNING_DIAGNOSTICS", "HSMLIB2_MODULE", "HSMLIB2_PIN_SOURCE",
                             "quv\\-signing\\-service (8)", "inspect \\-\\-json old.img | quv\\-sign prefix"}) {
        EXPECT_NE(man.find(text), std::string::npos) << text;
    }
    // Every exit code has its entry.
    const std::size_t status = man.find(".SH EXIT STATUS\n");
    for (const char* code : {".B 0\n", ".B 1\n", ".B 2\n", ".B 3\n", ".B 4\n"}) {
        EXPECT_NE(man.find(code, status), std::string::npos) << code;
    }
}

TEST(QuvSignDocs, BashCompletionOffersQuietAndTheSecretSources) {
    auto complete = [](const std::string& words, int index) {
        const std::string script = "source '" + std::string(QUV_SIGN_COMPLETION) +
                                   "'; COMP_WORDS=(" + words + "); COMP_CWORD=" +
                                   std::to_string(index) +
                                   "; _quv_sign; printf '%s\\n' \"${COMPREPLY[@]}\"";
        return quv_test::runProgram("/bin/bash", {"-c", script}).out;
    };
    EXPECT_NE(complete("quv-sign -", 1).find("-q\n"), std::string::npos);
    EXPECT_NE(complete("quv-sign sign --q", 2).find("--quiet\n"), std::string::npos);
    for (const char* option : {"--passphrase", "--hsm-pin", "--client-passphrase"}) {
        SCOPED_TRACE(option);
        const std::string sources = complete(std::string("quv-sign sign ") + option + " ''", 3);
        for (const char* form : {"file:\n", "env:\n", "fd:\n", "stdin\n", "prompt\n", "-\n"}) {
            EXPECT_NE(sources.find(form), std::string::npos) << form << " in " << sources;
        }
    }
    EXPECT_EQ(complete("quv-sign keygen --passphrase pr", 3), "prompt\n");
    const quv_test::TempDir dir;
    quv_test::writeFile(dir.file("phrase-file"), std::string("x\n"));
    EXPECT_EQ(complete("quv-sign keygen --passphrase file:" + dir.file("phrase-"), 3),
              "file:" + dir.file("phrase-file") + "\n");
    EXPECT_NE(complete("quv-sign prefix --", 2).find("--output\n"), std::string::npos);
}

#if defined(QUV_SERVICE_TOOL)
TEST(QuvSigningServiceDocs, AuditVerifyHasItsHelpAndTheManualPageItsSections) {
    const ToolRun help = quv_test::runProgram(QUV_SERVICE_TOOL, {"audit-verify", "--help"});
    EXPECT_EQ(help.exit, 0) << help.err;
    EXPECT_NE(help.out.find("Usage: quv-signing-service audit-verify FILE..."), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Exit codes"), std::string::npos) << help.out;
    EXPECT_EQ(help.err.find("cannot be read"), std::string::npos) << help.err;
    const ToolRun top = quv_test::runProgram(QUV_SERVICE_TOOL, {"--help"});
    EXPECT_NE(top.out.find("audit-verify"), std::string::npos) << top.out;

    if (!std::ifstream(QUV_SERVICE_MAN_PAGE).good()) GTEST_SKIP() << "no manual pages in this build";
    const ToolRun page = quv_test::runProgram("/bin/sh", {"-c", std::string("gzip -dc '") + QUV_SERVICE_MAN_PAGE + "'"});
    ASSERT_EQ(page.exit, 0);
    for (const char* text : {".SH \"COMMAND: audit-verify\"", ".SH EXAMPLES\n", ".SH ENVIRONMENT\n",
                             ".SH EXIT STATUS\n", ".SH FILES\n", ".SH SEE ALSO\n", "HSMLIB2_PIN_SOURCE",
                             ".BR quv\\-sign (1)"}) {
        EXPECT_NE(page.out.find(text), std::string::npos) << text;
    }
}
#endif

TEST_F(QuvSignTool, LibraryErrorsShowTheirCauseUnlessQuiet) {
    quv_test::writeFile(dir.file("data"), pattern(10, 1));
    quv_test::writeFile(dir.file("wrong"), std::string("not-the-pass-phrase\n"));
    const std::string encrypted = testKey(KeyKind::Rsa2048Encrypted).privatePath;
    struct Case {
        const char* name;
        std::vector<std::string> key;
        const char* cause;
    };
    const std::vector<Case> cases = {
        {"wrong pass phrase", {"--key", encrypted, "--passphrase", "file:" + dir.file("wrong")},
         "the pass phrase does not decrypt"},
        {"no pass phrase", {"--key", encrypted}, "is encrypted and no pass phrase was given"},
        {"public key file", {"--key", testKey(KeyKind::Rsa2048).publicPath}, "holds a public key, not a private key"},
        {"EC key", {"--key", testKey(KeyKind::Ec).privatePath}, "holds an EC key, not an RSA key"},
    };
    std::vector<std::string> causes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"sign", dir.file("data"), "-o", dir.file("sig")};
        args.insert(args.end(), c.key.begin(), c.key.end());
        const ToolRun r = runTool(args);
        EXPECT_EQ(r.exit, 3);
        const std::size_t line = r.err.find("\nquv-sign: cause: ");
        ASSERT_NE(line, std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("quv-sign: getSignatureDataToSign: SIGN_ERR_SIGNING", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.cause, line), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("not-the-pass-phrase"), std::string::npos);
        EXPECT_EQ(r.err.find(quv_test::kTestPassphrase), std::string::npos);
        causes.push_back(r.err.substr(line));
        args.push_back("--quiet");
        const ToolRun quiet = runTool(args);
        EXPECT_EQ(quiet.exit, 3);
        EXPECT_EQ(quiet.err, r.err.substr(0, line + 1));
    }
    for (std::size_t i = 1; i < causes.size(); ++i) EXPECT_NE(causes[i], causes[i - 1]);
}


// ---------------------------------------------------------------------------
// Outputs: what each writing command leaves behind at every kind of target.

// What is at `path` now, without following a link.
struct Found {
    bool exists = false;
    mode_t type = 0;  // S_IFREG, S_IFLNK, ...
    mode_t mode = 0;  // permission bits
};

Found lookAt(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return Found{true, static_cast<mode_t>(st.st_mode & S_IFMT), static_cast<mode_t>(st.st_mode & 07777)};
}

// Reads everything a writer puts into the FIFO or socket at `path` while it
// is alive; done() unblocks a reader whose writer never came.
class Reader {
public:
    Reader(const std::string& path, bool isSocket) : path_(path), isSocket_(isSocket) {
        int listener = -1;
        if (isSocket) {
            listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_un address = addressOf(path);
            EXPECT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            EXPECT_EQ(::listen(listener, 1), 0);
        }
        thread_ = std::thread([this, listener] {
            int fd = -1;
            if (listener >= 0) {
                fd = ::accept(listener, nullptr, nullptr);
                ::close(listener);
            } else {
                fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            }
            if (fd < 0) return;
            char buffer[4096];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
                text_.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(fd);
        });
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() { done(); }

    // Everything read; a writer that never came is stood in for by one that
    // writes nothing.
    std::string done() {
        if (!thread_.joinable()) return text_;
        if (isSocket_) {
            const sockaddr_un address = addressOf(path_);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            ::close(fd);
        } else {
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
        thread_.join();
        return text_;
    }

private:
    static sockaddr_un addressOf(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        return address;
    }
    std::string path_;
    bool isSocket_ = false;
    std::string text_;
    std::thread thread_;
};

// True when this process may make device nodes here and open them (root,
// on a file system without nodev).
bool canMakeDevices(const std::string& folder) {
    const std::string probe = folder + "/probe-device";
    if (::mknod(probe.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0) return false;
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    ::unlink(probe.c_str());
    return fd >= 0;
}

TEST_F(QuvSignTool, WritingCommandsNeverReplaceAnythingButARegularFile) {
    const auto& key = testKey(KeyKind::Rsa2048);
    const Bytes image = makeImage(200);
    ASSERT_FALSE(image.empty());
    quv_test::writeFile(dir.file("sig"), Bytes(image.begin() + 388, image.begin() + 644));
    quv_test::writeFile(dir.file("data"), pattern(300, 8));
    quv_test::writeFile(dir.file("fields.json"), std::string(R"({"fields": [{"id": 0, "hex": "5a4e5231"}]})"));
    const std::string prefixArgs[] = {"--prefix", dir.file("prefix"), "--payload", dir.file("payload")};
    struct Command {
        const char* name;
        std::vector<std::string> args;  // the output follows -o, added last
        bool randomOutput;              // keygen: a new key each run
    };
    const std::vector<Command> commands = {
        {"header", {"header", prefixArgs[0], prefixArgs[1], prefixArgs[2], prefixArgs[3], "--key", key.privatePath}, false},
        {"attach", {"attach", prefixArgs[0], prefixArgs[1], prefixArgs[2], prefixArgs[3], "--signature", dir.file("sig"), "--pubkey", key.publicPath}, false},
        {"tbs", {"tbs", prefixArgs[0], prefixArgs[1], prefixArgs[2], prefixArgs[3]}, false},
        {"sign", {"sign", dir.file("data"), "--key", key.privatePath}, false},
        {"pubkey", {"pubkey", "--key", key.privatePath}, false},
        {"prefix", {"prefix", dir.file("fields.json")}, false},
        {"keygen", {"keygen", "--force"}, true},
    };
    const bool devices = canMakeDevices(dir.path());
    if (!devices) std::cerr << "note: no device nodes can be made here; their cases are left out\n";
    const std::string out = dir.file("out");
    const std::string target = dir.file("target");
    const std::string old = "old content\n";
    enum class Expect { NewRegular, KeptRegular, ThroughLink, Unchanged, ToReader };
    struct Target {
        const char* name;
        std::function<void()> make;  // puts the target at `out`
        bool reader;                 // a FIFO or socket reader collects what is written
        bool socket;
        int exit;
        mode_t type;                 // what `out` is afterwards
        Expect expect;
    };
    const std::vector<Target> targets = {
        {"nothing yet", [] {}, false, false, 0, S_IFREG, Expect::NewRegular},
        {"existing file, mode 0640", [&] {
             quv_test::writeFile(out, old);
             ::chmod(out.c_str(), 0640);
             (void)::chown(out.c_str(), static_cast<uid_t>(-1), 1);  // another group, where allowed
         },
         false, false, 0, S_IFREG, Expect::KeptRegular},
        {"symbolic link to a file", [&] { quv_test::writeFile(target, old); ::symlink(target.c_str(), out.c_str()); },
         false, false, 0, S_IFLNK, Expect::ThroughLink},
        {"dangling symbolic link", [&] { ::symlink(target.c_str(), out.c_str()); }, false, false, 4, S_IFLNK, Expect::Unchanged},
        {"directory", [&] { ::mkdir(out.c_str(), 0755); }, false, false, 4, S_IFDIR, Expect::Unchanged},
        {"FIFO with a reader", [&] { ::mkfifo(out.c_str(), 0644); }, true, false, 0, S_IFIFO, Expect::ToReader},
        {"socket with a listener", [] {}, true, true, 0, S_IFSOCK, Expect::ToReader},
        {"device like /dev/null", [&] { ::mknod(out.c_str(), S_IFCHR | 0666, ::makedev(1, 3)); }, false, false, 0, S_IFCHR, Expect::Unchanged},
        {"device like /dev/full", [&] { ::mknod(out.c_str(), S_IFCHR | 0666, ::makedev(1, 7)); }, false, false, 4, S_IFCHR, Expect::Unchanged},
    };
    for (const Command& command : commands) {
        // What the command writes to a plain new file.
        std::filesystem::remove_all(out);
        std::vector<std::string> args = command.args;
        args.insert(args.end(), {"-o", out});
        const ToolRun reference = runTool(args);
        ASSERT_EQ(reference.exit, 0) << command.name << ": " << reference.err;
        const std::string expected = readText(out);
        auto matches = [&](const std::string& text) {
            if (!command.randomOutput) return text == expected;
            return text.rfind("-----BEGIN PRIVATE KEY-----\n", 0) == 0 && text.size() > 1000;
        };
        for (const Target& t : targets) {
            SCOPED_TRACE(std::string(command.name) + " to " + t.name);
            if (t.type == S_IFCHR && !devices) continue;
            std::filesystem::remove_all(out);
            std::filesystem::remove_all(target);
            t.make();
            struct stat before {};
            const bool existed = ::lstat(out.c_str(), &before) == 0;
            std::optional<Reader> reader;
            if (t.reader) reader.emplace(out, t.socket);
            const ToolRun r = runTool(args);
            const std::string received = reader ? reader->done() : std::string();
            EXPECT_EQ(r.exit, t.exit) << r.err;
            const Found found = lookAt(out);
            ASSERT_TRUE(found.exists);
            EXPECT_EQ(found.type, t.type);
            switch (t.expect) {
            case Expect::NewRegular: EXPECT_TRUE(matches(readText(out))); break;
            case Expect::KeptRegular:
                EXPECT_TRUE(matches(readText(out)));
                EXPECT_EQ(found.mode, 0640u);
                {
                    struct stat after {};
                    ASSERT_TRUE(existed);
                    ASSERT_EQ(::stat(out.c_str(), &after), 0);
                    EXPECT_EQ(after.st_gid, before.st_gid) << "the group is kept";
                }
                break;
            case Expect::ThroughLink:
                EXPECT_TRUE(matches(readText(target)));
                EXPECT_EQ(lookAt(target).type, static_cast<mode_t>(S_IFREG));
                break;
            case Expect::Unchanged:
                EXPECT_FALSE(lookAt(target).exists) << "a dangling link's target is not made";
                if (t.type == S_IFDIR) {
                    EXPECT_TRUE(std::filesystem::is_empty(out));
                }
                break;
            case Expect::ToReader: EXPECT_TRUE(matches(received)) << received.size() << " bytes"; break;
            }
            if (t.exit != 0) {
                EXPECT_NE(r.err.find(out), std::string::npos) << r.err;
            }
            // Nothing is left beside the target.
            for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
                EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
                    << entry.path();
            }
        }
    }
}

TEST_F(QuvSignTool, KeygenReplacesAnExistingKeyOnlyWhenForced) {
    const std::string key = dir.file("key.pem");
    const std::string pub = dir.file("key.pub");
    ASSERT_EQ(runTool({"keygen", "-o", key, "--pubout", pub}).exit, 0);
    const std::string first = readText(key);
    const std::string firstPub = readText(pub);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string inStderr;
    };
    const std::vector<Case> cases = {
        {"key exists", {"keygen", "-o", key}, "-o " + key},
        {"public key exists", {"keygen", "-o", dir.file("other.pem"), "--pubout", pub}, "--pubout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun r = runTool(c.args);
        EXPECT_EQ(r.exit, 2) << r.err;
        EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.inStderr), std::string::npos) << r.err;
        EXPECT_EQ(readText(key), first);
        EXPECT_EQ(readText(pub), firstPub);
    }
    EXPECT_FALSE(lookAt(dir.file("other.pem")).exists) << "nothing is written when one output is refused";
    const ToolRun forced = runTool({"keygen", "-o", key, "--pubout", pub, "--force"});
    ASSERT_EQ(forced.exit, 0) << forced.err;
    EXPECT_NE(readText(key), first);
    EXPECT_NE(readText(pub), firstPub);
    EXPECT_EQ(lookAt(key).mode, 0600u);
}

TEST_F(QuvSignTool, JsonResultsNameThePathsSizesAndKey) {
    const auto& key = testKey(KeyKind::Rsa2048);
    const Bytes data = pattern(1234, 6);
    quv_test::writeFile(dir.file("data"), data);
    const ToolRun s = runTool({"sign", dir.file("data"), "-o", dir.file("sig"), "--key", key.privatePath, "--json"});
    ASSERT_EQ(s.exit, 0) << s.err;
    const nlohmann::json sign = nlohmann::json::parse(s.out);
    EXPECT_EQ(sign["input"], dir.file("data"));
    EXPECT_EQ(sign["inputSize"], 1234);
    EXPECT_EQ(sign["inputSha256"], sha256Hex(data));
    EXPECT_EQ(sign["output"], dir.file("sig"));
    EXPECT_EQ(sign["size"], 256);
    EXPECT_EQ(readBytes(dir.file("sig")).size(), 256u);

    const ToolRun p = runTool({"pubkey", "-o", dir.file("pub.der"), "--key", key.privatePath, "--json"});
    ASSERT_EQ(p.exit, 0) << p.err;
    const nlohmann::json pubkey = nlohmann::json::parse(p.out);
    EXPECT_EQ(pubkey["format"], "der");
    EXPECT_EQ(pubkey["size"], 270);
    EXPECT_EQ(pubkey["output"], dir.file("pub.der"));
    EXPECT_EQ(pubkey["key"].get<std::string>().rfind("SHA256:", 0), 0u);
    EXPECT_EQ(sign["key"], pubkey["key"]);
    // The digest is the one verify names for an image made with the key.
    ASSERT_FALSE(makeImage(10).empty());
    const nlohmann::json verify = nlohmann::json::parse(runTool({"verify", "--json", dir.file("image")}).out);
    EXPECT_EQ(verify["embeddedKey"], pubkey["key"]);

    const ToolRun k = runTool({"keygen", "-o", dir.file("new.pem"), "--pubout", dir.file("new.pub"), "--json"});
    ASSERT_EQ(k.exit, 0) << k.err;
    const nlohmann::json keygen = nlohmann::json::parse(k.out);
    EXPECT_EQ(keygen["output"], dir.file("new.pem"));
    EXPECT_EQ(keygen["pubout"], dir.file("new.pub"));
    EXPECT_EQ(keygen["encrypted"], false);
    EXPECT_EQ(keygen["size"], readBytes(dir.file("new.pem")).size());
    const ToolRun again = runTool({"pubkey", "-o", dir.file("new.der"), "--key", dir.file("new.pem"), "--json"});
    EXPECT_EQ(nlohmann::json::parse(again.out)["key"], keygen["key"]);
    EXPECT_NE(keygen["key"], pubkey["key"]);

    // A binary result and JSON cannot share standard output.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"sign", dir.file("data"), "-o", "-", "--key", key.privatePath, "--json"},
          std::vector<std::string>{"pubkey", "--key", key.privatePath, "--json"}}) {
        const ToolRun r = runTool(args);
        EXPECT_EQ(r.exit, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("-o FILE"), std::string::npos) << r.err;
    }
}

TEST_F(QuvSignTool, PassPhrasesTheLibraryCannotTakeAreRefusedWithTheWayOut) {
    const auto& key = testKey(KeyKind::Rsa2048Encrypted);
    quv_test::writeFile(dir.file("blank"), std::string("two words\n"));
    quv_test::writeFile(dir.file("notset"), std::string("NOTSET\n"));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit;
        std::vector<std::string> inStderr;
    };
    const std::string reencrypt = "openssl pkcs8 -topk8 -v2 aes-256-cbc -in '" + key.privatePath + "'";
    const std::vector<Case> cases = {
        {"key: a blank", {"pubkey", "-o", dir.file("k"), "--key", key.privatePath, "--passphrase", "file:" + dir.file("blank")},
         3, {"SIGN_ERR_BLANK_IN_PARAM", "takes no pass phrase with a blank", reencrypt}},
        {"key: NOTSET", {"pubkey", "-o", dir.file("k"), "--key", key.privatePath, "--passphrase", "file:" + dir.file("notset")},
         2, {"\"NOTSET\" as no pass phrase", reencrypt}},
        {"new key: a blank", {"keygen", "-o", dir.file("k"), "--passphrase", "file:" + dir.file("blank")}, 2, {"without blanks", "with a blank"}},
        {"new key: NOTSET", {"keygen", "-o", dir.file("k"), "--passphrase", "file:" + dir.file("notset")}, 2, {"not NOTSET"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun r = runTool(c.args);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        for (const std::string& text : c.inStderr) {
            EXPECT_NE(r.err.find(text), std::string::npos) << text << " in " << r.err;
        }
        EXPECT_EQ(r.err.find("two words"), std::string::npos);
        EXPECT_FALSE(lookAt(dir.file("k")).exists);
    }
}

TEST_F(QuvSignTool, InspectJsonIsTheDescriptionPrefixAndHeaderRead) {
    const Bytes image = makeImage(333);
    ASSERT_FALSE(image.empty());
    const ToolRun inspect = runTool({"inspect", "--json", dir.file("image")});
    ASSERT_EQ(inspect.exit, 0) << inspect.err;
    ToolInput piped;
    piped.stdinText = inspect.out;
    const ToolRun p = runTool({"prefix", "-o", dir.file("again.bin")}, piped);
    ASSERT_EQ(p.exit, 0) << p.err;
    Bytes expected = prefix;
    std::fill(expected.begin() + 24, expected.begin() + 28, 0);  // the size field is computed later
    EXPECT_EQ(readBytes(dir.file("again.bin")), expected);

    // header --fields with the same description makes the same image.
    quv_test::writeFile(dir.file("description.json"), inspect.out);
    const ToolRun h = runTool({"header", "--fields", dir.file("description.json"), "--payload",
                               dir.file("payload"), "-o", dir.file("rebuilt"), "--key",
                               testKey(KeyKind::Rsa2048).privatePath});
    ASSERT_EQ(h.exit, 0) << h.err;
    EXPECT_EQ(readBytes(dir.file("rebuilt")), image);

    // One of the two prefix forms, never both or neither.
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--prefix", dir.file("prefix"), "--fields", dir.file("description.json")},
          std::vector<std::string>{}}) {
        std::vector<std::string> args{"tbs", "--payload", dir.file("payload"), "-o", dir.file("t")};
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_EQ(runTool(args).exit, 2);
    }
    // A description that does not fit the layout names the field.
    quv_test::writeFile(dir.file("bad.json"), std::string(R"({"fields": [{"id": 13, "hex": "00"}]})"));
    const ToolRun bad = runTool({"prefix", dir.file("bad.json"), "-o", dir.file("bad.bin")});
    EXPECT_EQ(bad.exit, 2);
    EXPECT_NE(bad.err.find("field 13 takes 64 bytes"), std::string::npos) << bad.err;
    EXPECT_FALSE(lookAt(dir.file("bad.bin")).exists);
}

// ---------------------------------------------------------------------------
// At a terminal: quv-sign on a pseudo-terminal, answering its questions.

struct TerminalRun {
    int exit = -1;
    std::string transcript;  // everything the terminal showed
};

// Runs quv-sign on a new pseudo-terminal (its standard input, output and
// error, and its controlling terminal); each time the transcript shows the
// next of `prompts`, the matching line of `answers` is typed. A generous
// limit only keeps a broken run from hanging the suite.
TerminalRun runOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& prompts,
                          const std::vector<std::string>& answers) {
    TerminalRun run;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return run;
    if (pid == 0) {
        std::vector<char*> argv{const_cast<char*>(QUV_SIGN_TOOL)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(QUV_SIGN_TOOL, argv.data());
        ::_exit(127);
    }
    std::size_t next = 0;
    std::size_t searchFrom = 0;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 120000) <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        char buffer[1024];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the child closed the terminal
        run.transcript.append(buffer, static_cast<std::size_t>(n));
        if (next < prompts.size()) {
            const std::size_t at = run.transcript.find(prompts[next], searchFrom);
            if (at != std::string::npos) {
                searchFrom = at + prompts[next].size();
                const std::string line = answers[next] + "\n";
                EXPECT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
                ++next;
            }
        }
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST_F(QuvSignTool, PassPhrasesAreAskedAtTheTerminalWithoutEcho) {
    const std::string phrase = "typed-at-the-terminal";
    const std::string key = dir.file("key.pem");
    const TerminalRun keygen = runOnTerminal({"keygen", "-o", key, "--pubout", dir.file("key.pub"), "--passphrase", "prompt"},
                                             {"Enter pass phrase for the new key", "Verifying - enter"}, {phrase, phrase});
    ASSERT_EQ(keygen.exit, 0) << keygen.transcript;
    EXPECT_EQ(keygen.transcript.find(phrase), std::string::npos) << keygen.transcript;
    EXPECT_EQ(readText(key).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);

    const Bytes data = pattern(100, 12);
    quv_test::writeFile(dir.file("data"), data);
    struct Case {
        const char* name;
        std::vector<std::string> passphrase;
    };
    const std::vector<Case> cases = {
        {"encrypted key, no source: asked", {}},
        {"prompt", {"--passphrase", "prompt"}},
        {"standard input on a terminal", {"--passphrase", "-"}},
        {"stdin on a terminal", {"--passphrase", "stdin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(dir.file("sig").c_str());
        std::vector<std::string> args{"sign", dir.file("data"), "-o", dir.file("sig"), "--key", key};
        args.insert(args.end(), c.passphrase.begin(), c.passphrase.end());
        const TerminalRun sign = runOnTerminal(args, {"Enter pass phrase for " + key}, {phrase});
        EXPECT_EQ(sign.exit, 0) << sign.transcript;
        EXPECT_EQ(sign.transcript.find(phrase), std::string::npos) << sign.transcript;
        EXPECT_TRUE(quv_test::opensslToolVerifies(dir.file("key.pub"), data, readBytes(dir.file("sig"))));
    }

    // Two entries that differ write nothing.
    const TerminalRun differ = runOnTerminal({"keygen", "-o", dir.file("other.pem"), "--passphrase", "prompt"},
                                             {"Enter pass phrase", "Verifying - enter"}, {phrase, phrase + "x"});
    EXPECT_EQ(differ.exit, 2) << differ.transcript;
    EXPECT_NE(differ.transcript.find("differ"), std::string::npos) << differ.transcript;
    EXPECT_FALSE(lookAt(dir.file("other.pem")).exists);

    // Without a terminal nothing is asked: the library's own refusal.
    const ToolRun piped = runTool({"sign", dir.file("data"), "-o", dir.file("sig2"), "--key", key});
    EXPECT_EQ(piped.exit, 3) << piped.err;
    EXPECT_EQ(piped.err.find("Enter pass phrase"), std::string::npos) << piped.err;
}

TEST_F(QuvSignTool, BinaryOutputIsNotWrittenToATerminal) {
    const auto& key = testKey(KeyKind::Rsa2048);
    const TerminalRun der = runOnTerminal({"pubkey", "--key", key.privatePath}, {}, {});
    EXPECT_EQ(der.exit, 2) << der.transcript;
    EXPECT_NE(der.transcript.find("--pem"), std::string::npos) << der.transcript;
    EXPECT_NE(der.transcript.find("-o FILE"), std::string::npos) << der.transcript;
    quv_test::writeFile(dir.file("data"), pattern(10, 1));
    const TerminalRun sig = runOnTerminal({"sign", dir.file("data"), "-o", "-", "--key", key.privatePath}, {}, {});
    EXPECT_EQ(sig.exit, 2) << sig.transcript;
    EXPECT_NE(sig.transcript.find("terminal"), std::string::npos) << sig.transcript;
    const TerminalRun pem = runOnTerminal({"pubkey", "--pem", "--key", key.privatePath}, {}, {});
    EXPECT_EQ(pem.exit, 0) << pem.transcript;
    EXPECT_NE(pem.transcript.find("-----BEGIN PUBLIC KEY-----"), std::string::npos) << pem.transcript;
}

using tlog_test::newEd25519Pem;

std::string hexKey(const quv::tlog::VerifierKey& key) {
    return quv::hex::encode(key.publicKey.data(), key.publicKey.size());
}

TEST_F(QuvSignTool, VerifyWithALogPolicyNeedsTheWitnessQuorumAndSaysWhenItWasLogged) {
    namespace tlog = quv::tlog;
    const Bytes image = makeImage(256);
    ASSERT_FALSE(image.empty());
    // The image's entry at index 1 of a tree of 3, as the service logs it.
    const Bytes signedBytes = signedPart(image);
    const auto& signature = quv::layout::field(quv::layout::kSignatureId);
    std::vector<std::string> lines;
    for (int i = 0; i < 3; ++i) {
        tlog::Entry e;
        e.time = "2026-01-01T00:00:00.000Z";
        e.spid = 1;
        e.keyId = 2;
        e.hexId = "0a1b2c3d4e5f60718293a4b5";
        const std::string other = "other data " + std::to_string(i);
        e.dataSha256 = i == 1 ? tlog::sha256(signedBytes.data(), signedBytes.size())
                              : tlog::sha256(other.data(), other.size());
        e.signatureSha256 = tlog::sha256(image.data() + signature.offset, signature.size);
        e.certificateSha256 = tlog::sha256("cert", 4);
        std::string line, error;
        ASSERT_TRUE(tlog::formatEntry(e, line, error)) << error;
        lines.push_back(line);
    }
    tlog::MemoryTree tree;
    for (const std::string& line : lines) tree.append(tlog::leafHash(line));
    tlog::Checkpoint checkpoint{"signing.example/log", 3, {}};
    ASSERT_TRUE(tlog::rootHash(tree, 3, checkpoint.root));
    std::string error, note;
    const auto log = tlog::NoteSigner::fromPem(newEd25519Pem(), checkpoint.origin, error);
    ASSERT_TRUE(log) << error;
    ASSERT_TRUE(tlog::signCheckpoint(checkpoint, *log, note, error)) << error;
    tlog::ProofFile proof;
    proof.extra = lines[1];
    proof.index = 1;
    ASSERT_TRUE(tlog::inclusionProof(tree, 1, 3, proof.path));

    std::vector<std::unique_ptr<tlog::Cosigner>> witnesses;
    std::string policy = "log " + hexKey(log->verifierKey()) + "\n";
    for (const char* name : {"w1.example", "w2.example", "w3.example"}) {
        witnesses.push_back(tlog::Cosigner::fromPem(newEd25519Pem(), name, error));
        ASSERT_TRUE(witnesses.back()) << error;
        policy += std::string("witness ") + name + " " + hexKey(witnesses.back()->verifierKey()) + "\n";
    }
    quv_test::writeFile(dir.file("two-of-three"), policy + "group two 2 w1.example w2.example w3.example\nquorum two\n");
    quv_test::writeFile(dir.file("none"), "quorum none\n");
    quv_test::writeFile(dir.file("other-log"), "log " + std::string(64, 'a') + "\nquorum none\n");
    quv_test::writeFile(dir.file("malformed"), "# ours\nwitnesses w1 " + std::string(64, 'a') + "\nquorum none\n");

    const std::string text = tlog::checkpointText(checkpoint);
    tlog::Checkpoint smaller = checkpoint;
    smaller.size = 2;
    const auto cosign = [&](std::size_t witness, std::uint64_t time, const std::string& over) {
        std::string line, why;
        EXPECT_TRUE(witnesses[witness]->cosign(over, time, line, why)) << why;
        return line;
    };
    const std::uint64_t t0 = 1767225600;  // 2026-01-01T00:00:00Z
    const auto writeProof = [&](const std::string& name, const std::string& cosignatures) {
        tlog::ProofFile p = proof;
        p.checkpoint = note + cosignatures;
        quv_test::writeFile(dir.file(name), tlog::formatProof(p));
        return dir.file(name);
    };
    const std::string quorum = writeProof("quorum.tlog-proof", cosign(0, t0 + 30, text) +
                                                                   cosign(1, t0 + 10, text) +
                                                                   cosign(2, t0 + 90, text));
    const std::string one = writeProof("one.tlog-proof", cosign(0, t0 + 30, text));
    const std::string bad = writeProof("bad.tlog-proof", cosign(0, t0 + 30, text) + cosign(1, t0 + 10, text) +
                                                             cosign(2, t0 + 5, tlog::checkpointText(smaller)));
    const std::string vkey = tlog::formatVerifierKey(log->verifierKey());

    struct Case {
        const char* name;
        std::string proof;
        std::string policy;  // empty: no --log-policy
        int exit;
        std::string line;    // the end of an OK line; else how stdout (stderr for exit 4) begins
    };
    const std::vector<Case> cases = {
        {"2 of 3 cosigned by t0+10 and t0+30", quorum, dir.file("two-of-three"), 0,
         "; logged as entry 1 of 3 in signing.example/log, logged before 2026-01-01T00:00:30Z as seen by 2 independent witnesses\n"},
        {"quorum none: no bound", one, dir.file("none"), 0,
         "; logged as entry 1 of 3 in signing.example/log\n"},
        {"one witness without a policy", one, "", 0,
         "; logged as entry 1 of 3 in signing.example/log\n"},
        {"one witness of a 2-of-3 policy", one, dir.file("two-of-three"), 1,
         "FAIL: log proof: the checkpoint's witnesses: 1 of the policy's 3 witnesses cosigned "
         "(w1.example); the quorum two needs 2 of w1.example, w2.example, w3.example\n"},
        {"a bad cosignature of a policy witness", bad, dir.file("two-of-three"), 1,
         "FAIL: log proof: the checkpoint's witnesses: witness w3.example: the cosignature of "
         "w3.example does not verify\n"},
        {"a policy of another log", quorum, dir.file("other-log"), 1,
         "FAIL: --log-policy: " + dir.file("other-log") + " trusts other logs than the key signing.example/log\n"},
        {"a malformed policy", quorum, dir.file("malformed"), 1,
         "FAIL: --log-policy: " + dir.file("malformed") + ": line 2: unknown keyword 'witnesses'\n"},
        {"no policy file", quorum, dir.file("absent"), 4, "quv-sign: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"verify", dir.file("image"), "--log-proof", c.proof, "--log-key", vkey};
        if (!c.policy.empty()) args.insert(args.end(), {"--log-policy", c.policy});
        const ToolRun r = runTool(args);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        const std::string& shown = c.exit == 4 ? r.err : r.out;
        if (c.exit == 0) {
            EXPECT_EQ(shown.rfind("OK: ", 0), 0u) << shown;
            ASSERT_GE(shown.size(), c.line.size()) << shown;
            EXPECT_EQ(shown.substr(shown.size() - c.line.size()), c.line) << shown;
        } else {
            EXPECT_EQ(shown.substr(0, c.line.size()), c.line) << shown;
        }
        EXPECT_TRUE(oneLine(shown)) << shown;
    }

    const ToolRun j = runTool({"verify", "--json", dir.file("image"), "--log-proof", quorum, "--log-key", vkey,
                               "--log-policy", dir.file("two-of-three")});
    ASSERT_EQ(j.exit, 0) << j.err;
    const nlohmann::json doc = nlohmann::json::parse(j.out);
    EXPECT_EQ(doc["proven"]["loggedBefore"], "2026-01-01T00:00:30Z");
    EXPECT_EQ(doc["proven"]["witnesses"],
              nlohmann::json::parse(R"([{"name": "w2.example", "time": "2026-01-01T00:00:10Z"},
                                        {"name": "w1.example", "time": "2026-01-01T00:00:30Z"},
                                        {"name": "w3.example", "time": "2026-01-01T00:01:30Z"}])"));

    // The monitor reads its policy before it asks the service anything.
    const ToolRun m = runTool({"log-monitor", "--state", dir.file("state"), "--log-key", vkey, "--log-policy",
                               dir.file("malformed"), "--client-config", dir.file("absent"), "--client-cert",
                               dir.file("absent")});
    EXPECT_EQ(m.exit, 2) << m.err;
    EXPECT_EQ(m.err, "quv-sign: --log-policy: " + dir.file("malformed") + ": line 2: unknown keyword 'witnesses'\n");
}

}  // namespace
