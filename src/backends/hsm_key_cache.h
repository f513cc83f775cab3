// The public keys of token keys that mode 2 checks its signatures with, kept
// per (module, token label, key label) so that a signature is checked without
// reading the key from the token at every call.
//
// The same rules as mode 1's key cache (key_cache.h): at most
// kHsmKeyCacheEntries keys are kept, the one used longest ago makes room, and
// what is kept is freed when dropped or when the library is unloaded.
// Failures are never kept. A key is only ever a hint: a signature that does
// not verify with the kept key sends the caller to the token again (a key
// rotated on the token), and whatever the token gives replaces it.
#ifndef QUV_BACKENDS_HSM_KEY_CACHE_H
#define QUV_BACKENDS_HSM_KEY_CACHE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quv {

/// Where a token key is: the PKCS#11 module (the HSM layer's HSMLIB2_MODULE
/// setting, empty for its default), the token's label and the key's label.
struct HsmKeyName {
    std::string module;
    std::string token;
    std::string label;
    bool operator==(const HsmKeyName& other) const {
        return module == other.module && token == other.token && label == other.label;
    }
};

/// The name of the key labelled `label` on the token labelled `token`, in
/// the module the HSM layer's setting names now.
HsmKeyName hsmKeyName(const std::string& token, const std::string& label);

/// At most this many public keys are kept.
inline constexpr std::size_t kHsmKeyCacheEntries = 4;

/// A PKCS#1 RSAPublicKey DER, shared by the cache and the calls using it.
using HsmPublicKey = std::shared_ptr<const std::vector<std::uint8_t>>;

/// The key kept for `name`, or null. Safe from several threads.
HsmPublicKey keptHsmPublicKey(const HsmKeyName& name);

/// Keeps `der` as the key of `name`, in place of any kept before.
void keepHsmPublicKey(const HsmKeyName& name, HsmPublicKey der);

}  // namespace quv

#endif  // QUV_BACKENDS_HSM_KEY_CACHE_H
