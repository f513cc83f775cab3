/*
 * Starts a program with its streams, extra descriptors, environment and limits set up, then
 * follows it to its end. The constructor opens the child's files in this process and records
 * descriptor moves, which the child carries out between fork and exec. Afterwards running() polls,
 * while wait() collects the status and sets waited_; the other ways to await or stop the program
 * build on these two. The status keeps its waitpid form until exitCode() reduces it to a number.
 */
#include "process.h"

#ifndef BOOST_PROCESS_USE_STD_FS
#define BOOST_PROCESS_USE_STD_FS 1  // std::filesystem: nothing to link
#endif
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/env.hpp>
#include <boost/process/environment.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/extend.hpp>
#include <boost/process/search_path.hpp>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>
#include <thread>

namespace quv_test {

namespace {

// An open file, closed with the object (never given to a child as is).
struct Descriptor {
    int fd = -1;
    static Descriptor open(const std::string& path, int flags) {
        // The mode 0600 counts only when `flags` hold O_CREAT. This number and its copy both close
        // on exec, so the program keeps just the targets that dup2 makes, which stay open.
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("cannot open " + path);
        // Above every number a child is given, so no move lands on a source.
        const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 100);
        ::close(fd);
        if (high < 0) throw std::runtime_error("cannot move the descriptor of " + path);
        return Descriptor{high};
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // Leaves -1 in the source, so that a vector moving its elements as it grows closes no number
    // still in use.
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor& operator=(Descriptor&&) = delete;
    explicit Descriptor(int n) : fd(n) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

struct Process::Child {
    boost::process::child child;
};

Process::Process(const std::vector<std::string>& command, const ProcessOptions& options)
    : child_(std::make_unique<Child>()) {
    namespace bp = boost::process;
    if (command.empty()) throw std::runtime_error("no program to start");
    // A bare name such as openssl is searched for; ./tool is taken as it stands, so a missing file
    // there shows only at the launch.
    const bp::filesystem::path exe = command[0].find('/') == std::string::npos
                                         ? bp::search_path(command[0])
                                         : bp::filesystem::path(command[0]);
    if (exe.empty()) throw std::runtime_error("not found on PATH: " + command[0]);

    // Files are opened here, above the numbers a child is given, and put
    // in place between fork and exec.
    std::vector<Descriptor> opened;
    std::vector<std::pair<int, int>> moves;  // {from, to}, in order
    const auto place = [&](const Stream& stream, int target, int flags) {
        switch (stream.kind) {
            case Stream::Kind::Inherit:
                return;
            case Stream::Kind::StandardError:
                moves.emplace_back(STDERR_FILENO, target);
                return;
            case Stream::Kind::Null:
                opened.push_back(Descriptor::open("/dev/null", flags));
                break;
            case Stream::Kind::File:
                opened.push_back(Descriptor::open(stream.path, flags));
                break;
        }
        moves.emplace_back(opened.back().fd, target);
    };
    place(options.in, STDIN_FILENO, O_RDONLY);
    place(options.err, STDERR_FILENO, O_WRONLY | O_CREAT | O_TRUNC);
    // Standard output may copy descriptor 2, which must be in place by then: with errors to a file
    // and output to StandardError, the moves are for example {101, 2}, {2, 1}, and both streams
    // share one open file.
    place(options.out, STDOUT_FILENO, O_WRONLY | O_CREAT | O_TRUNC);  // after standard error
    for (const auto& [number, path] : options.readFds) {
        opened.push_back(Descriptor::open(path, O_RDONLY));
        moves.emplace_back(opened.back().fd, number);
    }

    bp::environment environment = boost::this_process::environment();
    if (options.environment) {
        environment.clear();
        for (const std::string& entry : *options.environment) {
            // Splits at the first '=': A=b=c sets A to b=c. An entry without '=' or with no name
            // before it is dropped.
            const std::size_t eq = entry.find('=');
            if (eq != std::string::npos && eq > 0) environment[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    // Applied last, so a setting here wins over the same name above.
    for (const auto& [name, value] : options.env) environment[name] = value;

    // In the child between fork and exec: async-signal-safe calls only.
    const pid_t parent = ::getpid();
    const int deathSignal = options.parentDeathSignal;
    const std::uint64_t fileSizeLimit = options.fileSizeLimit;
    const auto inChild = [&moves, parent, deathSignal, fileSizeLimit](auto&) {
        // The parent may end before prctl has taken effect, and then no signal would come; a
        // changed parent id reveals this, and the child gives up.
        if (deathSignal != 0 && (::prctl(PR_SET_PDEATHSIG, deathSignal) != 0 || ::getppid() != parent)) {
            ::_exit(127);
        }
        for (const auto& [from, to] : moves) {
            if (::dup2(from, to) < 0) ::_exit(127);
        }
        if (fileSizeLimit != 0) {
            const rlimit limit{static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
        }
    };
    const std::vector<std::string> args(command.begin() + 1, command.end());
    std::error_code error;
    child_->child = bp::child(bp::exe = exe, bp::args = args, environment,
                              bp::extend::on_exec_setup = inChild, error);
    // With an error code passed in, a failed launch is reported here and leaves as
    // std::runtime_error, which runToEnd turns into -1.
    if (error || !child_->child.valid()) {
        throw std::runtime_error("cannot start " + command[0] + ": " + error.message());
    }
}

Process::~Process() {
    if (child_->child.valid() && running()) kill();
}

pid_t Process::pid() const { return child_->child.id(); }

bool Process::running() {
    std::error_code ignored;
    return child_->child.valid() && !waited_ && child_->child.running(ignored);
}

int Process::wait() {
    if (!waited_) {
        std::error_code ignored;
        child_->child.wait(ignored);
        waited_ = true;
    }
    return child_->child.native_exit_code();
}

std::optional<int> Process::waitFor(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The program is polled before the deadline is looked at, so even a bound of 0 yields the
    // status of an ended one. With 10 ms sleeps, a bound of 25 ms gives up after about 30.
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return wait();
}

int Process::exitCode() {
    const int status = wait();
    // On Linux, exit code 3 arrives as status 768 (0x0300) and gives 3 here.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Process::signal(int number) {
    // Once the program has been waited for, its process id may belong to another one, hence the
    // check first.
    if (running()) ::kill(pid(), number);
}

void Process::kill() {
    signal(SIGKILL);
    wait();
}

std::optional<int> Process::terminate(std::chrono::milliseconds bound) {
    signal(SIGTERM);
    if (const std::optional<int> status = waitFor(bound)) return status;
    kill();
    return std::nullopt;
}

int runToEnd(const std::vector<std::string>& command, const ProcessOptions& options) {
    try {
        return Process(command, options).exitCode();
    } catch (const std::runtime_error&) {
        return -1;
    }
}

}  // namespace quv_test
