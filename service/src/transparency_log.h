// The service's transparency log (tlog/README.md): the store every answered
// signature's entry goes to (through the audit log's group commit, audit.h),
// the checkpoints signed in the background so that one covers every entry
// within a second of its answer, and the answers of the four GET endpoints.
#ifndef QUV_SERVICE_TRANSPARENCY_LOG_H
#define QUV_SERVICE_TRANSPARENCY_LOG_H

#include "net/exchange.h"
#include "quv/protocol.h"
#include "quv/tlog/store.h"
#include "service_config.h"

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

namespace quv_service {

/// A request's query (`a=1&b=2`) as its parameters: false with a reason for a
/// malformed one, a parameter given twice, or one not in `known`.
bool parseQuery(std::string_view query, std::initializer_list<const char*> known,
                std::map<std::string, std::string>& out, std::string& error);

class TransparencyLog {
public:
    /// How often the background thread looks for entries no checkpoint covers.
    static constexpr std::chrono::milliseconds kCheckpointInterval{200};
    /// Entries one GET /v1/log/entries answers at most.
    static constexpr std::uint64_t kMaxEntriesPerRequest = 1000;

    /// Opens the store (a notice about dropped leftovers goes to standard
    /// error), publishes a checkpoint of what it holds and starts the
    /// checkpoint thread. Null with a reason when the store cannot be opened.
    static std::unique_ptr<TransparencyLog> open(const TransparencyLogConfig& config,
                                                 std::optional<gid_t> group, std::string& error);
    ~TransparencyLog();
    TransparencyLog(const TransparencyLog&) = delete;
    TransparencyLog& operator=(const TransparencyLog&) = delete;

    quv::tlog::Store& store() { return *store_; }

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
    bool latestSize(std::string& note, std::uint64_t& size) const;
    Response proof(const Request& req) const;
    Response entries(const Request& req) const;
    Response consistency(const Request& req) const;

    const TransparencyLogConfig config_;
    std::unique_ptr<quv::tlog::Store> store_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::string lastError_;
    std::thread checkpoints_;
};

}  // namespace quv_service

#endif  // QUV_SERVICE_TRANSPARENCY_LOG_H
