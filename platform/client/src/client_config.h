// The client configuration file (clientFile1) and the client credentials
// (clientFile2 + pass phrase) of the Client layer.
#ifndef QUV_CLIENT_CLIENT_CONFIG_H
#define QUV_CLIENT_CLIENT_CONFIG_H

#include <chrono>
#include <cstdint>
#include <string>

namespace quv_client {

/// Status words this layer sets itself (the service sets the others).
enum Status : std::uint32_t {
    kStatusOk = 0x00000000u,
    kStatusInvalidSignInput = 0x00010002u,
    kStatusBufferTooSmall = 0x00010003u,
    kStatusConfigUnreadable = 0x00010006u,
    kStatusConfigInvalid = 0x00010007u,
    kStatusClientCertInvalid = 0x00020003u,
    kStatusScreeningDenied = 0x00040001u,
    kStatusInvalidKeyInput = 0x00050001u,
    kStatusUnreachable = 0xFFFF0001u,
    kStatusInternal = 0xFFFF0003u,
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
