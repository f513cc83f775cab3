// The service's transparency log (tlog/README.md): the store every answered
// signature's entry goes to (through the audit log's group commit, audit.h),
// the checkpoints signed in the background so that one covers every entry
// within a second of its answer, the tiles published into a folder after
// each one (when configured), the answers of the four GET endpoints, and
// what health and metrics say of it: a failed entry write or checkpoint
// makes the service unhealthy until one succeeds again, each said once.
#ifndef QUV_SERVICE_TRANSPARENCY_LOG_H
#define QUV_SERVICE_TRANSPARENCY_LOG_H

#include "net/exchange.h"
#include "quv/protocol.h"
#include "quv/tlog/store.h"
#include "service_config.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quv_service {

/// A request's query (`a=1&b=2`) as its parameters: false with a reason for a
/// malformed one, a parameter given twice, or one not in `known`.
bool parseQuery(std::string_view query, std::initializer_list<const char*> known,
                std::map<std::string, std::string>& out, std::string& error);

/// The newest checkpoint and the size it covers.
struct NewestCheckpoint {
    std::string note;   ///< as served: the log's note with the witnesses' cosignatures so far
    std::uint64_t size = 0;
    std::string plain;  ///< the log's own note, as the store keeps it
};

class TransparencyLog {
public:
    /// How often the background thread looks for entries no checkpoint covers.
    static constexpr std::chrono::milliseconds kCheckpointInterval{200};
    /// While the tiles cannot be published, how often it is tried again.
    static constexpr std::chrono::milliseconds kPublishRetry{1000};
    /// The bound of one request to a witness (connect, send and answer).
    static constexpr std::chrono::milliseconds kWitnessTimeout{2000};
    /// Entries one GET /v1/log/entries answers at most.
    static constexpr std::uint64_t kMaxEntriesPerRequest = 1000;

    /// Opens the store (a notice about what was mended goes to standard
    /// error). Null with a reason when it cannot be opened (a directory that
    /// is no log yet: with the log-init line to run).
    static std::unique_ptr<TransparencyLog> open(const TransparencyLogConfig& config,
                                                 std::optional<gid_t> group, std::string& error);
    /// Publishes a checkpoint of what the log holds and starts the
    /// checkpoint thread: after checkAgainstAudit, which looks at the entries
    /// no checkpoint covers yet. False with a reason.
    bool start(std::string& error);

    /// The log-init command that makes this configuration's log.
    static std::string initCommand(const TransparencyLogConfig& config);
    ~TransparencyLog();
    TransparencyLog(const TransparencyLog&) = delete;
    TransparencyLog& operator=(const TransparencyLog&) = delete;

    quv::tlog::Store& store() { return *store_; }
    const quv::tlog::Store& store() const { return *store_; }
    /// The newest checkpoint as the checkpoint thread last kept or found it
    /// (null before start): read without any of the store's locks, for
    /// readers that must not wait for a checkpoint being kept. Its note
    /// carries the witnesses' cosignatures as they arrive.
    std::shared_ptr<const NewestCheckpoint> newestCheckpoint() const;

    /// Appends a batch's entries (the audit log's group commit): false with
    /// a reason as Store::append; a change between failing and working is
    /// said once on standard error.
    bool appendEntries(const std::vector<std::string>& lines, std::uint64_t& first,
                       std::string& error);

    /// The entries past the newest checkpoint against the audit lines that
    /// name entries (index and leaf hash, read from the audit log's tail;
    /// `complete` when the tail reaches back past the checkpoint). An audit
    /// line naming an entry the log lacks, or another entry at its index,
    /// refuses (false with a reason: the log was rolled back or changed); an
    /// entry no audit line names is counted and said (never answered: its
    /// request failed before its audit line), and kept.
    bool checkAgainstAudit(const std::map<std::uint64_t, std::string>& audited, bool complete,
                           std::string& error);

    /// Entries appended and synced, the checkpoint thread working.
    bool healthy() const;
    /// Lines in the Prometheus text format: the log's size, the newest
    /// checkpoint's size and age, failed entry writes and checkpoints,
    /// entries found at start without an audit line, and with a publish
    /// folder the size published there and the failed publications, with
    /// witnesses the failed submissions and the size last cosigned.
    std::string metricsText() const;
    /// The entry line of one signature; false when it cannot be one (a
    /// Quv-Hex-Id of another length than 24 or 44 digits).
    static bool entryFor(std::int32_t spid, std::int32_t keyId, const std::string& hexId,
                         const std::string& data, const std::vector<std::uint8_t>& signature,
                         const std::string& certificateFingerprint, std::string& line);

    /// The answer of a GET of one of the log's endpoints (text/plain; 400
    /// with the reason for a bad parameter, 404 beyond the tree).
    Response handle(quv::protocol::Operation operation, const Request& req) const;

private:
    TransparencyLog(TransparencyLogConfig config, std::unique_ptr<quv::tlog::Store> store);
    void checkpointLoop();
    void keepNewest(const std::string& note);
    void publishTiles(const std::string& note);
    void witnessLoop();
    bool cosign(std::size_t witness, const std::string& plain, std::uint64_t size,
                std::string& line);
    void witnessState(std::size_t witness, bool working, const std::string& why);
    void keepCosigned(const std::string& plain, const std::vector<std::string>& lines);
    /// `plain` (a note of the store) as served: with the cosignatures when
    /// it is the newest checkpoint.
    std::string served(const std::string& plain) const;
    bool latestSize(std::string& note, std::uint64_t& size) const;
    Response proof(const Request& req) const;
    Response entries(const Request& req) const;
    Response consistency(const Request& req) const;

    void checkWritable();

    const TransparencyLogConfig config_;
    std::unique_ptr<quv::tlog::Store> store_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::string lastError_;  ///< the checkpoint thread's, said once
    std::atomic<bool> checkpointsWorking_{true};
    std::atomic<std::uint64_t> checkpointFailures_{0};
    std::atomic<bool> writesWorking_{true};  ///< as last said
    std::mutex reportMutex_;                  ///< one state-change line at a time
    std::atomic<std::uint64_t> unaudited_{0};
    mutable std::atomic<bool> proofsDisagree_{false};  ///< said once
    std::atomic<std::int64_t> checkpointTime_{0};  ///< when the newest checkpoint was kept (s since epoch)
    /// Read and replaced with std::atomic_load/store.
    std::shared_ptr<const NewestCheckpoint> newest_;
    // The publish folder's state, the checkpoint thread's own but for the counters.
    std::string publishedNote_;  ///< the note last published whole
    std::chrono::steady_clock::time_point publishRetryAt_{};
    bool publishWorking_ = true;  ///< as last said
    std::atomic<std::uint64_t> publishedSize_{0};
    std::atomic<std::uint64_t> publishFailures_{0};
    /// Serialises the replacements of newest_ (the checkpoint and the
    /// witness threads).
    std::mutex newestMutex_;
    // The witnesses' state, the witness thread's own but for the counters.
    std::condition_variable witnessWake_;  ///< with mutex_: newest_ changed, or stopping_
    struct WitnessState {
        std::uint64_t cosigned = 0;  ///< the size it last cosigned for this log
        bool working = true;         ///< as last said
    };
    std::vector<WitnessState> witnessStates_;
    std::atomic<std::uint64_t> witnessFailures_{0};
    std::atomic<std::uint64_t> cosignedSize_{0};
    std::thread checkpoints_;
    std::thread witnesses_;
};

}  // namespace quv_service

#endif  // QUV_SERVICE_TRANSPARENCY_LOG_H
