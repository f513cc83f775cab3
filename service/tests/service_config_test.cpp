// The service's configuration file and its permissions text.
#include "service_config.h"
#include "signing_service.h"
#include "test_keys.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>

#include <filesystem>
#include <functional>
#include <string>

namespace {

using nlohmann::json;
using quv_test::KeyKind;

// The two helpers give the paths of two different RSA private keys, so entries that share a SPID
// can hold different key material. The tests that need a usable RSA key file in a configuration
// take one of these.
std::string keyA() { return quv_test::testKey(KeyKind::Rsa2048).privatePath; }
std::string keyB() { return quv_test::testKey(KeyKind::Rsa2048E3).privatePath; }

// A SHA-256 fingerprint as operators paste it: colons, upper case.
const std::string kFingerprint =
    "AB:cd:" + std::string("0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789ab");

// Builds the valid document that the other tests edit. Its four keys take indexes 0 to 3, so a
// pushed entry is reported as keys[4]. SPID 1 lists KeyID 5 before 2 and marks neither, while SPID
// 3 marks 9 although 1 is lower; the published-key test depends on both arrangements. One client
// is matched by name with one key, the other by fingerprint with an empty key list.
json baseConfig() {
    return {{"tls", {{"certificate", "s.pem"}, {"key", "s.key"}, {"clientCa", "ca.pem"}}},
            {"keys", json::array({{{"spid", 1}, {"keyId", 5}, {"pemFile", keyA()}},
                                  {{"spid", 1}, {"keyId", 2}, {"pemFile", keyB()}},
                                  {{"spid", 3}, {"keyId", 9}, {"pemFile", keyA()},
                                   {"publish", true}},
                                  {{"spid", 3}, {"keyId", 1}, {"pemFile", keyB()}}})},
            {"clients", json::array({{{"cn", "a"}, {"keys", json::array({{{"spid", 1}, {"keyId", 5}}})}},
                                     {{"sha256", kFingerprint}, {"keys", json::array()}}})}};
}

// An Ed25519 private key (PEM PKCS#8) made once: a transparency log's key.
std::string logKey() {
    // Both statics live until the program ends, so the returned path stays usable across tests.
    // The directory must be declared before the path, whose initializer asks it for a file name.
    static quv_test::TempDir dir;
    static const std::string path = [] {
        const std::string file = dir.file("log-key.pem");
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        FILE* out = std::fopen(file.c_str(), "w");
        // Nothing is written unless both the key and the file exist. The null cipher and
        // passphrase arguments leave the key unencrypted, so it can be loaded without a prompt.
        if (key != nullptr && out != nullptr) {
            PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
        }
        // fclose must not be given a null pointer, hence the test; EVP_PKEY_free accepts null and
        // needs none.
        if (out != nullptr) std::fclose(out);
        EVP_PKEY_free(key);
        return file;
    }();
    return path;
}

// Takes the document by value and returns the changed copy, which lets a case write d =
// withLog(d). The key file and the log directory are absolute, so they don't depend on the folder
// that load() happens to use.
json withLog(json doc) {
    doc["transparencyLog"] = {{"origin", "signing.example.com/log"},
                              {"keyName", "signing.example.com/log"},
                              {"keyFile", logKey()},
                              {"directory", "/var/lib/quv/log"}};
    return doc;
}

// Writes the document to service.json in a folder of its own and loads it through the same
// function the service's file goes through. Relative names in the document are therefore resolved
// against that folder. The result and the error text come back through the two references.
bool load(const json& doc, quv_service::ServiceConfig& out, std::string& error) {
    quv_test::TempDir dir;
    const std::string path = dir.file("service.json");
    quv_test::writeFile(path, doc.dump());
    return quv_service::loadServiceConfig(path, out, error);
}

TEST(ServiceConfig, LoadsKeysRulesAndDefaults) {
    quv_service::ServiceConfig config;
    std::string error;
    ASSERT_TRUE(load(baseConfig(), config, error)) << error;
    EXPECT_EQ(config.keys.size(), 4u);
    // The document sets no maxDataSize, so this is the default: 64 shifted left by 20 bits, or
    // 67,108,864 bytes.
    EXPECT_EQ(config.maxDataSize, 64u << 20);
    EXPECT_TRUE(config.auditLog.empty());
    // An assertion rather than an expectation, because the next check indexes clients[1].
    ASSERT_EQ(config.clients.size(), 2u);
    // The pasted fingerprint is stored normalised: "AB:cd:" becomes "abcd" and the upper-case
    // digits after it are lowered, which leaves 64 hex digits without colons.
    EXPECT_EQ(config.clients[1].fingerprint,
              "abcd0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab");
    // Keys are looked up by the pair of SPID and KeyID. Entry {1, 5} names keyA's file, so its
    // public half must equal that of the same test key.
    EXPECT_EQ(config.keys.at({1, 5}).publicDer, quv_test::testKey(KeyKind::Rsa2048).publicDer);
    // Relative file names are taken from the configuration's folder.
    EXPECT_NE(config.certificateFile.find("/s.pem"), std::string::npos);
    // The find above would also pass for a path that merely contains the name, so this check makes
    // sure the value was changed from what the document says.
    EXPECT_NE(config.certificateFile, "s.pem");
}

TEST(ServiceConfig, PublishedKeyIsTheMarkedOneElseTheLowestKeyId) {
    quv_service::ServiceConfig config;
    std::string error;
    ASSERT_TRUE(load(baseConfig(), config, error)) << error;
    // Neither key of SPID 1 is marked, so the lower KeyID wins: 2, although 5 stands first in the
    // file. The null check comes first because the result is dereferenced on the next line.
    ASSERT_NE(config.publishedKey(1), nullptr);
    EXPECT_EQ(config.publishedKey(1)->name.second, 2);
    ASSERT_NE(config.publishedKey(3), nullptr);
    // SPID 3 has KeyIDs 9 and 1; the "publish" mark on 9 overrides the lowest-number rule.
    EXPECT_EQ(config.publishedKey(3)->name.second, 9);
    // No entry has SPID 2, and the answer to that is a null pointer, which callers must test for.
    EXPECT_EQ(config.publishedKey(2), nullptr);
}

// Every refusal names the JSON path of the fault.
TEST(ServiceConfig, TransparencyLogIsReadAndOnlyARestartChangesIt) {
    quv_service::ServiceConfig plain;
    quv_service::ServiceConfig logged;
    std::string error;
    ASSERT_TRUE(load(baseConfig(), plain, error)) << error;
    ASSERT_TRUE(load(withLog(baseConfig()), logged, error)) << error;
    // A document without the "transparencyLog" entry is valid and leaves the member unset, so it
    // has to be tested before it is dereferenced.
    EXPECT_FALSE(plain.transparencyLog);
    ASSERT_TRUE(logged.transparencyLog);
    EXPECT_EQ(logged.transparencyLog->signer->verifierKey().name, "signing.example.com/log");
    EXPECT_EQ(logged.transparencyLog->directory, "/var/lib/quv/log");
    // Comparing a configuration with itself must give an empty text. That is the baseline for the
    // checks below, where the text has to name the entry that differs.
    EXPECT_EQ(quv_service::restartOnlyChanges(logged, logged), "");
    // Both directions are checked, since switching the log on and switching it off must each be
    // reported.
    EXPECT_NE(quv_service::restartOnlyChanges(plain, logged).find("transparencyLog"), std::string::npos);
    EXPECT_NE(quv_service::restartOnlyChanges(logged, plain).find("transparencyLog"), std::string::npos);
    // Here only the origin differs, while key name, key file and directory stay the same. One
    // changed field inside the entry is enough to need a restart.
    json moved = withLog(baseConfig());
    moved["transparencyLog"]["origin"] = "signing.example.com/other";
    quv_service::ServiceConfig other;
    ASSERT_TRUE(load(moved, other, error)) << error;
    EXPECT_NE(quv_service::restartOnlyChanges(logged, other).find("transparencyLog"), std::string::npos);

    // The publish folder is optional, taken from the configuration's folder,
    // and changes with a restart only.
    EXPECT_EQ(logged.transparencyLog->publishDirectory, "");
    // Starts again from the plain log document, so that the publish folder is the only difference
    // from the one loaded as "logged".
    json published = withLog(baseConfig());
    published["transparencyLog"]["publishDirectory"] = "tiles";
    quv_service::ServiceConfig publishing;
    ASSERT_TRUE(load(published, publishing, error)) << error;
    const std::filesystem::path tiles(publishing.transparencyLog->publishDirectory);
    EXPECT_EQ(tiles.filename(), "tiles");
    EXPECT_TRUE(tiles.is_absolute());
    EXPECT_NE(quv_service::restartOnlyChanges(logged, publishing).find("transparencyLog"),
              std::string::npos);
    // Beside the log's directory, whose name it begins with, is not in it.
    published["transparencyLog"]["publishDirectory"] = "/var/lib/quv/log-tiles";
    // A plain text comparison would find "/var/lib/quv/log" at the start of
    // "/var/lib/quv/log-tiles" and refuse it. The check has to compare whole path components, as
    // this case and the refused "/var/lib/quv/./log/tiles" in the next test show together.
    EXPECT_TRUE(load(published, publishing, error)) << error;
}

// Each case spoils one thing in a valid document, and the load must fail with an error that begins
// with the place of the fault. A new rule in the loader gets its test by adding a row here.
TEST(ServiceConfig, RefusesBadFilesNamingThePlace) {
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        // The beginning of the expected error text. Rows give only the path where the wording is
        // free, and more of the message where it tells two faults at the same path apart.
        const char* place;
    };
    // The number rows sit just outside the limits: KeyID 2147483648 is one more than a signed
    // 32-bit integer holds, threads 0 and 257 enclose the range 1..256, and keepAliveSeconds is
    // tried with 301. Rows about the log call withLog first, because the base document has no such
    // entry to damage.
    const Case cases[] = {
        {"no tls", [](json& d) { d.erase("tls"); }, "tls:"},
        {"no client CA", [](json& d) { d["tls"].erase("clientCa"); }, "tls.clientCa: missing"},
        {"unknown TLS entry", [](json& d) { d["tls"]["ciphers"] = "ALL"; }, "tls.ciphers: unknown"},
        {"misspelt entry", [](json& d) { d["auditlog"] = "a.log"; }, "auditlog: unknown entry"},
        {"key file missing", [](json& d) { d["keys"][0]["pemFile"] = "/nonexistent/k.pem"; },
         "keys[0].pemFile:"},
        {"not an RSA key",
         [](json& d) { d["keys"][0]["pemFile"] = quv_test::testKey(KeyKind::Ec).privatePath; },
         "keys[0].pemFile:"},
        {"encrypted key",
         [](json& d) {
             // The entry gives no passphrase, so an encrypted key has to be refused while loading
             // and not at the first signature.
             d["keys"][0]["pemFile"] = quv_test::testKey(KeyKind::Rsa2048Encrypted).privatePath;
         },
         "keys[0].pemFile:"},
        {"duplicate key", [](json& d) { d["keys"].push_back(d["keys"][0]); }, "keys[4]: key listed twice"},
        {"unknown key entry", [](json& d) { d["keys"][1]["label"] = "x"; }, "keys[1].label: unknown"},
        {"SPID not an integer", [](json& d) { d["keys"][0]["spid"] = "1"; }, "keys[0].spid:"},
        {"SPID beyond 32 bits", [](json& d) { d["keys"][0]["spid"] = 4294967296LL; }, "keys[0].spid:"},
        {"KeyID beyond 32 bits", [](json& d) { d["keys"][2]["keyId"] = 2147483648LL; },
         "keys[2].keyId:"},
        {"rule names an unknown key",
         [](json& d) { d["clients"][0]["keys"].push_back({{"spid", 1}, {"keyId", 77}}); },
         "clients[0].keys: names an unknown key"},
        {"rule key list entry unknown",
         [](json& d) { d["clients"][0]["keys"][0]["spi"] = 1; }, "clients[0].keys[0].spi: unknown"},
        {"rule without cn or sha256", [](json& d) { d["clients"][0].erase("cn"); },
         "clients[0]: needs"},
        {"fingerprint not hex",
         [](json& d) { d["clients"][1]["sha256"] = std::string(64, 'g'); }, "clients[1].sha256:"},
        {"fingerprint too short", [](json& d) { d["clients"][1]["sha256"] = "AB:cd"; },
         "clients[1].sha256:"},
        {"unknown client entry", [](json& d) { d["clients"][0]["role"] = "admin"; },
         "clients[0].role: unknown"},
        {"negative maxDataSize", [](json& d) { d["maxDataSize"] = -1; }, "maxDataSize:"},
        {"zero threads", [](json& d) { d["threads"] = 0; }, "threads: must be a whole number in 1..256"},
        {"too many threads", [](json& d) { d["threads"] = 257; }, "threads:"},
        {"keep-alive beyond range", [](json& d) { d["keepAliveSeconds"] = 301; }, "keepAliveSeconds:"},
        {"keep-alive not a number", [](json& d) { d["keepAliveSeconds"] = "5"; }, "keepAliveSeconds:"},
        {"publish not boolean", [](json& d) { d["keys"][0]["publish"] = 1; }, "keys[0].publish:"},
        {"audit group without a file", [](json& d) { d["auditGroup"] = "root"; }, "auditGroup:"},
        {"unknown audit group",
         [](json& d) {
             // The audit file has to be set here. Without it the row above would apply, whose
             // error starts with the same "auditGroup:", and the group name would not be what is
             // tested.
             d["auditLog"] = "a.log";
             d["auditGroup"] = "no-such-group-quv";
         },
         "auditGroup: no such group"},
        {"CRL unreadable", [](json& d) { d["tls"]["crl"] = "/nonexistent/crl.pem"; }, "tls."},
        {"log not an object", [](json& d) { d["transparencyLog"] = "log"; },
         "transparencyLog: must be an object"},
        {"log without directory", [](json& d) { d = withLog(d); d["transparencyLog"].erase("directory"); },
         "transparencyLog.directory:"},
        {"unknown log entry", [](json& d) { d = withLog(d); d["transparencyLog"]["witness"] = "w"; },
         "transparencyLog.witness: unknown"},
        {"log origin with a space",
         [](json& d) { d = withLog(d); d["transparencyLog"]["origin"] = "my log"; },
         "transparencyLog.origin:"},
        {"log key name with a plus",
         [](json& d) { d = withLog(d); d["transparencyLog"]["keyName"] = "a+b"; },
         "transparencyLog.keyName:"},
        {"log key not Ed25519", [](json& d) { d = withLog(d); d["transparencyLog"]["keyFile"] = keyA(); },
         "transparencyLog.keyFile:"},
        {"publish folder not a string",
         [](json& d) { d = withLog(d); d["transparencyLog"]["publishDirectory"] = 1; },
         "transparencyLog.publishDirectory:"},
        {"publish folder the log's own",
         [](json& d) { d = withLog(d); d["transparencyLog"]["publishDirectory"] = "/var/lib/quv/log/"; },
         "transparencyLog.publishDirectory: must not be the log's directory"},
        {"publish folder inside the log's",
         [](json& d) {
             d = withLog(d);
             // The "." component makes this path differ from the log's directory as text although
             // it lies inside it, so the refusal works only if paths are normalised before they
             // are compared.
             d["transparencyLog"]["publishDirectory"] = "/var/lib/quv/./log/tiles";
         },
         "transparencyLog.publishDirectory: must not be the log's directory"},
        {"log key missing",
         [](json& d) { d = withLog(d); d["transparencyLog"]["keyFile"] = "/nonexistent/log.pem"; },
         "transparencyLog.keyFile:"},
    };
    for (const Case& c : cases) {
        // Every case gets a fresh document, so an edit can't carry over into the next one and hide
        // its error.
        json doc = baseConfig();
        c.edit(doc);
        quv_service::ServiceConfig config;
        std::string error;
        EXPECT_FALSE(load(doc, config, error)) << c.name;
        // rfind with start position 0 can match only at the very beginning, so this is a prefix
        // test. An error that mentions the place further on yields npos and fails.
        EXPECT_EQ(error.rfind(c.place, 0), 0u) << c.name << ": " << error;
    }
}

// Entries naming a token key that are refused before any token is asked.
TEST(ServiceConfig, RefusesMalformedTokenKeys) {
    struct Case {
        const char* name;
        // The complete entry that is appended to "keys", since here the entry as a whole is
        // malformed rather than one field of a good one.
        json key;
        const char* message;
    };
    // A well-formed token block, used where the fault is the presence of "pemFile" beside it.
    const json hsm = {{"token", "tok"}, {"key", "k"}};
    // The label with a NUL is built with an explicit length of 3, because the constructor without
    // one would stop at the NUL and give the valid label "k". The over-long token label has 33
    // bytes, one more than the limit of 32.
    const Case cases[] = {
        {"both sources", {{"spid", 4}, {"keyId", 1}, {"pemFile", keyA()}, {"hsm", hsm}},
         "keys[4]: needs exactly one of \"pemFile\" and \"hsm\""},
        {"no source", {{"spid", 4}, {"keyId", 1}}, "keys[4]: needs exactly one of"},
        {"not an object", {{"spid", 4}, {"keyId", 1}, {"hsm", "tok/k"}}, "keys[4].hsm: must be"},
        {"no key label", {{"spid", 4}, {"keyId", 1}, {"hsm", {{"token", "tok"}}}},
         "keys[4].hsm.key: missing"},
        {"empty token label", {{"spid", 4}, {"keyId", 1}, {"hsm", {{"token", ""}, {"key", "k"}}}},
         "keys[4].hsm.token: must be a non-empty text"},
        {"NUL in a label",
         {{"spid", 4}, {"keyId", 1}, {"hsm", {{"token", "tok"}, {"key", std::string("k\0x", 3)}}}},
         "keys[4].hsm.key: must be a non-empty text"},
        {"token label too long",
         {{"spid", 4}, {"keyId", 1}, {"hsm", {{"token", std::string(33, 't')}, {"key", "k"}}}},
         "keys[4].hsm.token: longer than 32 bytes"},
        {"a PIN", {{"spid", 4}, {"keyId", 1}, {"hsm", {{"token", "tok"}, {"key", "k"}, {"pin", "1234"}}}},
         "keys[4].hsm.pin: not taken here"},
        {"unknown entry",
         {{"spid", 4}, {"keyId", 1}, {"hsm", {{"token", "tok"}, {"key", "k"}, {"slot", 0}}}},
         "keys[4].hsm.slot: unknown entry"},
    };
    for (const Case& c : cases) {
        json doc = baseConfig();
        // The base document has four keys, so the added entry gets index 4, which the expected
        // messages rely on.
        doc["keys"].push_back(c.key);
        quv_service::ServiceConfig config;
        std::string error;
        EXPECT_FALSE(load(doc, config, error)) << c.name;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
        // The row with a PIN uses "1234". The error may name the field but must not repeat its
        // value, as error texts tend to end up in logs.
        EXPECT_EQ(error.find("1234"), std::string::npos) << c.name;
    }
}

// Serialises each document, converts it with apostropheJson, and then undoes the conversion by
// swapping every apostrophe for a double quote. The result must parse back to the same document,
// so an apostrophe inside a value can't be left as it is: after the swap it would end the string
// early.
TEST(PermissionsText, ApostrophesTurnBackIntoJson) {
    const json cases[] = {
        json{{"client", "plain"}, {"keys", json::array({{{"spid", 1}, {"keyId", 2}}})}},
        json{{"client", "O'Brien's \"box\""}, {"n", 0}},
        json{{"client", "back\\slash 'x'"}},
        json::object(),
    };
    for (const json& doc : cases) {
        std::string text = quv_service::apostropheJson(doc.dump());
        // The converted text may hold no double quote at all, not even an escaped one from inside
        // a value such as "box".
        EXPECT_EQ(text.find('"'), std::string::npos) << text;
        // The loop variable is a reference, so the characters are replaced in the text itself.
        for (char& c : text) {
            if (c == '\'') c = '"';
        }
        // With exceptions switched off, text that can't be parsed gives a discarded value, which
        // is unequal to the document. A broken conversion thus fails the check and prints the
        // text.
        EXPECT_EQ(json::parse(text, nullptr, false), doc) << text;
    }
}

}  // namespace
