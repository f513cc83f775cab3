// Programs started with their standard streams on /dev/null, for fixtures and
// benchmarks that run other tools for their effect or their exit status alone
// (softhsm2-util, pkcs11-tool, openssl, quv-sign). POSIX. Header-only, so
// that programs built without the tests (the benchmarks) can use it too.
#ifndef QUV_TEST_SUPPORT_QUIET_PROCESS_H
#define QUV_TEST_SUPPORT_QUIET_PROCESS_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;  // after <unistd.h>, which may declare it with C linkage

namespace quv_test {

/// Starts the program command[0] (looked up on PATH) with the arguments
/// `command`, this process's environment, and standard input, output and
/// error on /dev/null (tests capture this process's own output). Its process
/// id, for the caller to wait for, or -1 when it could not be started.
inline pid_t startQuietly(std::vector<std::string> command) {
    if (command.empty()) return -1;
    std::vector<char*> argv;
    for (std::string& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

}  // namespace quv_test

#endif  // QUV_TEST_SUPPORT_QUIET_PROCESS_H
