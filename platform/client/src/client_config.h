// The client configuration file (clientFile1) and the client credentials
// (clientFile2 + pass phrase) of the Client layer.
#ifndef QUV_CLIENT_CLIENT_CONFIG_H
#define QUV_CLIENT_CLIENT_CONFIG_H

#include "quv/service_status.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace quv_client {

/// Status words this layer sets itself (the service sets the others), by the
/// names this layer uses for them.
namespace st = quv::service_status;
enum Status : std::uint32_t {
    kStatusOk = st::kOk,
    kStatusInvalidSignInput = st::kInvalidSignInput,
    kStatusBufferTooSmall = st::kBufferTooSmall,
    kStatusConfigUnreadable = st::kConfigUnreadable,
    kStatusConfigInvalid = st::kConfigInvalid,
    kStatusClientCertInvalid = st::kClientCertInvalid,
    kStatusScreeningDenied = st::kScreeningDenied,
    kStatusInvalidKeyInput = st::kInvalidKeyInput,
    kStatusUnreachable = st::kNotInitialised,  ///< no service answered
    kStatusInternal = st::kInternalError,
};

/// What clientFile1 says, validated.
struct ClientSettings {
    std::string host;  ///< host name or IP address literal (no brackets)
    int port = 443;
    std::string caFile;  ///< absolute or as given; relative names are resolved
                         ///< against the configuration file's folder
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds timeout{15000};  ///< each read and each write
};

/// Reads the whole file; false when it cannot be opened or read.
bool readWholeFile(const std::string& path, std::string& out);

/// What the file system tells of a file without reading it: which file a
/// name leads to, its size and its times. Two equal stamps of a file taken
/// at different times mean it was not written in between, as long as the
/// first stamp was `settled`.
struct FileStamp {
    bool present = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;  ///< last write
    std::int64_t changedNs = 0;   ///< last change of the entry (POSIX) or creation (Windows)
    std::int64_t takenNs = 0;     ///< when the stamp was taken (wall clock)

    /// The file's times lie far enough before the stamp was taken that a
    /// later write could not have left them as they are: file times advance
    /// in ticks (a few milliseconds, a second or two on some file systems),
    /// and a write within the tick of the last one would not show.
    bool settled() const;
    /// The same file, as unwritten (the time taken aside).
    bool sameAs(const FileStamp& other) const;
};

FileStamp stampOf(const std::string& path);

/// Parses the configuration text read from `path`. kStatusOk with `out` set,
/// or kStatusConfigInvalid.
std::uint32_t parseClientSettings(const std::string& path, const std::string& text,
                                  ClientSettings& out);

}  // namespace quv_client

#endif  // QUV_CLIENT_CLIENT_CONFIG_H
