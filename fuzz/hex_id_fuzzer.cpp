// normalizeHexId: no colon survives, and a true result means only hex digits.
#include "util/encoding.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string id(reinterpret_cast<const char*>(data), size);
    const bool ok = quv::normalizeHexId(id);
    if (id.size() > size || id.find(':') != std::string::npos) std::abort();
    if (ok && id.find_first_not_of(quv::hexDigits) != std::string::npos) std::abort();
    return 0;
}
