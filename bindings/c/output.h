// The output rule of every function that writes into the caller's buffer
// (out, capacity, *size), and the guard that keeps exceptions inside.
#ifndef QUV_SIGNING_C_OUTPUT_H
#define QUV_SIGNING_C_OUTPUT_H

#include "detail.h"
#include "quv_signing_c.h"
#include "util/guarded.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quv_c {

/// fetchPublicKey and getSignatureDataToSign take no capacity: the library
/// writes what its key gives. This is far more than any key it accepts needs
/// (RSA-2048: 270 and 256 bytes), so the C caller's capacity rule holds.
inline constexpr std::size_t kScratchSize = 16 * 1024;

/// Runs `body`; an allocation failure is QUV_SIGN_ERR_NO_MEMORY, any other
/// exception QUV_C_ERR_INTERNAL (the library's own guard).
template <typename Body>
quv_result guarded(Body&& body) noexcept {
    return quv::guarded(QUV_C_ERR_INTERNAL, std::forward<Body>(body));
}

/// The output rule's argument test, made before the operation runs: a null
/// `size`, or a null `out` with a capacity, is QUV_SIGN_ERR_NULL_OUTPUT.
quv_result checkOutput(const void* out, std::size_t capacity, const std::size_t* size) noexcept;

/// Delivers `length` bytes (and a NUL for a text) by the output rule: a size
/// query, a copy, or QUV_C_ERR_BUFFER_TOO_SMALL with the size needed.
quv_result deliver(const void* bytes, std::size_t length, bool text, void* out,
                   std::size_t capacity, std::size_t* size) noexcept;

/// Runs the library's export `call(buffer, &length)` into a scratch buffer of
/// kScratchSize bytes and delivers what it wrote by the output rule; a
/// failing export gives its own detail (libraryFailure).
template <typename Call>
quv_result throughScratch(Call&& call, void* out, std::size_t capacity, std::size_t* size) noexcept {
    return guarded([&] {
        std::vector<std::uint8_t> scratch(kScratchSize);
        std::uint32_t length = 0;
        const ResultCode rc = call(scratch.data(), &length);
        if (rc != SIGN_OK) return libraryFailure(rc);
        return deliver(scratch.data(), length, false, out, capacity, size);
    });
}

}  // namespace quv_c

#endif  // QUV_SIGNING_C_OUTPUT_H
