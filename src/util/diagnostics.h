// The library's diagnostics channel: why an export call failed, in the words
// of the layer below (OpenSSL's reason, the HSM layer's result, the Client
// layer's result and status word), for the person who has to fix it.
//
// A result code says which step failed; the cause says why, and is lost
// unless it is kept on the way up. Each failing export call makes one line
//
//   quv_mobile_signing: <export>: <result name> (0x<value>): <cause>
//
// kept as the calling thread's last error detail and, when the process
// setting QUV_SIGNING_DIAGNOSTICS (read at each call) says so, written out:
// "stderr" to standard error, "file:PATH" appended to the file PATH. Unset,
// empty or anything else: nothing is written, and the library's console
// output is exactly what it is without the channel.
//
// The modules that carry the library's core inside them (the C interface,
// quv-sign) read the line, or its cause alone, from the calling thread's
// state below, right after the failing call.
//
// Causes name files, labels, result names and status words; never a pass
// phrase, a PIN or a key byte.
#ifndef QUV_UTIL_DIAGNOSTICS_H
#define QUV_UTIL_DIAGNOSTICS_H

#include "quv_mobile_signing.h"

#include <string>

namespace quv::diagnostics {

/// The name of the process setting.
inline constexpr const char* kSetting = "QUV_SIGNING_DIAGNOSTICS";

/// Starts an export call on this thread: the previous call's causes and
/// detail are forgotten.
void beginCall() noexcept;

/// Records why a step failed. The first cause of a call is kept (later
/// failures of the same call follow from it), cut at 511 characters.
void noteCause(const std::string& cause) noexcept;

/// Ends a failing export call: builds its line from `operation`, `code` and
/// the first cause noted (the code's meaning when none was), keeps it as the
/// thread's last error detail and writes it where the setting says.
void reportFailure(const char* operation, ResultCode code) noexcept;

/// The thread's last error detail without the "quv_mobile_signing: " prefix
/// ("<export>: <name> (0x...): <cause>", at most 639 characters); empty after
/// a call that succeeded. Valid until the thread's next export call.
const char* lastErrorDetail() noexcept;

/// The cause part of that detail (what follows "<export>: <name> (0x...): "):
/// the first cause noted, or the code's meaning when none was; empty after a
/// call that succeeded. Valid until the thread's next export call.
const char* lastErrorCause() noexcept;

/// OpenSSL's reason for the oldest error in this thread's queue ("bad
/// decrypt"; the later ones follow from it), or `fallback` when the queue
/// holds none. The queue is left as it is.
std::string opensslReason(const char* fallback);

}  // namespace quv::diagnostics

#endif  // QUV_UTIL_DIAGNOSTICS_H
