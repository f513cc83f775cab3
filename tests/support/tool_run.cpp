/*
 * Runs a program with files in a temporary folder as its standard streams, then reads what it
 * wrote back into memory before the folder goes away.
 */
#include "tool_run.h"

#include "process.h"
#include "test_keys.h"

namespace quv_test {
namespace {

std::string readText(const std::string& path) {
    const std::vector<std::uint8_t> b = readFile(path);
    return std::string(b.begin(), b.end());
}

}  // namespace

ToolRun runProgram(const std::string& program, const std::vector<std::string>& args,
                   const ToolInput& input) {
    TempDir dir;
    ProcessOptions options;
    options.in = Stream::file(dir.file("stdin"));
    options.out = Stream::file(input.stdoutPath.empty() ? dir.file("stdout") : input.stdoutPath);
    options.err = Stream::file(dir.file("stderr"));
    options.env = input.env;
    // Input files must exist before the launch, since Process opens them without creating them.
    writeFile(options.in.path, input.stdinText);
    for (const auto& [fd, text] : input.fds) {
        // Text for descriptor 3 goes into the file fd3.
        options.readFds.emplace_back(fd, dir.file("fd" + std::to_string(fd)));
        writeFile(options.readFds.back().second, text);
    }
    std::vector<std::string> command{program};
    command.insert(command.end(), args.begin(), args.end());
    ToolRun r;
    r.exit = runToEnd(command, options);
    // With a caller's own path, `out` stays empty and the file is left to the caller.
    if (input.stdoutPath.empty()) r.out = readText(options.out.path);
    r.err = readText(options.err.path);
    return r;
}

}  // namespace quv_test
