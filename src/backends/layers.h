// The seam between the library and the two layers it calls: hsmlib2 (mode 2)
// and the Client layer (mode 3). The back-ends call the layers only through
// this table. It holds the layers' own functions, imported at link time,
// unless a test program has put a scripted stand-in in their place.
#ifndef QUV_BACKENDS_LAYERS_H
#define QUV_BACKENDS_LAYERS_H

#include "hsmlib2.h"
#include "quv_client.h"

#include <string>

namespace quv {

/// One pointer per layer function, named as the layers name them. The two
/// that say why a layer's last call failed are null where the layer lacks
/// them (a vendor's library) and may be null in a test's table: the
/// back-ends then know only the result.
struct Layers {
    decltype(&::HSM_RSA_Sign_b64) HSM_RSA_Sign_b64;
    decltype(&::HSM_publicToPEM) HSM_publicToPEM;
    decltype(&::sign_binary) sign_binary;
    decltype(&::fetch_public_key) fetch_public_key;
    decltype(&::fetch_user_permissions) fetch_user_permissions;
    decltype(&::HSM_lastFailureCause) HSM_lastFailureCause;
    decltype(&::last_failure_cause) last_failure_cause;
};

/// The layers' own functions.
const Layers& importedLayers() noexcept;

/// What a layer's cause function answered (`text`, null when the table has
/// none) as one line for the diagnostics: at most 300 characters, control
/// characters replaced; "" when it says nothing.
std::string layerCauseText(const char* text);

/// The table the back-ends call: importedLayers() unless replaced.
const Layers& layers() noexcept;

/// Puts `replacement` in place of the table in use (null: the imported
/// functions again) and returns what was in use before. For test programs
/// only, while no call into the library runs; `replacement` must stay alive
/// while it is in use. The shipped library never calls it, so its table is
/// always the imports.
const Layers* replaceLayers(const Layers* replacement) noexcept;

/// Keeps `table` in use for its own lifetime, then puts back what was in use
/// before (test programs).
class ScopedLayers {
public:
    explicit ScopedLayers(const Layers& table) noexcept : previous_(replaceLayers(&table)) {}
    ScopedLayers(const ScopedLayers&) = delete;
    ScopedLayers& operator=(const ScopedLayers&) = delete;
    ~ScopedLayers() { replaceLayers(previous_); }

private:
    const Layers* const previous_;
};

}  // namespace quv

#endif  // QUV_BACKENDS_LAYERS_H
