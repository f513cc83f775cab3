// Why the calling thread's last call into the layer failed, in words a person
// can act on: "the PKCS#11 module /opt/hsm/lib.so (HSMLIB2_MODULE) cannot be
// loaded: ...", "HSMLIB2_PIN_SOURCE is not set". A result says which kind of
// failure it was; this says what happened and where.
//
// One text per thread, forgotten when the thread's next call begins and
// handed out by HSM_lastFailureCause(). Causes name modules, files,
// variables, labels and the module's return values; never a PIN.
#ifndef HSMLIB2_FAILURE_H
#define HSMLIB2_FAILURE_H

#include <cstdint>
#include <string>

namespace hsmlib2 {

/// Starts a call on this thread: the previous call's cause is forgotten.
void beginCall() noexcept;

/// Records why the current call fails. The first cause of a call is kept:
/// the later failures of the same call follow from it.
void noteFailure(const std::string& cause) noexcept;

/// noteFailure(cause), then `result`: for `return failed(HSM_ERR_..., "...");`.
int32_t failed(int32_t result, const std::string& cause) noexcept;

/// The cause of the thread's last failing call ("" when none was noted, and
/// after a call that succeeded). Valid until the thread's next call.
const char* failureCause() noexcept;

}  // namespace hsmlib2

#endif  // HSMLIB2_FAILURE_H
