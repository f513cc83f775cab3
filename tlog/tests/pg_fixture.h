// A PostgreSQL server of the tests' own, never the system's service: a
// cluster made by initdb in a scratch folder, started on a free loopback
// port (trust for 127.0.0.1 and the socket in that folder only), stopped,
// crashed or frozen on demand, and removed with the object, whatever the
// tests did. Run as root (as CI runs the tests), the server's programs run
// as nobody/nogroup, since initdb and postgres refuse root; otherwise as the
// current user. The server's programs must be there: without them the
// tests fail, they are never skipped.
//
// The process that holds a server becomes a child subreaper (prctl), so
// that the postmaster, once pg_ctl has left it, is its child and is reaped
// after a stop or a crash; a postmaster left a zombie would keep its pid
// file valid and a restart refused. A guard process stops the server and
// removes the folder when the test process dies without its destructors
// (a sanitizer's abort).
//
// The server runs with fsync=off. The tests crash the server's processes,
// never the machine: what a process wrote to a file is in the kernel's
// cache and survives a SIGKILL whether or not it was synced, so fsync
// changes nothing the tests can see. What they do see is that a commit's
// record is written before COMMIT answers (synchronous_commit, which the
// storage sets): with it off, the crash test loses acknowledged entries.
// Syncing the thousands of files a database per test makes cost seconds
// per shutdown and crash recovery on a busy machine.
#ifndef QUV_TLOG_PG_FIXTURE_H
#define QUV_TLOG_PG_FIXTURE_H

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tlog_test {

/// Where Debian's postgresql-15 puts the server's programs.
inline const std::string kPgBin = "/usr/lib/postgresql/15/bin";

class PgServer {
public:
    /// Makes the cluster and starts it; error() says why when it could not.
    PgServer();
    /// Stops the server at once (pg_ctl stop -m immediate; SIGKILL when
    /// that fails) and removes the scratch folder.
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    /// Empty when the server was made and started.
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    /// libpq's conninfo for `database` over TCP, at `port` (another than
    /// the server's when a proxy stands between).
    std::string conninfo(const std::string& database, int port = 0) const;

    /// Starts the server again on its port (pg_ctl start -w).
    bool start(std::string& error);
    /// A fast shutdown (pg_ctl stop -m fast -w): sessions are ended.
    bool stop(std::string& error);
    /// A crash: SIGKILL of the postmaster and of every process it started
    /// (it is stopped first, so that it starts none meanwhile). Transactions
    /// whose commit record was written survive; start() recovers.
    bool kill(std::string& error);
    /// SIGSTOP of the postmaster and its processes: a server that takes
    /// connections (the kernel queues them) and answers nothing.
    bool freeze(std::string& error);
    bool thaw(std::string& error);
    /// Thaws and starts the server when a test left it frozen or stopped.
    bool ensureRunning(std::string& error);

    /// Makes a new, empty database (t_1, t_2, ...); its name.
    std::string newDatabase(std::string& error);
    /// Runs `statement` on `database`; the rows of its result as text (a
    /// null as empty). False with a reason.
    bool sql(const std::string& database, const std::string& statement,
             std::vector<std::vector<std::string>>& rows, std::string& error) const;

private:
    /// Forks and execs `argv` as the server's user in the scratch folder.
    pid_t spawn(const std::vector<std::string>& argv, int in, int out) const;
    bool run(const std::vector<std::string>& argv, std::string& error);
    /// A shell that stops the server and removes the folder once this
    /// process is gone, however it ended (an abort skips the destructor).
    bool startGuard(std::string& error);
    std::vector<pid_t> children() const;
    void reap(pid_t pid) const;
    std::string logTail() const;

    std::string error_;
    std::string root_;  ///< the scratch folder: data/, the socket, the logs
    std::string data_;
    int port_ = 0;
    std::optional<uid_t> uid_;  ///< the server's user when not ours
    gid_t gid_ = 0;
    pid_t postmaster_ = 0;  ///< 0 while no server runs
    bool frozen_ = false;
    int databases_ = 0;
    pid_t guard_ = -1;
    int guardPipe_ = -1;  ///< the guard reads its other end
};

/// The test binary's one server, made before the first test and removed
/// after the last (a GoogleTest environment).
PgServer& pgServer();

/// A TCP proxy to a server that, once armed, cuts a session at a COMMIT:
/// before the request reaches the server (nothing is committed) or after
/// the server answered it (committed, and the client never hears it). The
/// client sees the connection lost during COMMIT either way.
class PgCommitCutter {
public:
    enum class Cut { kRequest, kAnswer };
    explicit PgCommitCutter(int serverPort);
    ~PgCommitCutter();
    PgCommitCutter(const PgCommitCutter&) = delete;
    PgCommitCutter& operator=(const PgCommitCutter&) = delete;

    /// Empty when it listens.
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    /// Cuts the next COMMIT of any session that way, once.
    void arm(Cut cut);
    /// Whether the armed cut was made.
    bool fired() const { return fired_.load(); }

private:
    void serve();

    std::string error_;
    int serverPort_;
    int port_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<int> armed_{-1};  ///< a Cut, or -1
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

}  // namespace tlog_test

#endif  // QUV_TLOG_PG_FIXTURE_H
