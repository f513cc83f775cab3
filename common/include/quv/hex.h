// Lower-case hexadecimal text of bytes, the check that a text is hex and the
// value of one digit: the one encoder every component uses for digests,
// fingerprints and ids.
#ifndef QUV_COMMON_HEX_H
#define QUV_COMMON_HEX_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quv::hex {

inline constexpr char kLowerDigits[] = "0123456789abcdef";

/// `length` bytes at `data` as 2 * length lower-case hex digits.
inline std::string encode(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::string out;
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        out += kLowerDigits[bytes[i] >> 4];
        out += kLowerDigits[bytes[i] & 0x0f];
    }
    return out;
}

/// True when every character of `text` is a hex digit (either case; an empty
/// text is all hex).
inline bool isHex(std::string_view text) {
    return text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

/// The value of the hex digit `c` (either case), or -1 when `c` is none.
inline constexpr int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// True when `text` is lower-case hex only.
inline bool isLowerHex(std::string_view text) {
    return text.find_first_not_of(kLowerDigits) == std::string_view::npos;
}

}  // namespace quv::hex

#endif
