#include "handles.h"

#include "detail.h"

#include <cstring>

namespace quv_c {
namespace {

// The first four bytes of whatever `handle` points at, read as bytes: a
// pointer of the other handle type (or none of ours) is read the same way.
std::uint32_t tagAt(const void* handle) noexcept {
    std::uint32_t tag = 0;
    std::memcpy(&tag, handle, sizeof tag);
    return tag;
}

quv_result check(const void* handle, std::uint32_t want, const char* argument,
                 const char* type) noexcept {
    if (handle == nullptr) return QUV_SIGN_ERR_NULL_OBJECT;
    if (tagAt(handle) == want) return QUV_SIGN_OK;
    return failWith(QUV_C_ERR_BAD_HANDLE,
                    "the %s argument is not a live %s (a handle of the other type, one already "
                    "freed, or no handle of this interface)",
                    argument, type);
}

}  // namespace

quv_result checkHandle(const quv_config* config, const char* argument) noexcept {
    return check(config, kConfigTag, argument, "quv_config");
}

quv_result checkHandle(const quv_blob* blob, const char* argument) noexcept {
    return check(blob, kBlobTag, argument, "quv_blob");
}

}  // namespace quv_c
