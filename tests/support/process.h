// Other programs started by tests, fixtures and benchmarks (the service,
// quv-sign, openssl, softhsm2-util, HAProxy, ...), on Boost.Process: no shell,
// standard streams from and to files or /dev/null, extra descriptors, the
// environment, a bound on the wait, and the child's death with this process.
// POSIX. Compiled once, in process.cpp (the quv_test_process library, built
// with the tests or the benchmarks): Boost.Process's templates cost each
// program that starts others a few seconds of compiling.
#ifndef QUV_TEST_SUPPORT_PROCESS_H
#define QUV_TEST_SUPPORT_PROCESS_H

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quv_test {

/// Where one of a child's standard streams comes from or goes to.
struct Stream {
    enum class Kind { Null, Inherit, File, StandardError };
    Kind kind = Kind::Null;
    std::string path;

    /// /dev/null (the default).
    static Stream null() { return {}; }
    /// This process's own stream.
    static Stream inherit() { return {Kind::Inherit, {}}; }
    /// A file: read, or written from its start (created 0600, emptied).
    static Stream file(std::string path) { return {Kind::File, std::move(path)}; }
    /// Standard output only: wherever the child's standard error goes.
    static Stream standardError() { return {Kind::StandardError, {}}; }
};

struct ProcessOptions {
    Stream in, out, err;
    /// Descriptors opened for reading in the child: {number, file it reads}.
    std::vector<std::pair<int, std::string>> readFds;
    /// The child's whole environment ("NAME=value" each); without it, this
    /// process's environment when the child starts.
    std::optional<std::vector<std::string>> environment;
    /// Settings on top of that environment: {name, value}.
    std::vector<std::pair<std::string, std::string>> env;
    /// The signal the child gets when this process ends (0: none).
    int parentDeathSignal = 0;
    /// The largest file the child may write, in bytes (0: no limit).
    std::uint64_t fileSizeLimit = 0;
};

/// A started program, killed (SIGKILL) and waited for when the object dies
/// while it still runs. Used from one thread.
class Process {
public:
    /// Starts command[0] (looked up on PATH when it holds no '/') with the
    /// rest of `command` as its arguments. Throws std::runtime_error when it
    /// cannot be started.
    explicit Process(const std::vector<std::string>& command, const ProcessOptions& options = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const;

    /// True while the program runs (an ended one is waited for).
    bool running();

    /// Waits for the end; the status as waitpid gives it.
    int wait();

    /// Waits at most `bound`; the status as waitpid gives it, or nothing when
    /// the program still runs.
    std::optional<int> waitFor(std::chrono::milliseconds bound);

    /// The exit code, or -1 when the program died of a signal.
    int exitCode();

    /// Sends `number` while the program runs.
    void signal(int number);

    /// Kills the program at once (SIGKILL) and waits for it.
    void kill();

    /// SIGTERM, then at most `bound` for the program to end; the status as
    /// waitpid gives it, or nothing when it had to be killed.
    std::optional<int> terminate(std::chrono::milliseconds bound);

private:
    struct Child;  // the Boost.Process child
    std::unique_ptr<Child> child_;
    bool waited_ = false;
};

/// Runs `command` with `options` to its end; its exit code, or -1 when it
/// died of a signal or could not be started.
int runToEnd(const std::vector<std::string>& command, const ProcessOptions& options = {});

}  // namespace quv_test

#endif  // QUV_TEST_SUPPORT_PROCESS_H
