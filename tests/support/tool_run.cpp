#include "tool_run.h"

#include "test_keys.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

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
    const std::string inPath = dir.file("stdin");
    const std::string outPath = input.stdoutPath.empty() ? dir.file("stdout") : input.stdoutPath;
    const std::string errPath = dir.file("stderr");
    writeFile(inPath, input.stdinText);
    std::vector<std::string> fdPaths;
    for (const auto& [fd, text] : input.fds) {
        fdPaths.push_back(dir.file("fd" + std::to_string(fd)));
        writeFile(fdPaths.back(), text);
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open(inPath.c_str(), O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (std::size_t i = 0; i < input.fds.size(); ++i) {
            const int fd = open(fdPaths[i].c_str(), O_RDONLY);
            if (fd < 0 || dup2(fd, input.fds[i].first) < 0) _exit(127);
        }
        for (const auto& [name, value] : input.env) setenv(name.c_str(), value.c_str(), 1);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    ToolRun r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exit = WEXITSTATUS(status);
    if (input.stdoutPath.empty()) r.out = readText(outPath);
    r.err = readText(errPath);
    return r;
}

}  // namespace quv_test
