#include "output.h"

#include "detail.h"

#include <cstring>

namespace quv_c {

quv_result checkOutput(const void* out, std::size_t capacity, const std::size_t* size) noexcept {
    if (size == nullptr || (out == nullptr && capacity != 0)) return QUV_SIGN_ERR_NULL_OUTPUT;
    return QUV_SIGN_OK;
}

quv_result deliver(const void* bytes, std::size_t length, bool text, void* out,
                   std::size_t capacity, std::size_t* size) noexcept {
    const std::size_t needed = length + (text ? 1 : 0);
    if (out == nullptr) {  // capacity 0: a size query
        *size = needed;
        return QUV_SIGN_OK;
    }
    if (capacity < needed) {
        *size = needed;
        return failWith(QUV_C_ERR_BUFFER_TOO_SMALL,
                        "the output takes %lu bytes, the buffer holds %lu; nothing was written",
                        static_cast<unsigned long>(needed), static_cast<unsigned long>(capacity));
    }
    if (length != 0) std::memcpy(out, bytes, length);
    if (text) static_cast<char*>(out)[length] = '\0';
    *size = needed;
    return QUV_SIGN_OK;
}

}  // namespace quv_c
