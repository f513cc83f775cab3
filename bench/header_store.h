// The host's own work before createSigningHeader, shared by the benchmarks:
// a type-0 store holding the caller's fields, laid out by the public table.
#ifndef QUV_BENCH_HEADER_STORE_H
#define QUV_BENCH_HEADER_STORE_H

#include "quv_image_layout.h"
#include "quv_mobile_signing.h"

#include <cstdint>
#include <vector>

namespace quv_bench {

/// A new store of type 0 with the 15 caller fields cut from `prefix`
/// (kSignedPrefixSize bytes) and `payloadSize` bytes of `payload`; null when
/// the library refused any of it (the store is then released).
inline ISigningBlob* headerStore(const std::vector<std::uint8_t>& prefix,
                                 const std::uint8_t* payload, std::uint32_t payloadSize) {
    namespace layout = quv::layout;
    ISigningBlob* blob = createQUVSigningBlob();
    if (blob == nullptr) return nullptr;
    bool ok = prefix.size() == layout::kSignedPrefixSize && blob->setType(0) == SIGN_OK;
    for (const layout::Field& f : layout::kFields) {
        if (!ok || f.supplier != layout::Supplier::kCaller) continue;
        const bool isPayload = f.id == layout::kPayloadId;
        ok = blob->addFieldValues(f.id, isPayload ? payloadSize : f.size, f.offset,
                                  isPayload ? payload : prefix.data() + f.offset) == SIGN_OK;
    }
    if (!ok) {
        blob->release();
        return nullptr;
    }
    return blob;
}

}  // namespace quv_bench

#endif  // QUV_BENCH_HEADER_STORE_H
