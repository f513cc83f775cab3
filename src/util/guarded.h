// Where no exception may pass (the exports, the handlers' steps): an
// allocation failure becomes SIGN_ERR_NO_MEMORY, anything else the
// operation's own failure code.
#ifndef QUV_UTIL_GUARDED_H
#define QUV_UTIL_GUARDED_H

#include "quv_mobile_signing.h"

#include <new>

namespace quv {

template <typename Body>
ResultCode guarded(ResultCode onOtherFailure, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return SIGN_ERR_NO_MEMORY;
    } catch (...) {
        return onOtherFailure;
    }
}

}  // namespace quv

#endif  // QUV_UTIL_GUARDED_H
