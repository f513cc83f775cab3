// Reading the signing service's replies: everything here works on bytes that
// came over the network and checks every bound itself.
#ifndef QUV_CLIENT_REPLY_H
#define QUV_CLIENT_REPLY_H

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quv_client {

/// The largest reply body the layer reads. Signatures, keys and permission
/// texts are a few kilobytes; anything far larger is not a reply of ours.
inline constexpr std::size_t kMaxReplyBody = 1u << 20;

/// Turns an HTTP status and body into the reply document and its status word:
/// the service's own word for a well-formed reply (of HTTP 200, or a failure
/// word of a 503), kStatusScreeningDenied for 413, kStatusInternal for any
/// other failure or a malformed body.
std::uint32_t readReply(int httpStatus, const std::string& body, nlohmann::json& reply);

/// Decodes strict base64 (length a multiple of 4, padding only at the end).
bool decodeBase64(const std::string& text, std::vector<std::uint8_t>& out);

/// Copies the base64 field `name` of a reply into `out`, which holds `*size`
/// bytes; on success `*size` is the decoded length. kStatusBufferTooSmall when
/// it does not fit (nothing is written), kStatusInternal when it is missing,
/// empty or not base64.
std::uint32_t copyBinaryField(const nlohmann::json& reply, const char* name, std::uint8_t* out,
                              std::uint32_t* size);

/// The permissions text of a reply; kStatusInternal when it is missing, not a
/// string, or holds a NUL (it is handed out as a C string).
std::uint32_t readPermissions(const nlohmann::json& reply, std::string& out);

}  // namespace quv_client

#endif  // QUV_CLIENT_REPLY_H
