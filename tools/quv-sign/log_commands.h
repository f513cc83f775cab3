// quv-sign's transparency log commands (tlog/README.md): fetching the proof
// that a signature is in the signing service's log, checking it offline
// beside an image, and the monitor that keeps the log's newest checkpoint and
// catches a history that was changed, cut or forked.
#ifndef QUV_SIGN_LOG_COMMANDS_H
#define QUV_SIGN_LOG_COMMANDS_H

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace quv_sign {

/// How the log commands reach the service: the client files of key source 3.
struct LogServiceOptions {
    std::string clientConfig;
    std::string clientCert;
    std::string clientPassphrase;  ///< a secret source
    void addOptions(CLI::App& cmd);
};

struct LogProofArgs {
    std::string data;   ///< the signed bytes themselves
    std::string image;  ///< or an image, whose signed bytes are its prefix and payload
    std::int32_t spid = 0;
    std::int32_t keyId = 0;
    std::string output;
    unsigned waitSeconds = 10;  ///< how long a checkpoint may take to cover the entry
    LogServiceOptions service;
};
int runLogProof(const LogProofArgs& args);

struct LogMonitorArgs {
    std::string state;   ///< the folder of the kept checkpoint
    std::string logKey;  ///< the verifier key, NAME+ID+KEY
    std::string origin;  ///< default: the key's name
    std::string policy;  ///< a policy file whose witness quorum a new checkpoint needs
    bool entries = false;
    LogServiceOptions service;
};
int runLogMonitor(const LogMonitorArgs& args);

/// Adds log-proof and log-monitor to the tool, with their options when one of
/// them is CHOSEN (subcommand.h).
void addLogCommands(CLI::App& app, const std::string& chosen, LogProofArgs& proof,
                    LogMonitorArgs& monitor);

/// What verify checks besides the image itself when given --log-proof: the
/// proof verifies under the pinned key for `origin` (the key's name when
/// empty), and its entry names the image's signed-bytes digest and its
/// signature's digest; with a `policyPath`, the policy names the log's key
/// (when it has log lines) and the proof's checkpoint carries its witness
/// quorum. False with a one-line reason; `proven` gets the index, the
/// checkpoint, and with a policy the witnesses that cosigned and the time
/// by which a quorum of them had ("loggedBefore"). A file, key or policy
/// that cannot be read is a reason too, with `io` set for a file.
bool checkImageLogProof(const std::vector<std::uint8_t>& image, const std::string& proofPath,
                        const std::string& logKey, const std::string& origin,
                        const std::string& policyPath, std::string& reason, nlohmann::json& proven,
                        bool& io);

}  // namespace quv_sign

#endif  // QUV_SIGN_LOG_COMMANDS_H
