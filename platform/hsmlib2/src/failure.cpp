/*
 * Forwards the layer's failure causes to quv::call_cause, with failed also passing the result
 * through so one return statement does both.
 */
#include "failure.h"

#include "quv/call_cause.h"

namespace hsmlib2 {

void beginCall() noexcept { quv::call_cause::begin(); }

void noteFailure(const std::string& cause) noexcept { quv::call_cause::note(cause); }

int32_t failed(int32_t result, const std::string& cause) noexcept {
    noteFailure(cause);
    return result;
}

const char* failureCause() noexcept { return quv::call_cause::text(); }

}  // namespace hsmlib2
