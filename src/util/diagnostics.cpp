#include "util/diagnostics.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quv::diagnostics {
namespace {

// Fixed buffers: the state of a thread holds no memory of the heap, so a
// call leaves nothing allocated behind, and reporting cannot fail for want
// of memory. Longer texts are cut.
constexpr std::size_t kCauseSize = 512;
constexpr std::size_t kDetailSize = 640;

struct CallState {
    char cause[kCauseSize] = {};    // first cause noted in the current call
    char detail[kDetailSize] = {};  // the last failing call's line, without the prefix
    std::size_t causeAt = 0;        // where the cause starts in `detail`
};

CallState& state() noexcept {
    thread_local CallState s;
    return s;
}

// Writes one line to where the setting points; failures to write are
// ignored (the channel must never change a call's result).
void emit(const char* line) noexcept {
    const char* setting = std::getenv(kSetting);
    if (setting == nullptr || *setting == '\0') return;
    if (std::strcmp(setting, "stderr") == 0) {
        std::fprintf(stderr, "quv_mobile_signing: %s\n", line);
        std::fflush(stderr);
        return;
    }
    if (std::strncmp(setting, "file:", 5) == 0 && setting[5] != '\0') {
        if (std::FILE* f = std::fopen(setting + 5, "a")) {
            std::fprintf(f, "quv_mobile_signing: %s\n", line);
            std::fclose(f);
        }
    }
}

}  // namespace

void beginCall() noexcept {
    CallState& s = state();
    s.cause[0] = '\0';
    s.detail[0] = '\0';
    s.causeAt = 0;
}

void noteCause(const std::string& cause) noexcept {
    CallState& s = state();
    if (s.cause[0] != '\0' || cause.empty()) return;
    std::snprintf(s.cause, sizeof s.cause, "%s", cause.c_str());
}

void reportFailure(const char* operation, ResultCode code) noexcept {
    CallState& s = state();
    const char* name = signResultName(code);
    const char* meaning = signResultMeaning(code);
    const char* cause = s.cause[0] != '\0' ? s.cause : (meaning ? meaning : "no cause known");
    const int head = std::snprintf(s.detail, sizeof s.detail, "%s: %s (0x%08X): ", operation,
                                   name ? name : "unknown result code", static_cast<unsigned>(code));
    s.causeAt = head > 0 ? std::min(static_cast<std::size_t>(head), sizeof s.detail - 1) : 0;
    const std::size_t room = sizeof s.detail - 1 - s.causeAt;
    const std::size_t length = std::min(std::strlen(cause), room);
    std::memcpy(s.detail + s.causeAt, cause, length);
    s.detail[s.causeAt + length] = '\0';
    s.cause[0] = '\0';
    emit(s.detail);
}

const char* lastErrorDetail() noexcept { return state().detail; }

const char* lastErrorCause() noexcept {
    const CallState& s = state();
    return s.detail + s.causeAt;
}

std::string opensslReason(const char* fallback) {
    const unsigned long error = ERR_peek_error();  // the first: the others follow from it
    const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
    return reason ? reason : fallback;
}

}  // namespace quv::diagnostics
