// A command-line program run as a subprocess, the way users and scripts run
// it: standard input, output and error as files, extra descriptors and
// environment settings for the child only.
#ifndef QUV_TEST_SUPPORT_TOOL_RUN_H
#define QUV_TEST_SUPPORT_TOOL_RUN_H

#include <string>
#include <utility>
#include <vector>

namespace quv_test {

struct ToolRun {
    int exit = -1;  ///< exit code, or -1 when the program died of a signal
    std::string out;
    std::string err;
};

struct ToolInput {
    std::string stdinText;   ///< what the program reads on standard input
    std::string stdoutPath;  ///< where standard output goes (default: captured in ToolRun::out)
    /// Descriptors opened for reading in the child: {number, text it holds}.
    std::vector<std::pair<int, std::string>> fds;
    /// Environment settings of the child: {name, value}.
    std::vector<std::pair<std::string, std::string>> env;
};

/// Runs `program` with `args` and waits for it; the child inherits this
/// process's environment plus `input.env`.
ToolRun runProgram(const std::string& program, const std::vector<std::string>& args,
                   const ToolInput& input = {});

}  // namespace quv_test

#endif  // QUV_TEST_SUPPORT_TOOL_RUN_H
