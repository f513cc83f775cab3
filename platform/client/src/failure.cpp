#include "failure.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace quv_client {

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

std::uint32_t failed(std::uint32_t word, const std::string& cause) noexcept {
    noteFailure(cause);
    return word;
}

std::string errnoText() {
    const int error = errno;
    return error == 0 ? std::string() : ": " + std::generic_category().message(error);
}

const char* failureCause() noexcept { return causeOfThread(); }

}  // namespace quv_client
