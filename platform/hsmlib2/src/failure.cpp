#include "failure.h"

#include <cstdio>

namespace hsmlib2 {

namespace {

// A fixed buffer per thread: noting a cause never allocates, and so never
// fails; longer texts are cut.
constexpr std::size_t kCauseSize = 384;

char* causeOfThread() noexcept {
    thread_local char cause[kCauseSize] = {};
    return cause;
}

}  // namespace

void beginCall() noexcept { causeOfThread()[0] = '\0'; }

void noteFailure(const std::string& cause) noexcept {
    char* kept = causeOfThread();
    if (kept[0] != '\0') return;
    std::snprintf(kept, kCauseSize, "%s", cause.c_str());
}

int32_t failed(int32_t result, const std::string& cause) noexcept {
    noteFailure(cause);
    return result;
}

const char* failureCause() noexcept { return causeOfThread(); }

}  // namespace hsmlib2
