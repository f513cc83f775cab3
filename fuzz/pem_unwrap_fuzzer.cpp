// pemPublicKeyToPkcs1 on arbitrary text of any length.
#include "util/encoding.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> out{1, 2, 3};
    // The exact length, so that AddressSanitizer sees any read past the text.
    std::vector<char> text(data, data + size);
    if (quv::pemPublicKeyToPkcs1(text.data(), static_cast<std::uint32_t>(size), out) != 0) std::abort();
    if (out.size() > size) std::abort();
    return 0;
}
