// The witness's state and its answer to add-checkpoint (c2sp.org/tlog-witness):
// the logs it knows by their verifier keys, the newest checkpoint it cosigned
// for each, kept in a directory of its own, and the checks a submitted
// checkpoint passes before it is cosigned. Transport-free: main.cpp serves it
// over HTTP, one request at a time, which makes each check and the update of
// the state that follows it one step.
//
// The state directory holds, per log, `log-HEX(SHA-256(ORIGIN))`: the newest
// checkpoint the witness cosigned, as a signed note with the log's signature
// lines and the witness's cosignature. It is replaced whole (a temporary file,
// fsync, rename, fsync of the directory) before the cosignature is answered.
// The directory is locked (flock) for the witness's life.
#ifndef QUV_WITNESS_WITNESS_H
#define QUV_WITNESS_WITNESS_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quv/tlog/cosignature.h"
#include "quv/tlog/hash.h"
#include "quv/tlog/note.h"

namespace quv::witness {

/// An HTTP answer: status, content type, body.
struct Answer {
    unsigned status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
};

/// The request body's limit: 64 proof lines and a note of the longest length.
inline constexpr std::size_t kMaxRequestBody = 64 * 64 + quv::tlog::kMaxNoteLength;

/// The name of a log's state file in the directory.
std::string stateFileName(std::string_view origin);

class Witness {
public:
    /// The clock of the cosignatures' times (seconds since the epoch).
    using Clock = std::function<std::uint64_t()>;

    /// Locks `stateDirectory` (which must exist) and reads the state of each
    /// log, known by `logs` (its origin is the key's name). A state file must
    /// be a checkpoint of its log, signed by the log's key and cosigned by
    /// `cosigner`. Null with a reason.
    static std::unique_ptr<Witness> open(std::unique_ptr<quv::tlog::Cosigner> cosigner,
                                         const std::vector<quv::tlog::VerifierKey>& logs,
                                         const std::string& stateDirectory, Clock clock,
                                         std::string& error);
private:
    struct Token {
        explicit Token() = default;
    };

public:
    /// Only through open().
    Witness(Token, std::unique_ptr<quv::tlog::Cosigner> cosigner, int directory, std::string path,
            Clock clock);
    ~Witness();
    Witness(const Witness&) = delete;
    Witness& operator=(const Witness&) = delete;

    const quv::tlog::VerifierKey& verifierKey() const { return cosigner_->verifierKey(); }

    /// The answer to POST /add-checkpoint with `body`: 200 and the
    /// cosignature line once the new state is on disk; 400 a malformed body
    /// or an old size beyond the checkpoint's; 403 a checkpoint without a
    /// valid signature of its log's key; 404 an unknown origin; 409 an old
    /// size that is not the cosigned one (the body that size, text/x.tlog.size);
    /// 422 a proof that does not verify or a root that differs at the same
    /// size; 500 the state could not be written (nothing cosigned).
    Answer addCheckpoint(std::string_view body);

    /// The cosigned size of the log of `origin` (0 when none or unknown).
    std::uint64_t cosignedSize(std::string_view origin) const;
    /// The known logs' origins, in order.
    std::vector<std::string> origins() const;

private:
    struct Log {
        quv::tlog::VerifierKey key;
        std::uint64_t size = 0;
        quv::tlog::Hash root{};
    };
    bool readState(Log& log, std::string& error) const;
    bool writeState(const Log& log, const std::string& note, std::string& error) const;

    std::unique_ptr<quv::tlog::Cosigner> cosigner_;
    int directory_;  ///< the locked state directory, open for the witness's life
    std::string path_;
    Clock clock_;
    std::map<std::string, Log, std::less<>> logs_;  ///< by origin
};

}  // namespace quv::witness

#endif  // QUV_WITNESS_WITNESS_H
