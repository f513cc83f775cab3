#include "net/exchange.h"

#include <strings.h>

namespace quv_service {

const std::string* Request::header(std::string_view name) const {
    const std::string* found = nullptr;
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
            if (found != nullptr) return nullptr;  // given twice: neither counts
            found = &value;
        }
    }
    return found;
}

std::string lowerHex(const unsigned char* bytes, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out;
}

}  // namespace quv_service
