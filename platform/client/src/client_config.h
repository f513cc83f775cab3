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

/// Parses the configuration text read from `path`. kStatusOk with `out` set,
/// or kStatusConfigInvalid.
std::uint32_t parseClientSettings(const std::string& path, const std::string& text,
                                  ClientSettings& out);

}  // namespace quv_client

#endif  // QUV_CLIENT_CLIENT_CONFIG_H
