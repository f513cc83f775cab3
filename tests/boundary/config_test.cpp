// The signing configuration through its interface slots, as a host drives it.
#include "header_fixture.h"
#include "quv_mobile_signing.h"
#include "quv_signing_ptr.h"
#include "test_keys.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

using quv::ConfigPtr;

// The text the string getters show in a new configuration. It is also accepted as a pass phrase.
const std::string kNotSet = "NOTSET";
// The last digits mix upper and lower case, so comparing with this value also shows that the
// setter keeps the case as given.
const std::string kHex24 = "00112233445566778899aAbB";
const std::string kHex44 = "00112233445566778899aabbccddeeff0011223344FF";

ConfigPtr newConfig() {
    ConfigPtr config(createQUVSigningConfig());
    EXPECT_NE(config, nullptr);
    return config;
}

// Files the setters can open (and one they cannot).
class ConfigTest : public testing::Test {
protected:
    // Writes each file named below except missing, whose path is left without a file for the cases
    // where opening has to fail.
    void SetUp() override {
        quv_test::writeFile(keyFile, std::string("key"));
        quv_test::writeFile(clientFile1, std::string("client config"));
        quv_test::writeFile(clientFile2, std::string("client cert"));
        quv_test::writeFile(blankPath, std::string("a path with blanks"));
    }

    // Must stay the first member: members are initialised in the order of declaration, and the
    // paths below call dir.file().
    quv_test::TempDir dir;
    std::string keyFile = dir.file("key.pem");
    std::string clientFile1 = dir.file("client.conf");
    std::string clientFile2 = dir.file("client.pem");
    std::string blankPath = dir.file("with blank.pem");
    std::string missing = dir.file("missing.pem");
};

// A snapshot of everything the getters show.
struct Snapshot {
    // Snapshots are filled by position, in snapshot() and in the tests, so the order of these
    // members matters: the mode, eight strings, then the two numbers.
    SigningMode mode;
    std::string keyFile, passphrase, hsm1, hsm2, hexId, cf1, cf2, cp;
    std::int32_t spid, keyId;
    // Compares every member. A member added to the struct has to be added here too, or the tests
    // that expect no change would miss it.
    bool operator==(const Snapshot& o) const {
        return mode == o.mode && keyFile == o.keyFile && passphrase == o.passphrase &&
               hsm1 == o.hsm1 && hsm2 == o.hsm2 && hexId == o.hexId && cf1 == o.cf1 &&
               cf2 == o.cf2 && cp == o.cp && spid == o.spid && keyId == o.keyId;
    }
};

// The getters fill records with pointers to the configuration's values. Copying what they point to
// freezes the state, so two snapshots taken at different times can be compared. Each pointer is
// followed without a test, so the getters must set them all, in whatever mode the configuration
// is.
Snapshot snapshot(ISigningConfig& c) {
    LocalKeyParams l{};
    HsmParams h{};
    ServiceParams s{};
    c.getLocalKeyParams(&l);
    c.getHsmParams(&h);
    c.getServiceParams(&s);
    return {c.getMode(), *l.keyFile,     *l.passphrase,  *h.hsmParam1, *h.hsmParam2, *s.hexId,
            *s.clientFile1, *s.clientFile2, *s.clientParam, *s.spid,      *s.keyId};
}

TEST_F(ConfigTest, NewConfigurationHoldsTheDefaults) {
    ConfigPtr config = newConfig();
    const Snapshot s = snapshot(*config);
    // Writing the mode as 0 fixes the number of the initial mode, not just its constant.
    EXPECT_EQ(s, (Snapshot{0, kNotSet, kNotSet, kNotSet, kNotSet, kNotSet, kNotSet, kNotSet, kNotSet, 0, 0}));
    // Getters given a null record do nothing.
    config->getLocalKeyParams(nullptr);
    config->getHsmParams(nullptr);
    config->getServiceParams(nullptr);
}

// Cases with two faults fix the order of the tests. A null pass phrase wins over an empty path,
// and a file that cannot be opened wins over a blank in the pass phrase.
TEST_F(ConfigTest, LocalKeyParamsAreTestedInOrder) {
    struct Case {
        const char* name;
        // An empty optional stands for a null pointer, and an empty string for a pointer to an
        // empty string. The two must stay apart because they give different codes.
        std::optional<std::string> keyFile, passphrase;
        ResultCode expected;
    };
    const Case cases[] = {
        {"null key file", std::nullopt, kNotSet, SIGN_ERR_NULL_PARAM},
        {"null pass phrase, empty path", std::string(), std::nullopt, SIGN_ERR_NULL_PARAM},
        {"empty path", std::string(), kNotSet, SIGN_ERR_EMPTY_PARAM},
        {"empty pass phrase", keyFile, std::string(), SIGN_ERR_EMPTY_PARAM},
        {"missing file, blank in pass phrase", missing, std::string("a b"), SIGN_ERR_KEY_FILE},
        {"directory", dir.path(), kNotSet, SIGN_ERR_KEY_FILE},
        {"blank in pass phrase", keyFile, std::string("pass word"), SIGN_ERR_BLANK_IN_PARAM},
        {"NOTSET", keyFile, kNotSet, SIGN_OK},
        {"tab in pass phrase", keyFile, std::string("pass\tword"), SIGN_OK},
        {"path with blanks", blankPath, std::string("secret"), SIGN_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigPtr config = newConfig();
        // The parameter record holds only pointers, so these copies must outlive the call. For a
        // null case the copy is made but not pointed to.
        std::string keyFileValue = c.keyFile.value_or(""), passValue = c.passphrase.value_or("");
        const LocalKeyParams params{c.keyFile ? &keyFileValue : nullptr,
                                    c.passphrase ? &passValue : nullptr};
        EXPECT_EQ(config->setLocalKeyParams(&params), c.expected);
        const Snapshot s = snapshot(*config);
        if (c.expected == SIGN_OK) {
            EXPECT_EQ(s.mode, SIGNING_MODE_LOCAL_KEY);
            EXPECT_EQ(s.keyFile, *c.keyFile);
            EXPECT_EQ(s.passphrase, *c.passphrase);
        } else {
            // A refused call has to leave the whole configuration, mode included, equal to a new
            // one.
            EXPECT_EQ(s, snapshot(*newConfig()));
        }
    }
    EXPECT_EQ(newConfig()->setLocalKeyParams(nullptr), SIGN_ERR_NULL_PARAM);
}

// When both parameters hold a blank, the code names the second, which shows the order. Only a
// space counts as a blank: the token with a tab in it is accepted.
TEST_F(ConfigTest, HsmParamsTestTheSecondParameterFirst) {
    struct Case {
        std::optional<std::string> p1, p2;
        ResultCode expected;
    };
    const Case cases[] = {
        {std::nullopt, std::string("key"), SIGN_ERR_NULL_PARAM},
        {std::string("token"), std::nullopt, SIGN_ERR_NULL_PARAM},
        {std::string(), std::string("key"), SIGN_ERR_EMPTY_PARAM},
        {std::string("token"), std::string(), SIGN_ERR_EMPTY_PARAM},
        {std::string("tok en"), std::string("k ey"), SIGN_ERR_BLANK_IN_HSM_PARAM2},
        {std::string("tok en"), std::string("key"), SIGN_ERR_BLANK_IN_HSM_PARAM1},
        {std::string("token\t1"), std::string("key-1"), SIGN_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.p1.value_or("<null>") + "/" + c.p2.value_or("<null>"));
        ConfigPtr config = newConfig();
        std::string v1 = c.p1.value_or(""), v2 = c.p2.value_or("");
        const HsmParams params{c.p1 ? &v1 : nullptr, c.p2 ? &v2 : nullptr};
        EXPECT_EQ(config->setHsmParams(&params), c.expected);
        const Snapshot s = snapshot(*config);
        // A failure must not leave a half-done change, so the mode and both values are checked in
        // each case. For example, a blank in the second parameter must not leave the first one
        // stored.
        EXPECT_EQ(s.mode, c.expected == SIGN_OK ? SIGNING_MODE_HSM : SIGNING_MODE_UNSET);
        EXPECT_EQ(s.hsm1, c.expected == SIGN_OK ? v1 : kNotSet);
        EXPECT_EQ(s.hsm2, c.expected == SIGN_OK ? v2 : kNotSet);
    }
    EXPECT_EQ(newConfig()->setHsmParams(nullptr), SIGN_ERR_NULL_PARAM);
}

// The setter removes colons and a leading 0x from the caller's own string, then wants 24 or 44 hex
// digits; 32 are refused. The cleaned text stays with the caller even when a later test fails, as
// the missing client files show. Emptiness is tested before the cleaning: "::" gives
// SIGN_ERR_HEX_ID although nothing is left of it, while an id that is empty from the start gives
// SIGN_ERR_EMPTY_PARAM.
TEST_F(ConfigTest, ServiceParamsNormaliseTheCallersHexIdInPlace) {
    struct Case {
        const char* name;
        std::string hexId;
        std::string cf1, cf2, clientParam;
        ResultCode expected;
        std::string hexIdAfter;  // the caller's String after the call
    };
    // Twelve pairs and eleven colons make 35 characters, which become the 24 digits of kHex24 once
    // the colons are gone.
    const std::string colonPairs = "00:11:22:33:44:55:66:77:88:99:aA:bB";
    const Case cases[] = {
        {"24 digits", kHex24, clientFile1, clientFile2, "param", SIGN_OK, kHex24},
        {"12 pairs with colons", colonPairs, clientFile1, clientFile2, "param", SIGN_OK, kHex24},
        {"0x and 44 digits", "0x" + kHex44, clientFile1, clientFile2, "param", SIGN_OK, kHex44},
        {"0X is not a prefix", "0X" + kHex44, clientFile1, clientFile2, "param", SIGN_ERR_HEX_ID, "0X" + kHex44},
        {"32 digits", kHex24 + "00112233", clientFile1, clientFile2, "p", SIGN_ERR_HEX_ID, kHex24 + "00112233"},
        {"a blank", "0011223344 5566778899aabb", clientFile1, clientFile2, "p", SIGN_ERR_HEX_ID, "0011223344 5566778899aabb"},
        {"a g", "0011223344g5566778899aab", clientFile1, clientFile2, "p", SIGN_ERR_HEX_ID, "0011223344g5566778899aab"},
        {"colons only", "::", clientFile1, clientFile2, "p", SIGN_ERR_HEX_ID, ""},
        {"client file 1 missing", colonPairs, missing, clientFile2, "p", SIGN_ERR_CLIENT_FILE1, kHex24},
        {"client file 2 missing", colonPairs, clientFile1, missing, "p", SIGN_ERR_CLIENT_FILE2, kHex24},
        {"blank in client param", kHex24, clientFile1, clientFile2, "pa ss", SIGN_ERR_BLANK_IN_PARAM, kHex24},
        {"tab in client param, paths with blanks", kHex24, blankPath, blankPath, "pa\tss", SIGN_OK, kHex24},
        {"empty client param", kHex24, clientFile1, clientFile2, "", SIGN_ERR_EMPTY_PARAM, kHex24},
        {"empty hexId", "", clientFile1, clientFile2, "p", SIGN_ERR_EMPTY_PARAM, ""},
        {"empty client file", kHex24, "", clientFile2, "p", SIGN_ERR_EMPTY_PARAM, kHex24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigPtr config = newConfig();
        // Fresh copies for each case, because the call may rewrite hexId and the table must keep
        // the original.
        std::string hexId = c.hexId, cf1 = c.cf1, cf2 = c.cf2, cp = c.clientParam;
        std::int32_t spid = 0, keyId = -7;  // never tested
        const ServiceParams params{&hexId, &spid, &keyId, &cf1, &cf2, &cp};
        EXPECT_EQ(config->setServiceParams(&params), c.expected);
        EXPECT_EQ(hexId, c.hexIdAfter);
        const Snapshot s = snapshot(*config);
        if (c.expected == SIGN_OK) {
            // The local key and HSM values stay at their defaults, and the two numbers arrive
            // unchanged, 0 and a negative one included.
            EXPECT_EQ(s, (Snapshot{SIGNING_MODE_SERVICE, kNotSet, kNotSet, kNotSet, kNotSet,
                                   c.hexIdAfter, c.cf1, c.cf2, c.clientParam, 0, -7}));
        } else {
            EXPECT_EQ(s, snapshot(*newConfig()));
        }
    }
}

TEST_F(ConfigTest, ServiceParamsRefuseNullPointers) {
    ConfigPtr config = newConfig();
    std::string hexId = kHex24, cf1 = clientFile1, cf2 = clientFile2, cp = "p";
    std::int32_t spid = 1, keyId = 2;
    // A record that would be accepted as it is, so that in the loop only the one missing pointer
    // can be the cause of the refusal.
    const ServiceParams full{&hexId, &spid, &keyId, &cf1, &cf2, &cp};
    EXPECT_EQ(config->setServiceParams(nullptr), SIGN_ERR_NULL_PARAM);
    for (int hole = 0; hole < 6; ++hole) {
        SCOPED_TRACE(hole);
        // Starts from the full record each time, so the hole of an earlier round does not carry
        // over.
        ServiceParams p = full;
        switch (hole) {
            case 0: p.hexId = nullptr; break;
            case 1: p.spid = nullptr; break;
            case 2: p.keyId = nullptr; break;
            case 3: p.clientFile1 = nullptr; break;
            case 4: p.clientFile2 = nullptr; break;
            case 5: p.clientParam = nullptr; break;
        }
        EXPECT_EQ(config->setServiceParams(&p), SIGN_ERR_NULL_PARAM);
    }
    // One check covers all seven refused calls above, since they share one configuration and a
    // single success would have set a mode.
    EXPECT_EQ(config->getMode(), SIGNING_MODE_UNSET);
}

TEST_F(ConfigTest, SwitchingModesClearsNothingAndFailuresChangeNothing) {
    ConfigPtr config = newConfig();
    std::string key = keyFile, pass = "first";
    const LocalKeyParams local{&key, &pass};
    ASSERT_EQ(config->setLocalKeyParams(&local), SIGN_OK);

    // The getters' pointers stay valid and show later changes.
    LocalKeyParams seen{};
    config->getLocalKeyParams(&seen);
    ServiceParams service{};
    // Taken before any service values are set, so the pointers first lead to the defaults. The
    // checks for 42 and kHex24 below then show that the setter changed the values where they are.
    config->getServiceParams(&service);

    std::string hexId = kHex24, cf1 = clientFile1, cf2 = clientFile2, cp = "p";
    std::int32_t spid = 42, keyId = 7;
    const ServiceParams params{&hexId, &spid, &keyId, &cf1, &cf2, &cp};
    ASSERT_EQ(config->setServiceParams(&params), SIGN_OK);
    EXPECT_EQ(config->getMode(), SIGNING_MODE_SERVICE);
    // The mode is now the service one, yet the local key values remain readable behind the
    // pointers fetched earlier.
    EXPECT_EQ(*seen.keyFile, keyFile);
    EXPECT_EQ(*seen.passphrase, "first");
    EXPECT_EQ(*service.spid, 42);
    EXPECT_EQ(*service.hexId, kHex24);

    const Snapshot before = snapshot(*config);
    std::string badPass = "with blank";
    const LocalKeyParams failing{&key, &badPass};
    EXPECT_EQ(config->setLocalKeyParams(&failing), SIGN_ERR_BLANK_IN_PARAM);
    // Two faults at once: 25 digits in the id and a second client file that does not exist. The
    // code for the id shows that it is tested before the files are opened.
    std::string badHex = kHex24 + "0", cf2Missing = missing;
    const ServiceParams failingService{&badHex, &spid, &keyId, &cf1, &cf2Missing, &cp};
    EXPECT_EQ(config->setServiceParams(&failingService), SIGN_ERR_HEX_ID);
    EXPECT_EQ(snapshot(*config), before);

    std::string pass2 = "second";
    const LocalKeyParams again{&key, &pass2};
    ASSERT_EQ(config->setLocalKeyParams(&again), SIGN_OK);
    // The pointer was fetched before the first pass phrase was replaced, so it has to follow the
    // change. The service values in turn survive the switch back to the local key.
    EXPECT_EQ(*seen.passphrase, "second");
    EXPECT_EQ(*service.spid, 42);
}

TEST_F(ConfigTest, SetClientFile1WorksInAnyModeAndNeverSwitches) {
    ConfigPtr config = newConfig();
    std::string path = clientFile1, empty, absent = missing;
    // Null, empty and a file that cannot be opened each have their own code, and none of the three
    // may change the configuration.
    EXPECT_EQ(config->setClientFile1(nullptr), SIGN_ERR_NULL_PARAM);
    EXPECT_EQ(config->setClientFile1(&empty), SIGN_ERR_EMPTY_PARAM);
    EXPECT_EQ(config->setClientFile1(&absent), SIGN_ERR_CLIENT_FILE1);
    EXPECT_EQ(snapshot(*config), snapshot(*newConfig()));

    EXPECT_EQ(config->setClientFile1(&path), SIGN_OK);
    // Built from the defaults with one member changed, so the comparison also shows that the mode
    // is still unset and nothing else moved.
    Snapshot expected = snapshot(*newConfig());
    expected.cf1 = clientFile1;
    EXPECT_EQ(snapshot(*config), expected);

    std::string key = keyFile, pass = kNotSet, other = blankPath;
    const LocalKeyParams local{&key, &pass};
    ASSERT_EQ(config->setLocalKeyParams(&local), SIGN_OK);
    // Now a mode is active that does not use this value in its own parameters. The value is
    // replaced all the same and the mode stays.
    EXPECT_EQ(config->setClientFile1(&other), SIGN_OK);
    EXPECT_EQ(config->getMode(), SIGNING_MODE_LOCAL_KEY);
    EXPECT_EQ(snapshot(*config).cf1, blankPath);
}

}  // namespace
