/*
 * Keeps a log's entries, tree hashes, counter and checkpoints in PostgreSQL through libpq. Most
 * operations hand a body of statements to State::call, which takes a pooled connection or opens
 * one, runs the body and puts the connection back. An append locks the counter row, inserts the
 * rows and moves the counter in one transaction, so writers go one after another and the counter
 * agrees with the rows. When the answer to its COMMIT is not a plain success, the database is
 * asked what became of it. The publisher lock lives on a session of its own, outside the pool. The
 * size and newest checkpoint held in memory are learned from the answers and never go back.
 */
#include "quv/tlog/pg_storage.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "quv/hex.h"
#include "quv/tlog/checkpoint.h"
#include "quv/tlog/entry.h"
#include "quv/tlog/note.h"

namespace quv::tlog {

// What the storage is made of: libpq's handles and their owners, the
// statements, and the connection. Named rather than file-local, since the
// storage's state holds them.
namespace pg_link {

using Clock = std::chrono::steady_clock;

// PQfinish is due even for a connection that failed to open, so the handle owns it from the moment
// libpq returns it.
struct PgConnCloser {
    void operator()(PGconn* conn) const noexcept { PQfinish(conn); }
};
using PgConnHandle = std::unique_ptr<PGconn, PgConnCloser>;

// Text returned by PQgetvalue belongs to the result and is gone with it, so whatever must last
// longer is copied out first, as textAt does.
struct PgResultClearer {
    void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgResultClearer>;

// The largest value a bigint column holds.
constexpr std::uint64_t kMaxBigint =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The advisory lock keys of this schema, "quvtlog" and a byte as a big-endian
// number: 8175570940968527617 (...\x01) makes the tables once when several
// instances open a new database together, 8175570940968527618 (...\x02) is
// the publisher lock. Written out in the statements below.

// The statements every connection prepares (named, parsed once per session).
struct Statement {
    const char* name;
    const char* sql;
};

// The row lock lasts until the transaction ends. Appends queue up on it, and resolveCommit uses it
// to wait for a transaction whose outcome it needs.
constexpr Statement kLockCounter{"lock_counter", "SELECT next FROM tlog_counter FOR UPDATE"};
// Takes no lock, so it does not wait for an append under way and gives the last committed count.
constexpr Statement kReadCounter{"read_counter", "SELECT next FROM tlog_counter"};
// One statement for any number of lines: the parallel arrays are unrolled together and numbered
// from 1, hence the minus one. With $1 = 100, three lines get the indexes 100, 101 and 102.
constexpr Statement kInsertEntries{
    "insert_entries",
    "INSERT INTO tlog_entries (idx, line, data_sha256, spid, key_id) "
    "SELECT $1::bigint + t.o - 1, t.l, decode(t.d, 'hex'), t.s, t.k "
    "FROM unnest($2::text[], $3::text[], $4::bigint[], $5::bigint[]) WITH ORDINALITY AS t(l, d, s, "
    "k, o)"};
// Numbered in the same way, from the tree position at which the append's first new hash belongs.
constexpr Statement kInsertHashes{
    "insert_hashes",
    "INSERT INTO tlog_hashes (pos, hash) SELECT $1::bigint + t.o - 1, decode(t.h, 'hex') "
    "FROM unnest($2::text[]) WITH ORDINALITY AS t(h, o)"};
// Runs in the same transaction as the two inserts, so the counter never shows rows that were not
// committed.
constexpr Statement kSetCounter{"set_counter", "UPDATE tlog_counter SET next = $1::bigint"};
// The counter and the entries asked for in one snapshot: a read learns the
// committed count with the lines.
constexpr Statement kReadLines{
    "read_lines",
    "SELECT c.next, e.idx, e.line FROM tlog_counter c LEFT JOIN tlog_entries e "
    "ON e.idx >= $1::bigint AND e.idx < $2::bigint ORDER BY e.idx"};
// An index without an entry gives no row, which is how resolveCommit sees that an append did not
// happen.
constexpr Statement kFindLines{"find_lines",
                               "SELECT idx, line FROM tlog_entries WHERE idx = ANY($1::bigint[])"};
// Rows come back in no fixed order and once for each position, however often it was asked for, so
// readHashes puts them in order itself.
constexpr Statement kReadHashes{
    "read_hashes",
    "SELECT pos, encode(hash, 'hex') FROM tlog_hashes WHERE pos = ANY($1::bigint[])"};
// The lookup index holds these three columns and then idx, so the newest match is found at the end
// of its range without a sort.
constexpr Statement kFindNewest{
    "find_newest",
    "SELECT idx FROM tlog_entries WHERE data_sha256 = decode($1::text, 'hex') "
    "AND spid = $2::bigint AND key_id = $3::bigint ORDER BY idx DESC LIMIT 1"};
constexpr Statement kLatestCheckpoint{
    "latest_checkpoint", "SELECT size, note FROM tlog_checkpoints ORDER BY size DESC LIMIT 1"};
constexpr Statement kInsertCheckpoint{
    "insert_checkpoint", "INSERT INTO tlog_checkpoints (size, note) VALUES ($1::bigint, $2::text)"};
constexpr Statement kProbe{"probe",
                           "SELECT pg_is_in_recovery(), current_setting('transaction_read_only')"};
constexpr Statement kAlive{"alive", "SELECT 1"};
// Answers at once instead of waiting. The lock belongs to the session and not to a transaction,
// and it counts: taken twice, it would need two releases, which is why acquirePublisher does not
// ask again while it holds it.
constexpr Statement kTryPublisher{"try_publisher",
                                  "SELECT pg_try_advisory_lock(8175570940968527618)"};
constexpr Statement kReleasePublisher{"release_publisher",
                                      "SELECT pg_advisory_unlock(8175570940968527618)"};

// A statement run through prepared() must be listed here, or the server will not know its name.
constexpr Statement kPrepared[] = {
    kLockCounter,      kReadCounter, kInsertEntries, kInsertHashes, kSetCounter,
    kReadLines,        kFindLines,   kReadHashes,    kFindNewest,   kLatestCheckpoint,
    kInsertCheckpoint, kProbe,       kAlive,         kTryPublisher, kReleasePublisher};

// The tables, made once in the open's transaction (under the schema lock,
// so that instances opening a new database together do not race).
constexpr const char* kSchema =
    "BEGIN; SELECT pg_advisory_xact_lock(8175570940968527617);"
    "CREATE TABLE IF NOT EXISTS tlog_identity (one boolean PRIMARY KEY DEFAULT true CHECK (one),"
    " identity text NOT NULL);"
    "CREATE TABLE IF NOT EXISTS tlog_counter (one boolean PRIMARY KEY DEFAULT true CHECK (one),"
    " next bigint NOT NULL CHECK (next >= 0));"
    "INSERT INTO tlog_counter (next) VALUES (0) ON CONFLICT DO NOTHING;"
    "CREATE TABLE IF NOT EXISTS tlog_entries (idx bigint PRIMARY KEY CHECK (idx >= 0),"
    " line text NOT NULL, data_sha256 bytea NOT NULL, spid bigint NOT NULL, key_id bigint NOT "
    "NULL);"
    "CREATE INDEX IF NOT EXISTS tlog_entries_lookup ON tlog_entries (data_sha256, spid, key_id, "
    "idx);"
    "CREATE TABLE IF NOT EXISTS tlog_hashes (pos bigint PRIMARY KEY,"
    " hash bytea NOT NULL CHECK (length(hash) = 32));"
    "CREATE TABLE IF NOT EXISTS tlog_checkpoints (size bigint PRIMARY KEY, note text NOT NULL);";
// Whether every table and the index are there: then no CREATE is run (it
// would need the CREATE privilege even for a table that exists), so that a
// role that may only read and write the tables opens a log its owner made.
constexpr const char* kSchemaPresent =
    "SELECT count(*) = 0 FROM unnest(ARRAY['tlog_identity', 'tlog_counter', 'tlog_entries',"
    " 'tlog_entries_lookup', 'tlog_hashes', 'tlog_checkpoints']) AS t(name)"
    " WHERE to_regclass(t.name) IS NULL";
// The table admits a single row, so the first identity recorded stays and later inserts do
// nothing. Reading it back then shows whose log this is.
constexpr const char* kRecordIdentity =
    "INSERT INTO tlog_identity (identity) VALUES ($1::text) ON CONFLICT DO NOTHING";
constexpr const char* kReadIdentity = "SELECT identity FROM tlog_identity";
// A single statement, so all five values come from one snapshot. PgStorage::open reads them by
// position: counter, newest entry, newest hash, checkpoint size, checkpoint note.
constexpr const char* kOpenState =
    "SELECT c.next, (SELECT max(idx) FROM tlog_entries), (SELECT max(pos) FROM tlog_hashes),"
    " (SELECT size FROM tlog_checkpoints ORDER BY size DESC LIMIT 1),"
    " (SELECT note FROM tlog_checkpoints ORDER BY size DESC LIMIT 1) FROM tlog_counter c";

// libpq's messages on one line.
std::string oneLine(const char* text) {
    std::string out;
    // A break is remembered and written only before the next character, so a run of them becomes
    // one space and a trailing one disappears: "a\n\tb\n" gives "a b".
    bool gap = false;
    for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        if (*p == '\n' || *p == '\r' || *p == '\t') {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out += ' ';
        gap = false;
        out += *p;
    }
    return out;
}

// Any other status counts as failure, among them that of an empty query.
bool succeeded(const PGresult* result) {
    const ExecStatusType status = PQresultStatus(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// A text array literal: every element quoted, so that any text goes in.
std::string textArray(const std::vector<std::string>& items) {
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        out += '"';
        for (const char c : items[i]) {
            // Inside quotes only the quote and the backslash have a meaning. Commas, braces and
            // the word NULL go through as plain text, and an empty item stays an element.
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += '}';
    return out;
}

// Digits need no quoting: 3 and 7 give {3,7}, and no items give {}.
std::string numberArray(const std::vector<std::uint64_t>& items) {
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(items[i]);
    }
    out += '}';
    return out;
}

// A non-negative bigint field; false when null or not one.
bool numberAt(const PGresult* result, int row, int column, std::uint64_t& out) {
    if (row >= PQntuples(result) || column >= PQnfields(result) ||
        PQgetisnull(result, row, column) != 0) {
        return false;
    }
    const std::string_view text(PQgetvalue(result, row, column));
    // Nineteen digits are the most a bigint has, and even nineteen nines fit in 64 unsigned bits,
    // so the loop below cannot overflow. A minus sign fails the digit test.
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    std::uint64_t value = 0;
    for (const char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Nineteen digits can still exceed a bigint, so the value itself is tested as well.
    if (value > kMaxBigint) return false;
    out = value;
    return true;
}

// A boolean or setting field: whether it reads `yes`.
bool fieldIs(const PGresult* result, int row, int column, const char* yes) {
    // The server sends booleans as "t" and "f". A missing row, a missing column or a null is a no,
    // whatever was asked for.
    return row < PQntuples(result) && column < PQnfields(result) &&
           PQgetisnull(result, row, column) == 0 &&
           std::strcmp(PQgetvalue(result, row, column), yes) == 0;
}

// Takes the length from libpq and checks no bounds, so the caller must know that the row and
// column exist.
std::string textAt(const PGresult* result, int row, int column) {
    return std::string(PQgetvalue(result, row, column),
                       static_cast<std::size_t>(PQgetlength(result, row, column)));
}

// Two digits make a byte, the high one first: "a3" is 10 * 16 + 3 = 163. A text of any other
// length is refused before a digit is read.
bool decodeHash(std::string_view text, Hash& out) {
    if (text.size() != out.size() * 2) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = quv::hex::digitValue(text[2 * i]);
        const int low = quv::hex::digitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

// With a statement timeout of 30 s and a connect timeout of 5 s the client waits 35 s. A slow
// statement is thus normally ended by the server, which leaves the session usable, and not by the
// client giving the connection up.
struct Settings {
    std::string conninfo;
    std::chrono::milliseconds statementTimeout{};
    std::chrono::seconds connectTimeout{};
    /// The longest the client waits for any answer: past the server's own
    /// timeout by the connect timeout, the server or the network is gone.
    Clock::duration answerWait() const { return statementTimeout + connectTimeout; }
};

// One libpq connection, used by one thread at a time, in non-blocking mode
// so that every wait has the client's deadline.
class Connection {
public:
    /// Connects and sets the session up; with `prepare`, prepares every
    /// statement (which needs the tables). Null with a reason.
    static std::unique_ptr<Connection> open(const Settings& settings, bool prepare,
                                            std::string& error) {
        // At least one second, because libpq takes zero as no limit.
        const std::string connectTimeout =
            std::to_string(std::max<std::chrono::seconds::rep>(settings.connectTimeout.count(), 1));
        // The conninfo is expanded in place of dbname; the connect timeout
        // after it overrides any of its own.
        const char* const keys[] = {"fallback_application_name", "dbname", "connect_timeout",
                                    nullptr};
        const char* const values[] = {"quv-tlog", settings.conninfo.c_str(), connectTimeout.c_str(),
                                      nullptr};
        // This call blocks until the connection stands or fails, bounded by the connect timeout.
        // The deadline kept by await applies only to what comes after it.
        PgConnHandle conn(PQconnectdbParams(keys, values, 1));
        if (!conn) {
            error = "cannot connect to the database: out of memory";
            return nullptr;
        }
        if (PQstatus(conn.get()) != CONNECTION_OK) {
            error = "cannot connect to the database: " + oneLine(PQerrorMessage(conn.get()));
            return nullptr;
        }
        // In blocking mode a large send could hang in libpq, where no deadline of ours reaches.
        if (PQsetnonblocking(conn.get(), 1) != 0) {
            error = "cannot use the database connection: " + oneLine(PQerrorMessage(conn.get()));
            return nullptr;
        }
        auto connection = std::make_unique<Connection>(std::move(conn), settings.answerWait());
        const auto waitMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(settings.answerWait());
        // Whole seconds rounded down, plus one: 35.5 s gives 36. The result is never 0, which
        // would mean the system's default.
        const auto keepalive =
            std::chrono::duration_cast<std::chrono::seconds>(settings.answerWait()).count() + 1;
        // The server's side of every timeout: each statement's, an open
        // transaction left idle (its holder gone without closing) well past
        // any wait of ours, and keepalives so that a session whose client
        // vanished (and a publisher lock it held) is noticed.
        const std::string session =
            "SET client_min_messages = warning; SET synchronous_commit = on;"
            " SET statement_timeout = " +
            std::to_string(settings.statementTimeout.count()) +
            "; SET idle_in_transaction_session_timeout = " + std::to_string(2 * waitMs.count()) +
            "; SET tcp_keepalives_idle = " + std::to_string(keepalive) +
            "; SET tcp_keepalives_interval = " + std::to_string(keepalive) +
            "; SET tcp_keepalives_count = 3";
        // These settings are made outside any explicit transaction, so a later ROLLBACK does not
        // undo them and a pooled connection keeps them.
        if (!connection->simple(session.c_str(), error)) {
            error = "cannot set up the database session: " + error;
            return nullptr;
        }
        // A new log has no tables to prepare against, so PgStorage::open passes false and prepares
        // once it has made them.
        if (prepare && !connection->prepareAll(error)) return nullptr;
        return connection;
    }

    // Expects a connection already in non-blocking mode. The wait is how long each statement, or
    // string of statements, may take from sending to the end of its answer.
    Connection(PgConnHandle conn, Clock::duration wait) : conn_(std::move(conn)), wait_(wait) {}

    // Waits for each answer before the next statement and stops at the first failure. A session
    // keeps the names, so this must run only once on a connection.
    bool prepareAll(std::string& error) {
        for (const Statement& statement : kPrepared) {
            if (PQsendPrepare(conn_.get(), statement.name, statement.sql, 0, nullptr) == 0) {
                return lose(error,
                            "cannot send to the database: " + oneLine(PQerrorMessage(conn_.get())));
            }
            if (!finish(error)) {
                error = std::string("cannot prepare ") + statement.name + ": " + error;
                return false;
            }
        }
        return true;
    }

    /// SQL text without parameters (one statement or several); the last
    /// result when every statement succeeded.
    PgResult simple(const char* sql, std::string& error) {
        if (PQsendQuery(conn_.get(), sql) == 0) {
            lose(error, "cannot send to the database: " + oneLine(PQerrorMessage(conn_.get())));
            return nullptr;
        }
        return finish(error);
    }

    /// One statement with text parameters, not prepared.
    PgResult query(const char* sql, const std::vector<std::string>& params, std::string& error) {
        // libpq copies the values while it sends, so the pointers need to last only for that call.
        // They are read as C strings, so a parameter must not hold a NUL byte.
        std::vector<const char*> values;
        for (const std::string& p : params) values.push_back(p.c_str());
        if (PQsendQueryParams(conn_.get(), sql, static_cast<int>(values.size()), nullptr,
                              values.data(), nullptr, nullptr, 0) == 0) {
            lose(error, "cannot send to the database: " + oneLine(PQerrorMessage(conn_.get())));
            return nullptr;
        }
        return finish(error);
    }

    /// A prepared statement with text parameters.
    PgResult prepared(const Statement& statement, const std::vector<std::string>& params,
                      std::string& error) {
        std::vector<const char*> values;
        for (const std::string& p : params) values.push_back(p.c_str());
        // Sends only the name and the values. The types come from the casts in the statement's
        // text.
        if (PQsendQueryPrepared(conn_.get(), statement.name, static_cast<int>(values.size()),
                                values.data(), nullptr, nullptr, 0) == 0) {
            lose(error, "cannot send to the database: " + oneLine(PQerrorMessage(conn_.get())));
            return nullptr;
        }
        return finish(error);
    }

    /// Gone, or in a state nobody knows: never used again.
    bool lost() const { return lost_; }
    /// Lost because no answer came in time.
    bool timedOut() const { return timedOut_; }
    /// Statements the server answered since the connection was taken.
    unsigned answered() const { return answered_; }
    // Starts a new count for this use, so that zero answers later means that this caller's first
    // statement got none, the condition for trying again.
    void taken() { answered_ = 0; }
    /// Outside any transaction, fit for the next call.
    bool idle() const { return !lost_ && PQtransactionStatus(conn_.get()) == PQTRANS_IDLE; }
    // A transaction in which a statement failed counts as well, since it too stays open until it
    // is rolled back.
    bool inTransaction() const {
        const PGTransactionStatusType status = PQtransactionStatus(conn_.get());
        return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
    }

private:
    // The mark is never taken back. Returning false lets a bool function give up and report in a
    // single statement.
    bool lose(std::string& error, std::string why) {
        lost_ = true;
        error = std::move(why);
        return false;
    }

    // Waits for `events` on the socket until `deadline`.
    bool await(short events, Clock::time_point deadline, short& revents, std::string& error) {
        for (;;) {
            // Rounded up, so that the last fraction of a millisecond waits 1 ms instead of
            // counting as no time left.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                timedOut_ = true;
                const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(wait_);
                return lose(error, "no answer from the database within " +
                                       std::to_string(waited.count()) + " ms");
            }
            pollfd fd{PQsocket(conn_.get()), events, 0};
            if (fd.fd < 0) return lose(error, "the connection to the database is closed");
            // Waits at most a minute at a time, which keeps the value within poll's int. The loop
            // comes back until the deadline itself has passed.
            const auto slice = std::min<std::chrono::milliseconds::rep>(left.count(), 60000);
            const int ready = ::poll(&fd, 1, static_cast<int>(slice));
            // A signal cut the wait short. The deadline is a point in time, so trying again does
            // not lengthen it.
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) {
                return lose(error,
                            std::string("cannot wait for the database: ") + std::strerror(errno));
            }
            if (ready == 0) continue;
            // May hold only error or hang-up bits. These are no failure here, as the next libpq
            // call on the socket reports the trouble with its own message.
            revents = fd.revents;
            return true;
        }
    }

    // Sends what is queued and collects the answer: the first failed
    // result, else the last one.
    PgResult finish(std::string& error) {
        PGconn* conn = conn_.get();
        // One deadline covers both sending and receiving, so a server that answers in small pieces
        // cannot stretch the wait.
        const Clock::time_point deadline = Clock::now() + wait_;
        for (;;) {
            const int flushed = PQflush(conn);
            if (flushed == 0) break;
            if (flushed < 0) {
                lose(error, "cannot send to the database: " + oneLine(PQerrorMessage(conn)));
                return nullptr;
            }
            short revents = 0;
            // Reading is awaited as well, because a server that cannot get rid of its output may
            // stop taking input, and then both sides would wait for each other.
            if (!await(POLLIN | POLLOUT, deadline, revents, error)) return nullptr;
            if ((revents & POLLIN) != 0 && PQconsumeInput(conn) == 0) {
                lose(error,
                     "the connection to the database was lost: " + oneLine(PQerrorMessage(conn)));
                return nullptr;
            }
        }
        PgResult chosen;
        for (;;) {
            // PQgetResult would block while the answer is incomplete, so input is gathered under
            // the deadline first.
            while (PQisBusy(conn) != 0) {
                short revents = 0;
                if (!await(POLLIN, deadline, revents, error)) return nullptr;
                if (PQconsumeInput(conn) == 0) {
                    lose(error, "the connection to the database was lost: " +
                                    oneLine(PQerrorMessage(conn)));
                    return nullptr;
                }
            }
            // Has to be called until it returns null, even after a failure, or the connection
            // would not accept another command.
            PgResult next(PQgetResult(conn));
            if (!next) break;
            // Once a failed result is held it is not replaced. For BEGIN followed by a LOCK that
            // fails, the error of the LOCK is what the caller sees.
            if (!chosen || succeeded(chosen.get())) chosen = std::move(next);
        }
        // Tested before the answer is counted: a message with which the server closes the session
        // is not an answer, and State::call may then try again.
        if (PQstatus(conn) == CONNECTION_BAD) {
            lose(error,
                 "the connection to the database was lost: " +
                     oneLine(chosen ? PQresultErrorMessage(chosen.get()) : PQerrorMessage(conn)));
            return nullptr;
        }
        if (!chosen) {
            error = "the database gave no result";
            return nullptr;
        }
        // An SQL error counts too, since it shows that the server received and handled the
        // statement.
        ++answered_;
        if (!succeeded(chosen.get())) {
            error = oneLine(PQresultErrorMessage(chosen.get()));
            // Makes sure a failure has a reason, if only the name of its status.
            if (error.empty()) error = PQresStatus(PQresultStatus(chosen.get()));
            return nullptr;
        }
        return chosen;
    }

    PgConnHandle conn_;
    Clock::duration wait_;
    bool lost_ = false;
    bool timedOut_ = false;
    unsigned answered_ = 0;
};

// With 12 entries held and an append meant for 10 it reads "the log holds 12 entries, not the 10
// this append extends".
std::string refusal(std::uint64_t held, std::uint64_t first) {
    return "the log holds " + std::to_string(held) + " entries, not the " + std::to_string(first) +
           " this append extends";
}

}  // namespace pg_link

using namespace pg_link;

// Shared by all threads that use the storage. Each mutex guards its own group of fields, while a
// connection taken from the pool belongs to one thread until it is given back. Settings, resolve
// timeout and identity are set during open and only read afterwards.
struct PgStorage::State {
    pg_link::Settings settings;
    std::chrono::seconds resolveTimeout{};
    layout::Identity identity;
    // The highest count any answer has shown. Another instance may have appended since, so it is a
    // lower bound until refresh or a read raises it.
    std::atomic<std::uint64_t> size{0};

    std::mutex poolMutex;
    std::vector<std::unique_ptr<Connection>> idle;  ///< guarded by poolMutex

    std::mutex checkpointMutex;
    std::string latest;  ///< the newest checkpoint seen; guarded by checkpointMutex
    std::uint64_t latestSize = 0;

    std::mutex publisherMutex;
    // Kept out of the pool because the lock lives and dies with its session. A pooled connection
    // may be closed at any time or serve another caller.
    std::unique_ptr<Connection> publisher;  ///< the session of the publisher lock
    bool publisherHeld = false;

    // Limits the connections waiting for use, not those open: as many as there are concurrent
    // calls may exist, and those over the limit are closed when given back.
    static constexpr std::size_t kMaxIdle = 8;

    // Only ever raises the size. A failed exchange loads the current value and the test runs
    // again, so when 12 and 11 arrive together on a known 10, the result is 12 in either order.
    void learnSize(std::uint64_t count) {
        std::uint64_t known = size.load(std::memory_order_relaxed);
        while (known < count && !size.compare_exchange_weak(known, count, std::memory_order_release,
                                                            std::memory_order_relaxed)) {
        }
    }

    void learnCheckpoint(std::uint64_t checkpointSize, std::string note) {
        const std::lock_guard<std::mutex> lock(checkpointMutex);
        // An answer that arrives late with a smaller checkpoint does not replace a newer one,
        // while one of equal size does.
        if (latest.empty() || checkpointSize >= latestSize) {
            latest = std::move(note);
            latestSize = checkpointSize;
        }
    }

    // The pool's mutex is held only while a connection is picked. Opening one can take seconds and
    // happens after the mutex is released, so other callers are not held up.
    std::unique_ptr<Connection> take(bool mayReuse, bool& reused, std::string& error) {
        reused = false;
        if (mayReuse) {
            const std::lock_guard<std::mutex> lock(poolMutex);
            if (!idle.empty()) {
                std::unique_ptr<Connection> connection = std::move(idle.back());
                idle.pop_back();
                connection->taken();
                reused = true;
                return connection;
            }
        }
        return Connection::open(settings, true, error);
    }

    // Every way out of a call ends here, and the bodies rely on it: they return on failure with
    // their transaction open and leave the rollback to this method.
    void give(std::unique_ptr<Connection> connection) {
        if (connection->inTransaction()) {
            std::string ignored;
            connection->simple("ROLLBACK", ignored);
        }
        // Only a connection outside any transaction goes back. Any other is closed when this
        // method returns, and a lost one takes the idle ones with it.
        if (!connection->idle()) {
            if (connection->lost()) dropIdle();
            return;
        }
        const std::lock_guard<std::mutex> lock(poolMutex);
        if (idle.size() < kMaxIdle) idle.push_back(std::move(connection));
    }

    // A connection found dead: the idle ones most likely are too (a restart,
    // a failover).
    void dropIdle() {
        // The list is emptied under the mutex but destroyed after its scope, so that closing the
        // connections does not hold up the other threads.
        std::vector<std::unique_ptr<Connection>> dropped;
        {
            const std::lock_guard<std::mutex> lock(poolMutex);
            dropped.swap(idle);
        }
    }

    // Runs `body` on a connection of the pool. When its first statement found
    // a pooled connection dead (nothing reached the database), once more on
    // a new one.
    template <typename Body>
    bool call(const Body& body, std::string& error) {
        // Runs at most twice, since the second round never reuses a connection. A body may
        // therefore start over and must reset whatever it fills. After a success the error string
        // may still hold the first round's message, so it means something only when the result is
        // false.
        for (int attempt = 0;; ++attempt) {
            bool reused = false;
            std::unique_ptr<Connection> connection = take(attempt == 0, reused, error);
            if (!connection) return false;
            const bool ok = body(*connection, error);
            // All of these must hold for a second try: a pooled connection, lost, not by a
            // timeout, and no statement answered. After a timeout the server may still be working
            // on the statement, so repeating it could do the work twice.
            const bool deadOnArrival = !ok && reused && connection->lost() &&
                                       !connection->timedOut() && connection->answered() == 0;
            // Given back before the next round, so that a lost connection has emptied the pool by
            // then.
            give(std::move(connection));
            if (!deadOnArrival) return ok;
        }
    }

    // After the answer to the COMMIT of entries [first, first + lines.size())
    // was lost: whether they were committed.
    bool resolveCommit(std::uint64_t first, const std::vector<std::string>& lines,
                       std::string& error) {
        // Kept aside because error is written anew below, while the final message should still
        // tell what went wrong with the COMMIT.
        const std::string lost = error;
        // Needs at least one line, which append ensures by handling an empty list earlier. Three
        // lines from 100 end at 102.
        const std::uint64_t last = first + lines.size() - 1;
        const std::vector<std::string> asked = {numberArray({first, last})};
        const Clock::time_point deadline = Clock::now() + resolveTimeout;
        constexpr auto kPause = std::chrono::milliseconds(200);
        std::string why;
        for (;;) {
            // A new connection on every round, since the pooled ones may have died with the one
            // that was lost.
            std::unique_ptr<Connection> connection = Connection::open(settings, true, why);
            if (connection) {
                // Its own transaction: it waits until the one whose answer was
                // lost has ended (that one holds the counter row until then),
                // so that what the next statement reads is its outcome.
                PgResult counter = connection->prepared(kLockCounter, {}, why);
                // A statement of its own, so its snapshot is taken after the wait for the counter
                // row is over and includes what the other transaction committed.
                PgResult found = counter ? connection->prepared(kFindLines, asked, why) : nullptr;
                std::uint64_t next = 0;
                if (found && numberAt(counter.get(), 0, 0, next)) {
                    learnSize(next);
                    std::optional<std::string> atFirst;
                    std::optional<std::string> atLast;
                    for (int row = 0; row < PQntuples(found.get()); ++row) {
                        std::uint64_t index = 0;
                        if (!numberAt(found.get(), row, 0, index)) continue;
                        if (index == first) atFirst = textAt(found.get(), row, 1);
                        if (index == last) atLast = textAt(found.get(), row, 1);
                    }
                    give(std::move(connection));
                    // The entries of an append are inserted in one transaction, so the first and
                    // last stand for all of them. Comparing the texts, not just the indexes, tells
                    // this append from another writer's at the same place. An entry not found
                    // never equals a line.
                    if (atFirst == lines.front() && atLast == lines.back()) return true;
                    // Here the outcome is known: the append left nothing behind.
                    error = lost + "; entries " + std::to_string(first) + " to " +
                            std::to_string(last) + " were not committed";
                    return false;
                }
            }
            // Stops when another pause would reach the deadline. The outcome then stays open and
            // the message says so: unlike the case above, the entries may be in the log.
            if (Clock::now() + kPause >= deadline) {
                error = "the outcome of the commit of entries " + std::to_string(first) + " to " +
                        std::to_string(last) + " is unknown (" + lost +
                        "), and could not be found out in " +
                        std::to_string(resolveTimeout.count()) + " s: " + why;
                return false;
            }
            std::this_thread::sleep_for(kPause);
        }
    }
};

PgStorage::PgStorage(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defined where State is complete. Destroying it closes every session, and closing the publisher's
// releases its lock on the server.
PgStorage::~PgStorage() = default;

std::uint64_t PgStorage::size() const { return state_->size.load(std::memory_order_acquire); }

// Works in one transaction from the check for the tables' creation to the end of the checks. An
// early return destroys the connection, which rolls everything back, so a refused open leaves no
// tables or identity behind.
std::unique_ptr<PgStorage> PgStorage::open(const PgStorageOptions& options, std::string& error) {
    if (!validKeyName(options.identity.origin)) {
        error = "the origin is not printable ASCII without spaces and '+'";
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->settings = {options.conninfo, options.statementTimeout, options.connectTimeout};
    state->resolveTimeout = options.resolveTimeout;
    state->identity = options.identity;
    std::unique_ptr<Connection> connection = Connection::open(state->settings, false, error);
    if (!connection) return nullptr;
    const auto fail = [&error](const std::string& why) {
        error = "cannot open the log's database: " + why;
        return nullptr;
    };
    std::string why;
    // Asked before the transaction begins, because the answer decides how it begins.
    PgResult present = connection->query(kSchemaPresent, {}, why);
    if (!present) return fail("cannot look for its tables: " + why);
    // Both texts leave a transaction open, as the schema starts with its own BEGIN and has no
    // COMMIT. When it did run, its advisory lock is held until the COMMIT below.
    if (!connection->simple(fieldIs(present.get(), 0, 0, "t") ? "BEGIN" : kSchema, why)) {
        return fail("cannot make its tables: " + why);
    }
    const std::string identityText = layout::formatIdentity(options.identity);
    PgResult recorded;
    // Inserts first and reads afterwards: a new database takes the configured identity, while an
    // existing one answers with its own, which is then compared.
    if (!connection->query(kRecordIdentity, {identityText}, why) ||
        !(recorded = connection->query(kReadIdentity, {}, why))) {
        return fail("cannot read its identity: " + why);
    }
    layout::Identity identity;
    if (PQntuples(recorded.get()) != 1 ||
        !layout::parseIdentity(textAt(recorded.get(), 0, 0), identity, why)) {
        return fail("its identity record cannot be read: " + why);
    }
    // The origin and key are compared before anything else is read, since the checkpoint check
    // below would fail in a less telling way on another log's data.
    if (!layout::sameIdentity(identity, options.identity)) {
        error = "the database holds the log of origin " + identity.origin + " and key " +
                formatVerifierKey(identity.key) + ", not of origin " + options.identity.origin +
                " and key " + formatVerifierKey(options.identity.key) +
                " as configured: a log keeps its origin and key for life";
        return nullptr;
    }
    PgResult held = connection->query(kOpenState, {}, why);
    std::uint64_t next = 0;
    if (!held || !numberAt(held.get(), 0, 0, next)) return fail("cannot read its counter: " + why);
    // The newest entry and hash must be those the counter gives, and the
    // newest checkpoint within the entries and of this log's key.
    const auto agrees = [&](int column, std::uint64_t count) {
        // With a count of 0 the column must be null, as there are no rows. With 3 entries the
        // newest index must be 2, so both a missing and a surplus row at the end are found.
        std::uint64_t newest = 0;
        return count == 0 ? PQgetisnull(held.get(), 0, column) != 0
                          : numberAt(held.get(), 0, column, newest) && newest == count - 1;
    };
    if (!agrees(1, next) || !agrees(2, postOrderCount(next))) {
        return fail("its counter says " + std::to_string(next) +
                    " entries, but its newest entry or tree hash is another");
    }
    std::uint64_t keptSize = 0;
    std::string kept;
    // Null when no checkpoint has been kept yet, in which case the text stays empty and the size
    // 0.
    if (PQgetisnull(held.get(), 0, 3) == 0) {
        Checkpoint checkpoint;
        kept = textAt(held.get(), 0, 4);
        // The size column must agree with the size inside the signed note, and neither may go
        // beyond the counter. The note is thus checked as a signed statement and not merely read.
        if (!numberAt(held.get(), 0, 3, keptSize) ||
            !verifyCheckpoint(kept, options.identity.key, options.identity.origin, checkpoint,
                              why) ||
            checkpoint.size != keptSize || keptSize > next) {
            // The reason is empty when the note itself verifies and only the sizes disagree.
            return fail(
                "its newest checkpoint is not one of this log's key and origin within its " +
                std::to_string(next) + " entries" + (why.empty() ? "" : ": " + why));
        }
    }
    if (!connection->simple("COMMIT", why) || !connection->prepareAll(why)) return fail(why);
    // No other thread knows this state yet, so the fields are set without their mutexes.
    state->size.store(next);
    state->latest = std::move(kept);
    state->latestSize = keptSize;
    // The connection that did the checks becomes the first one in the pool, now with its
    // statements prepared.
    state->give(std::move(connection));
    return std::unique_ptr<PgStorage>(new PgStorage(std::move(state)));
}

// Learns of entries that other instances have appended. The size can only rise by it.
bool PgStorage::refresh(std::string& error) {
    State& s = *state_;
    return s.call(
        [&](Connection& c, std::string& e) {
            PgResult counter = c.prepared(kReadCounter, {}, e);
            std::uint64_t next = 0;
            if (!counter || !numberAt(counter.get(), 0, 0, next)) {
                // A failed statement has already left its reason. This covers an answer that came
                // but holds no usable count.
                if (e.empty()) e = "the log's counter cannot be read";
                return false;
            }
            s.learnSize(next);
            return true;
        },
        error);
}

// Adds the lines and the tree hashes they complete, all or none, and only when the log holds
// exactly `first` entries. The checks and the parameters are done before a connection is taken, so
// the counter row is locked no longer than the statements take.
bool PgStorage::append(std::uint64_t first, const std::vector<std::string>& lines,
                       const std::vector<Hash>& hashes, std::string& error) {
    State& s = *state_;
    // The order keeps the arithmetic in range: the subtraction cannot wrap once first is known to
    // be small enough, and the sum then fits too.
    if (first > kMaxBigint || lines.size() > kMaxBigint - first ||
        hashes.size() != postOrderCount(first + lines.size()) - postOrderCount(first)) {
        error = "an append's hashes are not those its lines complete";
        return false;
    }
    std::vector<std::string> digests;
    std::vector<std::uint64_t> spids;
    std::vector<std::uint64_t> keyIds;
    // The columns findNewest searches are taken from the line itself, so they cannot disagree with
    // the text that is stored.
    for (const std::string& line : lines) {
        Entry entry;
        std::string why;
        if (!parseEntry(line, entry, why)) {
            error = "not a log entry: " + why;
            return false;
        }
        digests.push_back(quv::hex::encode(entry.dataSha256.data(), entry.dataSha256.size()));
        spids.push_back(entry.spid);
        keyIds.push_back(entry.keyId);
    }
    // Nothing to write, so only the count is compared, without a transaction. The rest of the
    // method needs a first and a last line.
    if (lines.empty()) {
        return s.call(
            [&](Connection& c, std::string& e) {
                PgResult counter = c.prepared(kReadCounter, {}, e);
                std::uint64_t next = 0;
                if (!counter || !numberAt(counter.get(), 0, 0, next)) return false;
                s.learnSize(next);
                if (next == first) return true;
                e = refusal(next, first);
                return false;
            },
            error);
    }
    // Hashes travel as hex in a text array, and the statement decodes them.
    std::vector<std::string> hashTexts;
    hashTexts.reserve(hashes.size());
    for (const Hash& hash : hashes) hashTexts.push_back(quv::hex::encode(hash.data(), hash.size()));
    const std::vector<std::string> entryParams = {std::to_string(first), textArray(lines),
                                                  textArray(digests), numberArray(spids),
                                                  numberArray(keyIds)};
    const std::vector<std::string> hashParams = {std::to_string(postOrderCount(first)),
                                                 textArray(hashTexts)};
    const std::vector<std::string> counterParams = {std::to_string(first + lines.size())};
    // These carry the kind of failure out of the body. The body clears them at its start because
    // it may run a second time.
    bool unknown = false;
    bool refused = false;
    const bool committed = s.call(
        [&](Connection& c, std::string& e) {
            unknown = false;
            refused = false;
            PgResult counter;
            std::uint64_t next = 0;
            // The counter row is locked before anything is inserted, so a second writer waits here
            // and then sees the count the first one left.
            if (!c.simple("BEGIN", e) || !(counter = c.prepared(kLockCounter, {}, e))) return false;
            if (!numberAt(counter.get(), 0, 0, next)) {
                e = "the log's counter cannot be read";
                return false;
            }
            // Another writer was faster, or the caller's count is old. Learning the true count
            // lets the caller find out through size() and start from there.
            if (next != first) {
                s.learnSize(next);
                refused = true;
                e = refusal(next, first);
                return false;
            }
            // A failure leaves the transaction open and the give in State::call rolls it back, so
            // entries, hashes and counter stay together.
            if (!c.prepared(kInsertEntries, entryParams, e) ||
                !c.prepared(kInsertHashes, hashParams, e) ||
                !c.prepared(kSetCounter, counterParams, e)) {
                return false;
            }
            PgResult done = c.simple("COMMIT", e);
            // The server also answers the COMMIT of a failed transaction without an error, but
            // with the tag ROLLBACK, so the tag has to be compared.
            if (done && std::strcmp(PQcmdStatus(done.get()), "COMMIT") == 0) return true;
            // Whatever else came back (no answer, a lost connection, an
            // error of a session being ended), the database is asked.
            if (done)
                e = std::string("the database answered COMMIT with ") + PQcmdStatus(done.get());
            // Set only after COMMIT was sent. A failure before that point is definite, as the
            // transaction cannot have been committed.
            unknown = true;
            return false;
        },
        error);
    if (committed) {
        s.learnSize(first + lines.size());
        return true;
    }
    if (unknown) return s.resolveCommit(first, lines, error);
    // A refusal is no fault of the database and keeps its own words.
    if (!refused) error = "cannot append to the log's database: " + error;
    return false;
}

// Gives one hash for each position, in the order asked for, or nothing at all. Asking for 7, 3, 7
// returns three hashes from two rows.
bool PgStorage::readHashes(const std::vector<std::uint64_t>& positions, std::vector<Hash>& out,
                           std::string& error) const {
    out.clear();
    if (positions.empty()) return true;
    for (const std::uint64_t position : positions) {
        // Larger numbers would fail in the server's cast to bigint, with an error that says
        // nothing about the tree.
        if (position > kMaxBigint) {
            error = "hash " + std::to_string(position) + " is beyond the log's tree";
            return false;
        }
    }
    const std::vector<std::string> params = {numberArray(positions)};
    std::unordered_map<std::uint64_t, Hash> found;
    const bool ok = state_->call(
        [&](Connection& c, std::string& e) {
            // The body may run twice, so what an earlier round gathered is dropped.
            found.clear();
            PgResult rows = c.prepared(kReadHashes, params, e);
            if (!rows) return false;
            for (int row = 0; row < PQntuples(rows.get()); ++row) {
                std::uint64_t position = 0;
                Hash hash{};
                if (!numberAt(rows.get(), row, 0, position) ||
                    !decodeHash(PQgetvalue(rows.get(), row, 1), hash)) {
                    e = "the log's database holds a damaged tree hash";
                    return false;
                }
                found[position] = hash;
            }
            return true;
        },
        error);
    if (!ok) {
        error = "cannot read the log's tree from its database: " + error;
        return false;
    }
    out.reserve(positions.size());
    for (const std::uint64_t position : positions) {
        const auto it = found.find(position);
        // The query leaves out positions that do not exist, so a gap shows only here.
        if (it == found.end()) {
            out.clear();
            error = "hash " + std::to_string(position) + " is beyond the log's tree";
            return false;
        }
        out.push_back(it->second);
    }
    return true;
}

// Returns up to count lines from start, fewer only at the end of the log. A start equal to the
// count gives no lines and succeeds, a larger one fails.
bool PgStorage::readLines(std::uint64_t start, std::uint64_t count, std::vector<std::string>& out,
                          std::string& error) const {
    out.clear();
    // Answered from the known size without asking the database. A start beyond it goes on, since
    // the log may have grown in the meantime.
    if (count == 0 && start <= size()) return true;
    if (start > kMaxBigint) {
        error = "beyond the log";
        return false;
    }
    // The end is exclusive and capped at the largest bigint, so a huge count means the rest of the
    // log and the sum cannot wrap. From 5 with a count of 10 it is 15.
    const std::uint64_t end = start + std::min(count, kMaxBigint - start);
    const std::vector<std::string> params = {std::to_string(start), std::to_string(end)};
    std::uint64_t next = 0;
    const bool ok = state_->call(
        [&](Connection& c, std::string& e) {
            out.clear();
            PgResult rows = c.prepared(kReadLines, params, e);
            // Every row carries the counter, and the left join gives a row even when no entry is
            // in the range, so the count is there in either case.
            if (!rows || !numberAt(rows.get(), 0, 0, next)) return false;
            for (int row = 0; row < PQntuples(rows.get()); ++row) {
                // This is the row of an empty range: it has the counter but no entry.
                if (PQgetisnull(rows.get(), row, 1) != 0) continue;
                std::uint64_t index = 0;
                // The rows are sorted, so each index must be the next expected one. Reading from 5
                // and getting 5 and 7 stops at the second with entry 6 missing.
                if (!numberAt(rows.get(), row, 1, index) || index != start + out.size()) {
                    e = "the log's database lacks entry " + std::to_string(start + out.size());
                    return false;
                }
                out.push_back(textAt(rows.get(), row, 2));
            }
            return true;
        },
        error);
    if (!ok) {
        out.clear();
        error = "cannot read the log's entries from its database: " + error;
        return false;
    }
    state_->learnSize(next);
    if (start > next) {
        out.clear();
        error = "beyond the log";
        return false;
    }
    // The loop finds gaps between rows but not rows missing at the end. With 12 entries, a start
    // of 10 and a count of 5, exactly 2 lines must have come.
    if (out.size() != std::min(count, next - start)) {
        out.clear();
        error = "the log's database lacks entries below its count of " + std::to_string(next);
        return false;
    }
    return true;
}

// Finding no such entry is a success with no index, and only a failed lookup returns false.
bool PgStorage::findNewest(const Hash& dataSha256, std::uint32_t spid, std::uint32_t keyId,
                           std::optional<std::uint64_t>& index, std::string& error) const {
    index.reset();
    const std::vector<std::string> params = {quv::hex::encode(dataSha256.data(), dataSha256.size()),
                                             std::to_string(spid), std::to_string(keyId)};
    const bool ok = state_->call(
        [&](Connection& c, std::string& e) {
            index.reset();
            PgResult rows = c.prepared(kFindNewest, params, e);
            if (!rows) return false;
            if (PQntuples(rows.get()) == 0) return true;
            std::uint64_t found = 0;
            if (!numberAt(rows.get(), 0, 0, found)) {
                e = "the log's database gave no index";
                return false;
            }
            index = found;
            return true;
        },
        error);
    if (!ok) {
        error = "cannot look the entry up in the log's database: " + error;
        return false;
    }
    // An entry at index 41 proves that the log holds at least 42.
    if (index) state_->learnSize(*index + 1);
    return true;
}

// Keeps a checkpoint only if it is larger than the newest one kept and covers no more entries than
// the log holds. Offering the kept one again succeeds. Its signature is not looked at here.
bool PgStorage::keepCheckpoint(const std::string& note, const Checkpoint& checkpoint,
                               std::string& error) {
    State& s = *state_;
    if (checkpoint.size > kMaxBigint) {
        error = "a checkpoint beyond the log";
        return false;
    }
    const std::vector<std::string> params = {std::to_string(checkpoint.size), note};
    bool refused = false;
    const bool ok = s.call(
        [&](Connection& c, std::string& e) {
            refused = false;
            // The table lock serialises keepers (readers go on): the newest
            // read below stays the newest until this commits.
            PgResult newest;
            PgResult counter;
            // The table is locked before anything is read, as a newest checkpoint read earlier
            // could be out of date by the time the lock is granted.
            if (!c.simple("BEGIN; LOCK TABLE tlog_checkpoints IN SHARE ROW EXCLUSIVE MODE", e) ||
                !(newest = c.prepared(kLatestCheckpoint, {}, e)) ||
                !(counter = c.prepared(kReadCounter, {}, e))) {
                return false;
            }
            std::uint64_t next = 0;
            std::uint64_t keptSize = 0;
            // Without a kept checkpoint the size stays 0, so any size up to the counter is
            // accepted, 0 included.
            const bool anyKept = PQntuples(newest.get()) == 1;
            if (!numberAt(counter.get(), 0, 0, next) ||
                (anyKept && !numberAt(newest.get(), 0, 0, keptSize))) {
                e = "the log's counter or newest checkpoint cannot be read";
                return false;
            }
            s.learnSize(next);
            // Set around the checks: a return from here on is a refusal with a complete message,
            // until the flag is cleared again before the insert.
            refused = true;
            if (checkpoint.size < keptSize || checkpoint.size > next) {
                e = "a checkpoint of " + std::to_string(checkpoint.size) +
                    " entries does not extend the kept one of " + std::to_string(keptSize) +
                    " within the log's " + std::to_string(next) + " entries";
                return false;
            }
            if (anyKept && checkpoint.size == keptSize) {
                // Returns without a COMMIT. Nothing was written, and giving the connection back
                // rolls the transaction back and frees the table lock.
                if (textAt(newest.get(), 0, 1) == note) return true;  // kept already
                e = "another checkpoint of " + std::to_string(keptSize) + " entries is kept";
                return false;
            }
            refused = false;
            PgResult done;
            // A lost answer to this COMMIT is reported as a failure even if the checkpoint was
            // kept. Calling again with the same note settles it, because the check above then
            // finds it.
            if (!c.prepared(kInsertCheckpoint, params, e) || !(done = c.simple("COMMIT", e)))
                return false;
            if (std::strcmp(PQcmdStatus(done.get()), "COMMIT") != 0) {
                e = "the database rolled the checkpoint back";
                return false;
            }
            return true;
        },
        error);
    if (!ok) {
        if (!refused) error = "cannot keep the checkpoint in the log's database: " + error;
        return false;
    }
    s.learnCheckpoint(checkpoint.size, note);
    return true;
}

// Asks the database, since another instance may have kept a newer one. When that fails, the reason
// is dropped and the newest checkpoint known in memory is returned, which is empty if there is
// none.
std::string PgStorage::latestCheckpoint() const {
    State& s = *state_;
    std::string error;
    std::uint64_t newestSize = 0;
    std::string newest;
    const bool ok = s.call(
        [&](Connection& c, std::string& e) {
            PgResult rows = c.prepared(kLatestCheckpoint, {}, e);
            if (!rows) return false;
            if (PQntuples(rows.get()) == 0) return true;
            if (!numberAt(rows.get(), 0, 0, newestSize)) return false;
            newest = textAt(rows.get(), 0, 1);
            return true;
        },
        error);
    if (ok && !newest.empty()) s.learnCheckpoint(newestSize, std::move(newest));
    // Locked only now because learnCheckpoint takes the same mutex, and locking it twice in one
    // thread would hang. The text is copied while the lock is held.
    const std::lock_guard<std::mutex> lock(s.checkpointMutex);
    return s.latest;
}

// Asks for two things that would make an append fail: a server in recovery and a session that is
// read-only. It writes nothing.
bool PgStorage::probe(std::string& error) {
    const bool ok = state_->call(
        [&](Connection& c, std::string& e) {
            PgResult rows = c.prepared(kProbe, {}, e);
            if (!rows) return false;
            // Expects a clear "f", so a missing or null answer counts as being in recovery.
            if (!fieldIs(rows.get(), 0, 0, "f")) {
                e = "the database server is in recovery (a standby): the log cannot be appended "
                    "there";
                return false;
            }
            if (!fieldIs(rows.get(), 0, 1, "off")) {
                e = "the database session is read-only: the log cannot be appended there";
                return false;
            }
            return true;
        },
        error);
    if (!ok) error = "the log's database cannot take appends: " + error;
    return ok;
}

// Can be called again and again: when the lock is already held it only confirms that the session
// still lives. The mutex is kept during the exchange with the server, so a release in another
// thread waits for the outcome.
bool PgStorage::acquirePublisher(std::string& error) {
    State& s = *state_;
    const std::lock_guard<std::mutex> lock(s.publisherMutex);
    std::string why;
    if (s.publisher && s.publisherHeld) {
        s.publisher->taken();
        // An answer on this session proves that the lock is still ours, because the server drops
        // it only with the session or by an unlock.
        if (s.publisher->prepared(kAlive, {}, why)) return true;
        // The session is gone or unreachable, and the lock with it.
        s.publisher.reset();
        s.publisherHeld = false;
    }
    for (int attempt = 0;; ++attempt) {
        // A session left over from an earlier refusal or a release is used again if it is still
        // fit.
        const bool reused = s.publisher && s.publisher->idle();
        if (!reused) s.publisher = Connection::open(s.settings, true, why);
        if (!s.publisher) {
            error = "cannot take the publisher lock: " + why;
            return false;
        }
        s.publisher->taken();
        PgResult taken = s.publisher->prepared(kTryPublisher, {}, why);
        if (taken) {
            // The refusal is a proper answer, so the session is kept for the next try.
            if (!fieldIs(taken.get(), 0, 0, "t")) {
                error = "another instance holds the publisher lock";
                return false;
            }
            s.publisherHeld = true;
            return true;
        }
        // A session that was dead before it was asked is made anew once.
        const bool deadOnArrival = reused && s.publisher->lost() && !s.publisher->timedOut() &&
                                   s.publisher->answered() == 0;
        // A lost session is never idle, so it is dropped here and the next round has to open a new
        // one.
        if (!s.publisher->idle()) s.publisher.reset();
        // At most one more try, and only when a reused session turned out dead before it answered.
        // Any other failure is reported at once.
        if (!deadOnArrival || attempt > 0) {
            error = "cannot take the publisher lock: " + why;
            return false;
        }
    }
}

// Does nothing when the lock is not held. After a proper unlock the session stays open for the
// next acquirePublisher.
void PgStorage::releasePublisher() {
    State& s = *state_;
    const std::lock_guard<std::mutex> lock(s.publisherMutex);
    if (!s.publisher || !s.publisherHeld) return;
    // Cleared before the server is asked, since in either case below the lock is given up.
    s.publisherHeld = false;
    std::string ignored;
    PgResult released = s.publisher->prepared(kReleasePublisher, {}, ignored);
    // When the unlock did not answer, closing the session releases the lock.
    if (!released || !fieldIs(released.get(), 0, 0, "t")) s.publisher.reset();
}

}  // namespace quv::tlog
