// The calling thread's last error detail (quv_last_error_detail): the line of
// the interface function that failed, or the library's own line when one of
// its exports failed, read from the library's state for this thread.
#ifndef QUV_SIGNING_C_DETAIL_H
#define QUV_SIGNING_C_DETAIL_H

#include "quv_mobile_signing.h"
#include "quv_signing_c.h"

namespace quv_c {

/// The thread's last error detail; the empty text after a call that succeeded.
const char* lastErrorDetail() noexcept;

/// Fails the running interface function with `code` and the cause made from
/// `format`: "<function>: <name> (0x<value>): <cause>".
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
quv_result failWith(quv_result code, const char* format, ...) noexcept;

/// Fails it with `code` and the code's meaning as the cause.
quv_result failWithMeaning(quv_result code) noexcept;

/// An export of the library failed with `code`: the detail is the library's
/// own line for that call (which names the export and the cause).
quv_result libraryFailure(ResultCode code) noexcept;

/// Starts interface function `function` on this thread: the thread's detail
/// is cleared.
void beginCall(const char* function) noexcept;

/// Runs one interface function: the thread's detail is cleared first, and a
/// failure that left none gets the code's meaning.
template <typename Body>
quv_result recorded(const char* function, Body&& body) noexcept {
    beginCall(function);
    const quv_result rc = body();
    if (rc != QUV_SIGN_OK && lastErrorDetail()[0] == '\0') failWithMeaning(rc);
    return rc;
}

}  // namespace quv_c

#endif  // QUV_SIGNING_C_DETAIL_H
