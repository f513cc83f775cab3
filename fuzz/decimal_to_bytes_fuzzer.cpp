// decimalToBytes on arbitrary text and widths: never writes past its buffer,
// and at width 4 always yields the little-endian value of what strtoll reads
// (for values that fit 32 bits).
#include "util/encoding.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint32_t width = data[0] % 9;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    // Exactly `width` bytes, so that AddressSanitizer sees any write past them.
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[width == 0 ? 1 : width]);
    quv::decimalToBytes(text, width, out.get());

    if (width == 4) {
        errno = 0;
        const long long v = std::strtoll(text.c_str(), nullptr, 10);
        if (errno == 0 && v >= INT32_MIN && v <= INT32_MAX) {
            const auto u = static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
            for (int i = 0; i < 4; ++i) {
                if (out[i] != static_cast<std::uint8_t>(u >> (8 * i))) std::abort();
            }
        }
    }
    return 0;
}
