#include "backends/hsm_key_cache.h"

#include "backends/bounded_cache.h"

#include <cstdlib>
#include <utility>

namespace quv {

namespace {

using HsmKeyCache = BoundedCache<HsmKeyName, std::vector<std::uint8_t>, kHsmKeyCacheEntries>;

// Destroyed, and its keys freed, when the library is unloaded.
HsmKeyCache& hsmKeyCache() {
    static HsmKeyCache instance;
    return instance;
}

}  // namespace

HsmKeyName hsmKeyName(const std::string& token, const std::string& label) {
    const char* module = std::getenv("HSMLIB2_MODULE");
    return HsmKeyName{module == nullptr ? std::string() : std::string(module), token, label};
}

HsmPublicKey keptHsmPublicKey(const HsmKeyName& name) { return hsmKeyCache().find(name); }

void keepHsmPublicKey(const HsmKeyName& name, HsmPublicKey der) {
    if (der) hsmKeyCache().keep(name, std::move(der));
}

}  // namespace quv
