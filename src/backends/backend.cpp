#include "backends/backend.h"

namespace quv {

const Backend* backendFor(SigningMode mode) noexcept {
    switch (mode) {
        case SIGNING_MODE_LOCAL_KEY:
            return &kLocalKeyBackend;
        case SIGNING_MODE_HSM:
            return &kHsmBackend;
        case SIGNING_MODE_SERVICE:
            return &kServiceBackend;
        default:
            return nullptr;  // no mode set: no back-end is called
    }
}

}  // namespace quv
