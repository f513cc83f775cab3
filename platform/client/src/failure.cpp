/*
 * Forwards to quv::call_cause, which keeps the text; failed() hands its word back unchanged, so
 * noting and returning fit in one statement.
 */
#include "failure.h"

#include "quv/call_cause.h"

#include <cerrno>
#include <system_error>

namespace quv_client {

void beginCall() noexcept { quv::call_cause::begin(); }

void noteFailure(const std::string& cause) noexcept { quv::call_cause::note(cause); }

std::uint32_t failed(std::uint32_t word, const std::string& cause) noexcept {
    noteFailure(cause);
    return word;
}

std::string errnoText() {
    // Copied first, since building the strings may change errno.
    const int error = errno;
    return error == 0 ? std::string() : ": " + std::generic_category().message(error);
}

const char* failureCause() noexcept { return quv::call_cause::text(); }

}  // namespace quv_client
