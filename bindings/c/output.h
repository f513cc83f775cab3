// The output rule of every function that writes into the caller's buffer
// (out, capacity, *size), and the guard that keeps exceptions inside.
#ifndef QUV_SIGNING_C_OUTPUT_H
#define QUV_SIGNING_C_OUTPUT_H

#include "quv_signing_c.h"

#include <cstddef>
#include <new>

namespace quv_c {

/// fetchPublicKey and getSignatureDataToSign take no capacity: the library
/// writes what its key gives. This is far more than any key it accepts needs
/// (RSA-2048: 270 and 256 bytes), so the C caller's capacity rule holds.
inline constexpr std::size_t kScratchSize = 16 * 1024;

/// Runs `body`; an allocation failure is QUV_SIGN_ERR_NO_MEMORY, any other
/// exception QUV_C_ERR_INTERNAL.
template <typename Body>
quv_result guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return QUV_SIGN_ERR_NO_MEMORY;
    } catch (...) {
        return QUV_C_ERR_INTERNAL;
    }
}

/// The output rule's argument test, made before the operation runs: a null
/// `size`, or a null `out` with a capacity, is QUV_SIGN_ERR_NULL_OUTPUT.
quv_result checkOutput(const void* out, std::size_t capacity, const std::size_t* size) noexcept;

/// Delivers `length` bytes (and a NUL for a text) by the output rule: a size
/// query, a copy, or QUV_C_ERR_BUFFER_TOO_SMALL with the size needed.
quv_result deliver(const void* bytes, std::size_t length, bool text, void* out,
                   std::size_t capacity, std::size_t* size) noexcept;

}  // namespace quv_c

#endif  // QUV_SIGNING_C_OUTPUT_H
