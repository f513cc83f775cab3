// base64Decode on arbitrary text; the shared encoder's text decodes back to
// the bytes.
#include "quv/base64.h"
#include "util/encoding.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string decoded = quv::base64Decode(text);
    if (decoded.size() > size * 3 / 4 + 2) std::abort();

    if (quv::base64Decode(quv::base64::encode(data, size)) != text) std::abort();
    return 0;
}
