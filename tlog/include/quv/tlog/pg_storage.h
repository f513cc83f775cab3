// The log's storage in a PostgreSQL database, which several service
// instances share: one log per database, through libpq.
//
// What it keeps (tables made at the first open, in one transaction):
//   tlog_identity     one row: the log's identity record (layout.h's text),
//                     written at the first open and compared at every one
//   tlog_counter      one row: `next`, the number of committed entries; the
//                     row every append locks, so that appends are serialised
//                     and indexes are gap-free (never a sequence, whose
//                     values a rolled-back append would skip)
//   tlog_entries      idx → line, with the line's data digest, SPID and
//                     KeyID in a btree index (data_sha256, spid, key_id, idx)
//                     for findNewest
//   tlog_hashes       post-order position → tree hash (merkle.h)
//   tlog_checkpoints  size → signed note; the newest is the largest size
//
// An append is one transaction: the counter row locked, refused unless it
// holds `first`, the entries and their hashes inserted in one statement
// each, the counter moved on, committed with synchronous_commit on. When
// COMMIT does not answer COMMIT (the connection dropped, no answer came in
// time, the session was ended) the append does not return until it has
// found out, on a new connection, what happened: it waits for the old transaction's lock on the
// counter row to go and then looks whether entry `first` and the last one
// hold exactly these lines. Committed: true. Not there: false. Still unknown
// after `resolveTimeout` (the database unreachable all that time): false,
// with a reason that says the outcome is unknown; a later read shows whether
// the lines are there. Success is never reported for lines not committed.
//
// Connections: a small pool; each call takes an idle connection (or makes
// one) and gives it back when it is healthy and outside a transaction, so
// that every thread that talks to the database has a connection of its own.
// Each connection has the connect timeout and, for the session, the
// statement timeout; the client waits for any answer at most the statement
// timeout plus the connect timeout, then drops the connection (a frozen
// server or network never hangs a call). A connection found dead is dropped
// with every idle one, and the next call connects anew: a multi-host
// conninfo with target_session_attrs=read-write lets libpq find the new
// primary. A call whose first statement found its pooled connection already
// dead is made once more on a new connection (nothing of it reached the
// database).
//
// size() is a cached count: it grows with this storage's appends and with
// every read that learns the counter (another instance may have appended),
// so it may lag the database; reads of entries and hashes that exist in the
// database work whatever it says.
//
// Exactly one instance signs checkpoints: the one that holds the publisher
// lock (acquirePublisher), a session advisory lock on a connection kept
// open for it. A holder whose session dies (its process, its host or its
// network gone; the server notices a silent one by its keepalives) loses
// the lock with it and another instance takes it.
// keepCheckpoint's own transaction refuses any checkpoint that does not
// extend the kept one, so even two publishers at once cannot shrink or fork
// what is kept.
#ifndef QUV_TLOG_PG_STORAGE_H
#define QUV_TLOG_PG_STORAGE_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quv/tlog/layout.h"
#include "quv/tlog/storage.h"

namespace quv::tlog {

struct PgStorageOptions {
    /// libpq's conninfo (keywords or a URI); may name several hosts, with
    /// target_session_attrs=read-write to reach the primary.
    std::string conninfo;
    /// The server's statement timeout for every statement of this storage.
    std::chrono::milliseconds statementTimeout{5000};
    /// libpq's connect_timeout, per host (libpq counts less than 2 s as 2 s).
    std::chrono::seconds connectTimeout{5};
    /// How long an append whose COMMIT answer was lost keeps trying to find
    /// out whether it committed before it reports failure as unknown.
    std::chrono::seconds resolveTimeout{30};
    /// The identity the database records for its log: written at the first
    /// open, and every later open must name the same.
    layout::Identity identity;
};

class PgStorage : public LogStorage {
public:
    /// Connects, makes the tables when they are missing (a role with
    /// SELECT, INSERT and UPDATE on them opens what its owner made), records
    /// the identity on first use or compares it, and checks that the
    /// counter, the newest entry and the newest hash agree and that the
    /// newest checkpoint carries the identity's key. Null with a reason
    /// otherwise.
    static std::unique_ptr<PgStorage> open(const PgStorageOptions& options, std::string& error);
    ~PgStorage() override;
    PgStorage(const PgStorage&) = delete;
    PgStorage& operator=(const PgStorage&) = delete;

    std::uint64_t size() const override;
    bool append(std::uint64_t first, const std::vector<std::string>& lines,
                const std::vector<Hash>& hashes, std::string& error) override;
    bool readHashes(const std::vector<std::uint64_t>& positions, std::vector<Hash>& out,
                    std::string& error) const override;
    bool readLines(std::uint64_t start, std::uint64_t count, std::vector<std::string>& out,
                   std::string& error) const override;
    bool findNewest(const Hash& dataSha256, std::uint32_t spid, std::uint32_t keyId,
                    std::optional<std::uint64_t>& index, std::string& error) const override;
    /// Refused when its size is below the kept one's or beyond the entries
    /// committed, or equal to the kept one's with another note.
    bool keepCheckpoint(const std::string& note, const Checkpoint& checkpoint,
                        std::string& error) override;
    /// The newest kept checkpoint; while the database cannot be read, the
    /// newest this storage has seen.
    std::string latestCheckpoint() const override;
    /// One statement with the timeouts; false too when the server is in
    /// recovery (a standby) or the session is read-only.
    bool probe(std::string& error) override;
    /// Reads the counter row: what every instance appended so far.
    bool refresh(std::string& error) override;

    /// Takes the publisher lock, or checks that this storage still holds it
    /// (its session alive). True when this storage holds it; false with a
    /// reason when another instance does or the database cannot be reached.
    /// A lock whose session died is gone: this then tries to take it anew.
    bool acquirePublisher(std::string& error);
    /// Gives the lock up (the session that held it is closed).
    void releasePublisher();

private:
    struct State;
    explicit PgStorage(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace quv::tlog

#endif  // QUV_TLOG_PG_STORAGE_H
