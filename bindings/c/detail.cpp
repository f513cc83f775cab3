#include "detail.h"

#include "util/diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace quv_c {
namespace {

// The longest detail: the library's (at most 639 characters) or this
// interface's own, whose causes are cut to fit. A fixed buffer: nothing of the
// heap is held, and keeping a detail cannot fail for want of memory.
constexpr std::size_t kDetailSize = QUV_ERROR_DETAIL_SIZE;

struct CallDetail {
    const char* function = "";    // the interface function running on this thread
    char text[kDetailSize] = {};  // the thread's last error detail
};

CallDetail& callDetail() noexcept {
    thread_local CallDetail d;
    return d;
}

}  // namespace

const char* lastErrorDetail() noexcept { return callDetail().text; }

void beginCall(const char* function) noexcept {
    CallDetail& d = callDetail();
    d.function = function;
    d.text[0] = '\0';
}

quv_result failWith(quv_result code, const char* format, ...) noexcept {
    CallDetail& d = callDetail();
    const char* name = quv_result_name(code);
    const int n = std::snprintf(d.text, sizeof d.text, "%s: %s (0x%08X): ", d.function,
                                name != nullptr ? name : "unknown result code",
                                static_cast<unsigned>(code));
    if (n > 0 && static_cast<std::size_t>(n) < sizeof d.text) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(d.text + n, sizeof d.text - static_cast<std::size_t>(n), format, args);
        va_end(args);
    }
    return code;
}

quv_result failWithMeaning(quv_result code) noexcept {
    const char* meaning = quv_result_meaning(code);
    return failWith(code, "%s", meaning != nullptr ? meaning : "no cause known");
}

quv_result libraryFailure(ResultCode code) noexcept {
    // The library runs in this module: its line for the call that just failed
    // on this thread is in its own state (the export reports every failure).
    std::snprintf(callDetail().text, kDetailSize, "%s", quv::diagnostics::lastErrorDetail());
    return code;
}

}  // namespace quv_c
