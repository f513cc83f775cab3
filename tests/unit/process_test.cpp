// The tests' process runner (support/process.h): what a child reads, writes,
// sees in its environment and is limited to, and how it is stopped.
#include "process.h"
#include "test_keys.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace {

using quv_test::Process;
using quv_test::ProcessOptions;
using quv_test::Stream;

// Reads the bytes as they are, so the comparisons below cover every newline as well.
std::string text(const std::string& path) {
    const std::vector<std::uint8_t> bytes = quv_test::readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

TEST(Process, StreamsDescriptorsAndEnvironmentAreTheChildsOwn) {
    quv_test::TempDir dir;
    quv_test::writeFile(dir.file("in"), std::string("from stdin\n"));
    quv_test::writeFile(dir.file("three"), std::string("from fd 3\n"));
    struct Case {
        const char* name;
        Stream out;
        std::string expectedOut, expectedErr;
    };
    // What the shell command prints to standard output, in order: its standard input, descriptor
    // 3, then the variable from `env`.
    const std::string both = "from stdin\nfrom fd 3\nvalue\n";
    // In the second case both streams end in one file. The three output lines must stand before
    // "to stderr", which the command writes last, so neither stream may overwrite the other.
    const Case cases[] = {
        {"own files", Stream::file(dir.file("out")), both, "to stderr\n"},
        {"standard output after standard error", Stream::standardError(), "", both + "to stderr\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions options;
        options.in = Stream::file(dir.file("in"));
        options.out = c.out;
        options.err = Stream::file(dir.file("err"));
        options.readFds = {{3, dir.file("three")}};
        options.env = {{"QUV_PROCESS_TEST", "value"}};
        // Being longer than the new output, this text would leave a tail behind if the file were
        // opened without being truncated.
        quv_test::writeFile(dir.file("out"), std::string("old content, longer than what replaces it\n"));
        const int code = quv_test::runToEnd(
            {"sh", "-c", "cat; cat <&3; echo \"$QUV_PROCESS_TEST\"; echo to stderr >&2; exit 7"}, options);
        EXPECT_EQ(code, 7);
        EXPECT_EQ(text(dir.file("err")), c.expectedErr);
        // With output sent to standard error, nothing is redirected to "out", so its content says
        // nothing about the child.
        if (c.out.kind == Stream::Kind::File) {
            EXPECT_EQ(text(dir.file("out")), c.expectedOut);
        }
    }
}

TEST(Process, AWholeEnvironmentReplacesThisProcesssOwn) {
    quv_test::TempDir dir;
    ProcessOptions options;
    options.out = Stream::file(dir.file("out"));
    options.environment = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
    // Runs env directly, since a shell in between could export variables of its own; the exact
    // comparison then shows that nothing was inherited or added.
    ASSERT_EQ(quv_test::runToEnd({"/usr/bin/env"}, options), 0);
    EXPECT_EQ(text(dir.file("out")), "ONLY=this\nPATH=/usr/bin:/bin\n");
}

TEST(Process, AFileSizeLimitStopsTheWrite) {
    quv_test::TempDir dir;
    ProcessOptions options;
    options.fileSizeLimit = 1000;
    // head tries to write 5000 bytes against a limit of 1000. How the failure shows depends on the
    // shell and on head, so any code but 0 will do.
    const int code = quv_test::runToEnd(
        {"sh", "-c", "head -c 5000 /dev/zero > '" + dir.file("big") + "'"}, options);
    EXPECT_NE(code, 0);
    EXPECT_LE(std::filesystem::file_size(dir.file("big")), 1000u);
}

TEST(Process, TerminateEndsTheProgramAndGivesItsStatus) {
    Process sleeper({"sleep", "300"});
    EXPECT_TRUE(sleeper.running());
    const std::optional<int> status = sleeper.terminate(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    // The status is the raw one from wait, hence the macros: SIGTERM must have ended the program,
    // long before its 300 seconds were over.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    EXPECT_FALSE(sleeper.running());
    // A program killed by a signal has no exit code of its own, and -1 stands for that.
    EXPECT_EQ(sleeper.exitCode(), -1);
}

TEST(Process, AProgramThatCannotStartIsReported) {
    EXPECT_THROW(Process({"/nonexistent/program"}), std::runtime_error);
    EXPECT_THROW(Process({"no-such-program-on-path-quv"}), std::runtime_error);
    // Here the failed start comes back as -1 instead of an exception, the same value exitCode
    // gives after a signal, so -1 alone does not tell the two apart.
    EXPECT_EQ(quv_test::runToEnd({"/nonexistent/program"}), -1);
}

}  // namespace
