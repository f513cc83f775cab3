/*
 * Runs a throwaway PostgreSQL server for a GoogleTest binary, and a TCP proxy that can drop a
 * connection at a COMMIT. Building a PgServer makes a scratch folder, starts a guard shell, then
 * runs initdb and pg_ctl as child processes; later calls go by postmaster_, which is 0 while no
 * server runs, and by frozen_. Constructors report failure through error(), and the destructors
 * undo whatever was reached. The proxy forwards bytes on its own thread and talks to the test's
 * thread through two atomics and a wake pipe. main() registers the environment that builds the one
 * server before the first test, and pgServer() hands it out.
 */
#include "pg_fixture.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tlog_test {

namespace {

// Reads errno when called, so it must come before any call that could change it; run() saves and
// restores errno for this reason.
std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// A file that can't be opened gives an empty text, not an error. logTail() relies on that before a
// log exists, and children() when a process ends during its scan.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The last `lines` lines of a text.
std::string lastLines(const std::string& text, int lines) {
    // Steps back one newline per round, and the result starts at the newline it stops on:
    // "a\nb\nc" with 2 goes from 5 to 3 to 1 and gives "\nb\nc". Reaching the start of the text
    // ends the loop early.
    std::size_t at = text.size();
    while (lines-- > 0 && at > 0) {
        const std::size_t newline = text.rfind('\n', at - 1);
        at = newline == std::string::npos ? 0 : newline;
    }
    return text.substr(at);
}

// A loopback TCP port nobody listens on now.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    // The port stays 0 from the zeroed struct, which makes bind() pick a free one; getsockname()
    // then tells which.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    // 0 when any step failed. The socket is closed by now, so the port is only likely to be free
    // still.
    return port;
}

// libpq wants PQfinish even for a connection that failed, since the object still holds memory and
// the error message.
struct PgConnCloser {
    void operator()(PGconn* conn) const noexcept { PQfinish(conn); }
};
struct PgResultClearer {
    void operator()(PGresult* result) const noexcept { PQclear(result); }
};

}  // namespace

// Each step that fails leaves its reason in error_ and returns, so the object always exists and
// the destructor must cope with any stage reached.
PgServer::PgServer() {
    if (::access((kPgBin + "/initdb").c_str(), X_OK) != 0 ||
        ::access((kPgBin + "/pg_ctl").c_str(), X_OK) != 0) {
        error_ =
            "no PostgreSQL 15 server programs in " + kPgBin +
            ": the package postgresql-15 belongs to the tests' set (scripts/packages/tests.txt)";
        return;
    }
    // Must come before start(): an orphan gets its new parent at the moment pg_ctl exits, and
    // setting this later would not bring the postmaster back.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        error_ = systemError("cannot become a child subreaper");
        return;
    }
    std::string parent = std::filesystem::temp_directory_path().string();
    if (::geteuid() == 0) {
        // initdb and postgres refuse root: nobody runs them, in a folder of
        // its own under /tmp (which every user can reach).
        const passwd* user = ::getpwnam("nobody");
        const group* group = ::getgrnam("nogroup");
        if (user == nullptr || group == nullptr) {
            error_ = "no user nobody or group nogroup to run the server as";
            return;
        }
        // A set uid_ is what makes the later steps hand files over and spawn() change user; it
        // stays empty when not running as root.
        uid_ = user->pw_uid;
        gid_ = group->gr_gid;
        parent = "/tmp";
    }
    std::string pattern = parent + "/quv-pg-XXXXXX";
    // mkdtemp writes the final name over the X's in place, hence the mutable pattern.
    if (::mkdtemp(pattern.data()) == nullptr) {
        error_ = systemError("cannot make a scratch folder in " + parent);
        return;
    }
    // Set only once the folder exists, so a root_ that isn't empty tells the destructor there is
    // something to remove.
    root_ = pattern;
    data_ = root_ + "/data";
    // mkdtemp gives the folder mode 0700, so without this the server's user could not create the
    // cluster in it.
    if (uid_ && ::chown(root_.c_str(), *uid_, gid_) != 0) {
        error_ = systemError("cannot give " + root_ + " to the server's user");
        return;
    }
    std::string error;
    // The guard comes before initdb, so that a death during the slow steps below still gets the
    // folder removed.
    if (!startGuard(error)) {
        error_ = error;
        return;
    }
    // The superuser made here, quv, is the user conninfo() names.
    if (!run({kPgBin + "/initdb", "-D", data_, "-U", "quv", "-A", "trust", "--no-sync",
              "--no-locale", "-E", "UTF8"},
             error)) {
        error_ = error;
        return;
    }
    // Trust for the socket in the scratch folder and 127.0.0.1, nothing else.
    const std::string hba = data_ + "/pg_hba.conf";
    // Replaces the rules initdb wrote. The temporary stream is flushed and closed at the end of
    // this statement, before the server starts and reads the file.
    std::ofstream(hba, std::ios::trunc) << "local all all trust\nhost all all 127.0.0.1/32 trust\n";
    if (uid_ && ::chown(hba.c_str(), *uid_, gid_) != 0) {
        error_ = systemError("cannot give " + hba + " to the server's user");
        return;
    }
    // Another process may take a free port before the server does.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Each attempt takes a new port. A failed attempt leaves its text only in the local error,
        // so success on the second still returns with error_ empty.
        port_ = freePort();
        if (start(error)) return;
    }
    error_ = error;
}

// The order matters: a frozen postmaster can't act on pg_ctl's signal, so it is thawed first, and
// the folder goes only after the server has ended.
PgServer::~PgServer() {
    std::string ignored;
    if (frozen_) thaw(ignored);
    if (postmaster_ != 0 &&
        !run({kPgBin + "/pg_ctl", "-D", data_, "-m", "immediate", "-w", "-t", "60", "stop"},
             ignored)) {
        kill(ignored);
    }
    // Skipped when kill() did the work, since it has already reaped the postmaster and set
    // postmaster_ to 0.
    if (postmaster_ != 0) reap(postmaster_);
    if (!root_.empty()) {
        std::error_code failed;
        std::filesystem::remove_all(root_, failed);
    }
    // Closing the pipe ends the guard's read. With the folder gone it finds no pid file and has
    // nothing to remove, so the wait for it is short.
    if (guardPipe_ >= 0) {
        ::close(guardPipe_);
        reap(guard_);
    }
}

std::string PgServer::conninfo(const std::string& database, int port) const {
    return "host=127.0.0.1 port=" + std::to_string(port != 0 ? port : port_) +
           " user=quv dbname=" + database;
}

std::string PgServer::logTail() const {
    return lastLines(readText(root_ + "/commands.log"), 8) +
           lastLines(readText(root_ + "/server.log"), 8);
}

// Returns the child's pid without waiting, or -1 when fork fails. Failures after the fork show
// only as exit codes: 126 when the setup failed, 127 when exec did.
pid_t PgServer::spawn(const std::vector<std::string>& argv, int in, int out) const {
    // Built before the fork because it allocates: in a process with several threads, the child
    // could find the allocator's lock held for good. The pointers lead into argv, which must
    // outlive the exec.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls until exec.
        if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
            ::chdir(root_.c_str()) != 0) {
            ::_exit(126);
        }
        // Groups first, the user last: after setuid the process no longer has the right to change
        // its groups.
        if (uid_ && (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(*uid_) != 0)) {
            ::_exit(126);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return child;
}

// Waits for the program to end, with its output appended to commands.log, and succeeds only on
// exit code 0.
bool PgServer::run(const std::vector<std::string>& argv, std::string& error) {
    const std::string log = root_ + "/commands.log";
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t child = out >= 0 && in >= 0 ? spawn(argv, in, out) : -1;
    // The closes below may change errno, so the reason is kept for the message.
    const int failure = errno;
    if (out >= 0) ::close(out);
    if (in >= 0) ::close(in);
    if (child < 0) {
        errno = failure;
        error = systemError("cannot run " + argv[0]);
        return false;
    }
    int status = 0;
    // A signal may interrupt the wait; giving up then would leave the child unreaped.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            error = systemError("cannot wait for " + argv[0]);
            return false;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    // Names the program and its last argument, which for pg_ctl is the action: ".../pg_ctl start
    // failed (exit 1): " and then the ends of both logs.
    error = argv[0] + " " + (argv.size() > 1 ? argv.back() : "") + " failed (" +
            (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                               : "signal " + std::to_string(WTERMSIG(status))) +
            "): " + logTail();
    return false;
}

// The guard runs as the server's user, so it may signal the server and delete its files. It checks
// that the pid's command line names this data folder, because a stale pid file could give a number
// that now belongs to another process.
bool PgServer::startGuard(std::string& error) {
    int ends[2] = {-1, -1};
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet < 0 || ::pipe2(ends, O_CLOEXEC) != 0) {
        error = systemError("cannot make the server's guard");
        if (quiet >= 0) ::close(quiet);
        return false;
    }
    // It waits for the end of this process's end of the pipe: this object
    // closes it, or the process dies (exec'd programs never hold it). Then
    // it crashes the server as kill() does, if one of this folder runs (a
    // frozen one would never answer pg_ctl), and removes the folder.
    const std::string script =
        "read -r line\n"
        "pid=$(head -n 1 \"$1/data/postmaster.pid\" 2>/dev/null)\n"
        "if [ -n \"$pid\" ] && tr '\\0' ' ' < /proc/$pid/cmdline 2>/dev/null | grep -qF -- "
        "\"$1/data\"; then\n"
        "  kill -STOP \"$pid\"\n"
        "  for stat in /proc/[0-9]*/stat; do\n"
        "    read -r child name state parent rest < \"$stat\" 2>/dev/null &&\n"
        "      [ \"$parent\" = \"$pid\" ] && kill -KILL \"$child\"\n"
        "  done\n"
        "  kill -KILL \"$pid\"\n"
        "fi\n"
        "rm -rf -- \"$1\"\n";
    // After the script, sh takes quv-pg-guard as $0 and the folder as $1, so the path is never
    // pasted into the script text. The pipe's read end becomes its standard input, which is what
    // read waits on.
    guard_ = spawn({"/bin/sh", "-c", script, "quv-pg-guard", root_}, ends[0], quiet);
    ::close(ends[0]);
    ::close(quiet);
    if (guard_ < 0) {
        ::close(ends[1]);
        error = systemError("cannot start the server's guard");
        return false;
    }
    // Set only when the guard runs, so a guardPipe_ of 0 or more also means guard_ can be reaped.
    guardPipe_ = ends[1];
    return true;
}

// Uses the same port_ every time, so conninfo strings stay valid across a stop or crash.
bool PgServer::start(std::string& error) {
    const std::string options = "-p " + std::to_string(port_) + " -k " + root_ +
                                " -c listen_addresses=127.0.0.1 -c fsync=off";
    // The options travel as one argument after -o, and pg_ctl passes them on to the server. With
    // -w it returns once the server is ready, or fails after 60 seconds.
    if (!run({kPgBin + "/pg_ctl", "-D", data_, "-l", root_ + "/server.log", "-w", "-t", "60", "-o",
              options, "start"},
             error)) {
        return false;
    }
    // The first line of the pid file is the postmaster's pid.
    std::istringstream pidFile(readText(data_ + "/postmaster.pid"));
    long pid = 0;
    // Zero and negative pids are refused because kill() would take them as process groups, not as
    // one process.
    if (!(pidFile >> pid) || pid <= 0) {
        error = "the server started without a pid file";
        return false;
    }
    postmaster_ = static_cast<pid_t>(pid);
    return true;
}

// Nothing to do counts as success. A frozen server has to be thawed first, since it can't act on
// the shutdown signal. On failure postmaster_ is kept, so the destructor still tries to end the
// server.
bool PgServer::stop(std::string& error) {
    if (postmaster_ == 0) return true;
    if (!run({kPgBin + "/pg_ctl", "-D", data_, "-m", "fast", "-w", "-t", "60", "stop"}, error)) {
        return false;
    }
    reap(postmaster_);
    postmaster_ = 0;
    return true;
}

// Blocks until the process ends, so it must already be ending. An error other than EINTR, such as
// the pid not being a child of this process, ends the loop quietly.
void PgServer::reap(pid_t pid) const {
    // Ours only once pg_ctl has left it (this process is a subreaper).
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Finds the direct children of postmaster_ by reading every process's stat file. The list holds
// still only while the postmaster is stopped, so kill(), freeze() and thaw() call it in that
// state.
std::vector<pid_t> PgServer::children() const {
    std::vector<pid_t> found;
    std::error_code failed;
    for (const auto& item : std::filesystem::directory_iterator("/proc", failed)) {
        const std::string name = item.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (comm) state ppid ...": the name may hold anything but ends
        // at the last parenthesis.
        const std::string stat = readText(item.path().string() + "/stat");
        // For "42 (a) b) S 7 ..." the last parenthesis is the one after b, so the rest reads as
        // state S and parent 7. An empty text, from a process that has just ended, has none and is
        // skipped.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long parent = 0;
        if (rest >> state >> parent && parent == postmaster_) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

bool PgServer::kill(std::string& error) {
    if (postmaster_ == 0) {
        error = "no server runs";
        return false;
    }
    // Stopped, the postmaster starts no process while its own are found.
    if (::kill(postmaster_, SIGSTOP) != 0) {
        error = systemError("cannot stop the postmaster");
        return false;
    }
    // The list must be taken before the postmaster dies, because its children then get another
    // parent and could no longer be found through it. SIGKILL also ends stopped processes, so this
    // works on a frozen server.
    const std::vector<pid_t> processes = children();
    for (const pid_t pid : processes) ::kill(pid, SIGKILL);
    ::kill(postmaster_, SIGKILL);
    reap(postmaster_);
    // Its children are this process's once it is gone.
    for (const pid_t pid : processes) reap(pid);
    // Cleared only after all are reaped; from here start() may be called again.
    postmaster_ = 0;
    frozen_ = false;
    return true;
}

bool PgServer::freeze(std::string& error) {
    if (postmaster_ == 0 || ::kill(postmaster_, SIGSTOP) != 0) {
        error = "cannot stop the postmaster";
        return false;
    }
    // Set before the children are stopped, so thaw() will undo even a freeze that caught only some
    // of them.
    frozen_ = true;
    for (const pid_t pid : children()) ::kill(pid, SIGSTOP);
    return true;
}

bool PgServer::thaw(std::string& error) {
    if (!frozen_) return true;
    // The children go first, while the stopped postmaster can't add to or reap any of them.
    for (const pid_t pid : children()) ::kill(pid, SIGCONT);
    if (::kill(postmaster_, SIGCONT) != 0) {
        error = systemError("cannot continue the postmaster");
        return false;
    }
    frozen_ = false;
    return true;
}

// Thawing comes first because a frozen server still has its postmaster_ set and would otherwise
// pass for running.
bool PgServer::ensureRunning(std::string& error) {
    if (!thaw(error)) return false;
    return postmaster_ != 0 || start(error);
}

std::string PgServer::newDatabase(std::string& error) {
    // The counter moves on even when the creation fails, so a name is never tried twice. An empty
    // name is returned on failure.
    const std::string name = "t_" + std::to_string(++databases_);
    std::vector<std::vector<std::string>> rows;
    // Connects to the database postgres, which initdb always makes, since a connection needs one
    // that exists already.
    if (!sql("postgres", "CREATE DATABASE " + name, rows, error)) return {};
    return name;
}

// Opens a new connection for each call, so no session state carries over. Rows are cleared first
// and filled only on success.
bool PgServer::sql(const std::string& database, const std::string& statement,
                   std::vector<std::vector<std::string>>& rows, std::string& error) const {
    rows.clear();
    const std::unique_ptr<PGconn, PgConnCloser> conn(
        PQconnectdb((conninfo(database) + " connect_timeout=10").c_str()));
    // A null means libpq had no memory even for the connection object; any other failure leaves an
    // object to take the message from.
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
        error = "cannot connect to " + database + ": " + (conn ? PQerrorMessage(conn.get()) : "");
        return false;
    }
    const std::unique_ptr<PGresult, PgResultClearer> result(PQexec(conn.get(), statement.c_str()));
    const ExecStatusType status = PQresultStatus(result.get());
    // A command without rows, such as CREATE DATABASE, ends as PGRES_COMMAND_OK with zero tuples,
    // and the loop below does nothing.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        error = statement + ": " + PQresultErrorMessage(result.get());
        return false;
    }
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        std::vector<std::string>& values = rows.emplace_back();
        for (int column = 0; column < PQnfields(result.get()); ++column) {
            values.emplace_back(PQgetvalue(result.get(), row, column));
        }
    }
    return true;
}

// ---------------------------------------------------------------------------

PgCommitCutter::PgCommitCutter(int serverPort) : serverPort_(serverPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The chain stops at the first failure, so errno still belongs to the call that failed.
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        error_ = systemError("cannot listen for the proxy");
        return;
    }
    port_ = ntohs(address.sin_port);
    // Started last, when the descriptors serve() polls exist. After a failure above there is no
    // thread, and the destructor only closes what was opened.
    thread_ = std::thread([this] { serve(); });
}

PgCommitCutter::~PgCommitCutter() {
    if (thread_.joinable()) {
        // One byte on the pipe wakes the poll, which has no timeout. The join must come before the
        // closes below, as the thread uses these descriptors until it ends.
        const char stop = 0;
        while (::write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    for (const int fd : {listener_, wake_[0], wake_[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

void PgCommitCutter::arm(Cut cut) {
    // Cleared before arming: the other way round, a cut made by the thread in between would be
    // wiped out.
    fired_ = false;
    armed_ = static_cast<int>(cut);
}

void PgCommitCutter::serve() {
    // A session: the client's socket and the server's, with the last bytes
    // seen each way (a COMMIT may straddle two reads).
    struct Session {
        int client;
        int server;
        // Indexed by direction: 0 for client to server, 1 for server to client.
        std::string tail[2];
    };
    std::vector<Session> sessions;
    // Closes both sockets and erases the entry, which invalidates references into sessions;
    // callers in the loop break at once afterwards.
    const auto closeSession = [&sessions](std::size_t i) {
        ::close(sessions[i].client);
        ::close(sessions[i].server);
        sessions.erase(sessions.begin() + static_cast<std::ptrdiff_t>(i));
    };
    // "COMMIT" and its terminating zero: the simple query the client sends,
    // and the server's command tag that answers it.
    static const std::string kCommit("COMMIT\0", 7);
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        // Rebuilt every round, with the wake pipe at 0, the listener at 1, and session i at 2 + 2i
        // for its client and 3 + 2i for its server.
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const Session& s : sessions) {
            fds.push_back({s.client, POLLIN, 0});
            fds.push_back({s.server, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) break;
        if ((fds[1].revents & POLLIN) != 0) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(serverPort_));
            // When the server refuses, the client's socket is closed too, so the client sees a
            // lost connection instead of waiting.
            if (client >= 0 && server >= 0 &&
                ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                sessions.push_back({client, server, {}});
            } else {
                if (client >= 0) ::close(client);
                if (server >= 0) ::close(server);
            }
        }
        // The sessions polled (one accepted now waits for the next round),
        // from the last: closing one moves only those after it.
        for (std::size_t i = (fds.size() - 2) / 2; i-- > 0;) {
            for (int side = 0; side < 2 && i < sessions.size(); ++side) {
                // Hang-ups and errors also count here; the read below then returns 0 or fails, and
                // the session is closed.
                if (fds[2 + 2 * i + static_cast<std::size_t>(side)].revents == 0) continue;
                Session& s = sessions[i];
                const int from = side == 0 ? s.client : s.server;
                const int to = side == 0 ? s.server : s.client;
                const ssize_t n = ::read(from, buffer.data(), buffer.size());
                if (n <= 0) {
                    closeSession(i);
                    break;
                }
                // With "COMM" at the end of one read and "IT" and the zero in the next, only the
                // joined text holds the whole pattern.
                const std::string seen =
                    s.tail[side] + std::string(buffer.data(), static_cast<std::size_t>(n));
                const int cutting =
                    side == 0 ? static_cast<int>(Cut::kRequest) : static_cast<int>(Cut::kAnswer);
                // Tested before anything is forwarded, so the bytes just read are dropped: a
                // request never reaches the server, and an answer never reaches the client.
                if (armed_.load() == cutting && seen.find(kCommit) != std::string::npos) {
                    // Said before the client can see the cut.
                    armed_ = -1;
                    fired_ = true;
                    closeSession(i);
                    break;
                }
                s.tail[side] =
                    seen.substr(seen.size() > kCommit.size() ? seen.size() - kCommit.size() : 0);
                bool written = true;
                // One write may take only part of the bytes: of 100, a first write of 60 leaves
                // 40, sent from offset 60.
                for (ssize_t done = 0; written && done < n;) {
                    const ssize_t w =
                        ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
                    if (w < 0 && errno == EINTR) continue;
                    written = w > 0;
                    done += w > 0 ? w : 0;
                }
                if (!written) {
                    closeSession(i);
                    break;
                }
            }
        }
    }
    while (!sessions.empty()) closeSession(sessions.size() - 1);
}

// ---------------------------------------------------------------------------

namespace {

// The server lives from SetUp to TearDown, not as long as this object, so server() may be called
// only between the two.
class PgEnvironment : public ::testing::Environment {
public:
    void SetUp() override { server_ = std::make_unique<PgServer>(); }
    void TearDown() override { server_.reset(); }
    PgServer& server() { return *server_; }

private:
    std::unique_ptr<PgServer> server_;
};

// Not an owner. It is null until main() sets it, so pgServer() can't be used during static
// initialization.
PgEnvironment* environment = nullptr;

}  // namespace

PgServer& pgServer() { return environment->server(); }

}  // namespace tlog_test

// The binary needs its own main because the environment has to be registered before RUN_ALL_TESTS
// for its SetUp to run.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // GoogleTest owns the environments it is given and deletes them at exit.
    tlog_test::environment =
        static_cast<tlog_test::PgEnvironment*>(::testing::AddGlobalTestEnvironment(
            std::make_unique<tlog_test::PgEnvironment>().release()));
    return RUN_ALL_TESTS();
}
