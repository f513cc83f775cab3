// Arbitrary service replies: an HTTP status chosen by the first byte, the rest
// as the body. Nothing is written past the caller's buffers, and a copied
// field always fits them.
#include "client_config.h"
#include "reply.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace {

void copyInto(const nlohmann::json& reply, const char* name, std::uint32_t capacity) {
    // Exactly `capacity` bytes, so that AddressSanitizer sees any write past them.
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[capacity]);
    std::uint32_t size = capacity;
    const std::uint32_t st = quv_client::copyBinaryField(reply, name, buffer.get(), &size);
    if (st == quv_client::kStatusOk && (size == 0 || size > capacity)) std::abort();
    if (st != quv_client::kStatusOk && size != capacity) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const int statuses[] = {200, 200, 200, 413, 500, 404};
    const int httpStatus = statuses[data[0] % 6];
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

    nlohmann::json reply;
    const std::uint32_t word = quv_client::readReply(httpStatus, body, reply);
    if (httpStatus != 200 && !reply.is_null()) std::abort();
    if (word != quv_client::kStatusOk) return 0;

    copyInto(reply, "signature", 256);
    copyInto(reply, "key", 2048);
    std::string text;
    if (quv_client::readPermissions(reply, text) == quv_client::kStatusOk &&
        text.find('\0') != std::string::npos) {
        std::abort();
    }
    return 0;
}
