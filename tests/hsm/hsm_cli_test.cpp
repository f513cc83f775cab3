// quv-sign with the HSM as its key source, run as a subprocess against the
// SoftHSM2 fixture (the tool inherits the layer's settings from this process).

#include "softhsm_fixture.h"
#include "test_keys.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

using hsmlib2_test::SoftHsm;
using Bytes = std::vector<std::uint8_t>;

constexpr char kToken[] = "tool";
constexpr char kKey[] = "signing-key";

class TokensEnvironment : public ::testing::Environment {
public:
    void SetUp() override { SoftHsm::instance().createToken(kToken); }
};
const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new TokensEnvironment);

Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ToolRun {
    int exit = -1;
    std::string err;
};

// Runs quv-sign with `args`; standard output is discarded, standard error kept.
ToolRun runTool(const quv_test::TempDir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), QUV_SIGN_TOOL);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string errPath = dir.file("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    ToolRun run;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    const Bytes err = readBytes(errPath);
    run.err.assign(err.begin(), err.end());
    return run;
}

TEST(HsmTool, SignsAndBuildsHeadersWithTheTokenKey) {
    const quv_test::TempDir dir;
    const SoftHsm& hsm = SoftHsm::instance();
    Bytes data(3000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    quv_test::writeFile(dir.file("data.bin"), data);
    quv_test::writeFile(dir.file("prefix.bin"), Bytes(data.begin(), data.begin() + 128));
    const std::vector<std::string> fromToken = {"--hsm-token", kToken, "--hsm-key", kKey};
    const std::vector<std::string> fromFile = {"--key", hsm.privateKeyPath()};
    auto with = [](std::vector<std::string> args, const std::vector<std::string>& source) {
        args.insert(args.end(), source.begin(), source.end());
        return args;
    };

    // A raw signature that verifies and equals the one made from the PEM file.
    ToolRun r = runTool(dir, with({"sign", dir.file("data.bin"), "-o", dir.file("hsm.sig")},
                                  fromToken));
    ASSERT_EQ(r.exit, 0) << r.err;
    const Bytes signature = readBytes(dir.file("hsm.sig"));
    EXPECT_TRUE(quv_test::verifiesWith(hsm.publicKeyPem(), data, signature));
    r = runTool(dir, with({"sign", dir.file("data.bin"), "-o", dir.file("file.sig")}, fromFile));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(signature, readBytes(dir.file("file.sig")));

    // A header image that the tool's own check accepts for the token's key.
    r = runTool(dir, with({"header", "--prefix", dir.file("prefix.bin"), "--payload",
                           dir.file("data.bin"), "-o", dir.file("image.bin")},
                          fromToken));
    ASSERT_EQ(r.exit, 0) << r.err;
    r = runTool(dir, {"verify", dir.file("image.bin"), "--pubkey", hsm.publicKeyPath()});
    EXPECT_EQ(r.exit, 0) << r.err;

    // An unknown token: the library's code on standard error, and no PIN.
    r = runTool(dir, with({"sign", dir.file("data.bin"), "-o", dir.file("none.sig")},
                          {"--hsm-token", "no-such-token", "--hsm-key", kKey}));
    EXPECT_EQ(r.exit, 3);
    EXPECT_NE(r.err.find("SIGN_ERR_SIGNING"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(hsm.userPin()), std::string::npos);
}

}  // namespace
