#include "backends/layers.h"

#include <atomic>

namespace quv {

namespace {

// Null while the imports are in use. Written only by replaceLayers.
std::atomic<const Layers*> replaced{nullptr};

}  // namespace

const Layers& importedLayers() noexcept {
    static const Layers imported{
        &::HSM_RSA_Sign_b64,  &::HSM_publicToPEM,        &::sign_binary,
        &::fetch_public_key,  &::fetch_user_permissions, &::HSM_lastFailureCause,
        &::last_failure_cause};
    return imported;
}

std::string layerCauseText(const char* text) {
    constexpr std::size_t kMost = 300;
    std::string out;
    if (text == nullptr) return out;
    for (std::size_t i = 0; text[i] != '\0' && i < kMost; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
    }
    return out;
}

const Layers& layers() noexcept {
    const Layers* current = replaced.load(std::memory_order_acquire);
    return current != nullptr ? *current : importedLayers();
}

const Layers* replaceLayers(const Layers* replacement) noexcept {
    return replaced.exchange(replacement, std::memory_order_acq_rel);
}

}  // namespace quv
