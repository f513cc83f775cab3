#include "backends/layers.h"

#include <atomic>

namespace quv {

namespace {

// Null while the imports are in use. Written only by replaceLayers.
std::atomic<const Layers*> replaced{nullptr};

}  // namespace

const Layers& importedLayers() noexcept {
    static const Layers imported{&::HSM_RSA_Sign_b64, &::HSM_publicToPEM, &::sign_binary,
                                 &::fetch_public_key, &::fetch_user_permissions};
    return imported;
}

const Layers& layers() noexcept {
    const Layers* current = replaced.load(std::memory_order_acquire);
    return current != nullptr ? *current : importedLayers();
}

const Layers* replaceLayers(const Layers* replacement) noexcept {
    return replaced.exchange(replacement, std::memory_order_acq_rel);
}

}  // namespace quv
