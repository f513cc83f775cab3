// The two handles a C host holds. Each is a small record of this interface
// around the library's object, with a type tag that every function checks
// first: a configuration passed as a store (or the reverse), a pointer that is
// no handle, or a handle already freed (whose tag its free cleared, as long as
// the allocator has not given the memory to another handle since) is
// QUV_C_ERR_BAD_HANDLE instead of undefined behaviour.
#ifndef QUV_SIGNING_C_HANDLES_H
#define QUV_SIGNING_C_HANDLES_H

#include "quv_signing_c.h"
#include "quv_signing_ptr.h"

#include <cstdint>
#include <new>

namespace quv_c {

/// The tags: "QCFG" and "QBLB" as 32-bit numbers; 0 once freed.
inline constexpr std::uint32_t kConfigTag = 0x51434647u;
inline constexpr std::uint32_t kBlobTag = 0x51424C42u;
inline constexpr std::uint32_t kFreedTag = 0u;

}  // namespace quv_c

// The tag first, at the same place in both records. Written through volatile,
// so that clearing it just before the record is freed is never left out.
struct quv_config {
    volatile std::uint32_t tag = quv_c::kConfigTag;
    quv::ConfigPtr object;
};

struct quv_blob {
    volatile std::uint32_t tag = quv_c::kBlobTag;
    quv::BlobPtr object;
};

namespace quv_c {

/// QUV_SIGN_OK for a live handle of its type; QUV_SIGN_ERR_NULL_OBJECT for a
/// null one; otherwise QUV_C_ERR_BAD_HANDLE, with the detail naming the
/// argument.
quv_result checkHandle(const quv_config* config, const char* argument = "config") noexcept;
quv_result checkHandle(const quv_blob* blob, const char* argument = "blob") noexcept;

/// A new handle around the object `create` makes (a library factory), or null
/// when either cannot be allocated.
template <typename Handle, typename Create>
Handle* newHandle(Create&& create) noexcept {
    Handle* handle = new (std::nothrow) Handle;
    if (handle == nullptr) return nullptr;
    handle->object.reset(create());
    if (!handle->object) {
        delete handle;
        return nullptr;
    }
    return handle;
}

/// Frees a live handle whose tag is `tag`, the library's object through its
/// release slot; a null, freed or other handle is left alone.
template <typename Handle>
void freeHandle(Handle* handle, std::uint32_t tag) noexcept {
    if (handle == nullptr || handle->tag != tag) return;
    handle->tag = kFreedTag;
    delete handle;
}

/// The library's object behind a handle that checkHandle accepted.
inline ISigningConfig& object(quv_config* config) noexcept { return *config->object; }
inline ISigningBlob& object(quv_blob* blob) noexcept { return *blob->object; }

}  // namespace quv_c

#endif  // QUV_SIGNING_C_HANDLES_H
