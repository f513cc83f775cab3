/*
 * Turns a network reply into checked values in two stages: readReply() vets the document and
 * extracts its status word, then copyBinaryField() and readPermissions() take single fields from
 * it. Both stages write the caller's output only after their checks pass, so a failed call leaves
 * it as it was.
 */
#include "reply.h"

#include "client_config.h"
#include "quv/base64.h"
#include "quv/protocol.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <limits>

namespace quv_client {

std::uint32_t readReply(int httpStatus, const std::string& body, nlohmann::json& reply) {
    if (httpStatus == 413) return kStatusScreeningDenied;  // too large for the service
    // A request the service did not process (503) may say why in a word of
    // its own; it is never a success.
    if ((httpStatus != 200 && httpStatus != 503) || body.size() > kMaxReplyBody) {
        return kStatusInternal;
    }
    // With exceptions off, malformed JSON yields a discarded value, which is not an object and so
    // takes the doc.end() path below.
    nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    const auto status = doc.is_object() ? doc.find(quv::protocol::member::kStatus) : doc.end();
    // The range is checked before narrowing: 4294967296 would otherwise become status word 0.
    // Negative and fractional numbers are not unsigned and fail too.
    if (status == doc.end() || !status->is_number_unsigned() ||
        status->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        return kStatusInternal;
    }
    const auto word = static_cast<std::uint32_t>(status->get<std::uint64_t>());
    if (httpStatus == 503 && word == kStatusOk) return kStatusInternal;
    reply = std::move(doc);
    return word;
}

bool decodeBase64(const std::string& text, std::vector<std::uint8_t>& out) {
    return text.size() <= kMaxReplyBody && quv::base64::decode(text, out);
}

std::uint32_t copyBinaryField(const nlohmann::json& reply, const char* name, std::uint8_t* out,
                              std::uint32_t* size) {
    if (!reply.is_object()) return kStatusInternal;
    const auto field = reply.find(name);
    std::vector<std::uint8_t> bytes;
    if (field == reply.end() || !field->is_string() ||
        !decodeBase64(field->get<std::string>(), bytes) || bytes.empty()) {
        return kStatusInternal;
    }
    // Passing this also proves that the length fits 32 bits, so the cast below loses nothing.
    if (bytes.size() > *size) return kStatusBufferTooSmall;
    std::memcpy(out, bytes.data(), bytes.size());
    *size = static_cast<std::uint32_t>(bytes.size());
    return kStatusOk;
}

std::uint32_t readPermissions(const nlohmann::json& reply, std::string& out) {
    if (!reply.is_object()) return kStatusInternal;
    const auto field = reply.find(quv::protocol::member::kPermissions);
    if (field == reply.end() || !field->is_string()) return kStatusInternal;
    std::string value = field->get<std::string>();
    // A C string would end at the NUL and show only part of the permissions.
    if (value.find('\0') != std::string::npos) return kStatusInternal;
    out = std::move(value);
    return kStatusOk;
}

}  // namespace quv_client
