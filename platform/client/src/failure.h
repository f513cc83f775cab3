// Why the calling thread's last call into the layer failed, in words a person
// can act on: "connection refused by 127.0.0.1:8443", "the client key in
// client.pem is encrypted and no pass phrase was given". A status word says
// which kind of failure it was; this says what happened and where.
//
// One text per thread, forgotten when the thread's next call begins and
// handed out by last_failure_cause(). Causes name files, hosts, ports,
// settings and OpenSSL's reasons; never a pass phrase or a key byte.
#ifndef QUV_CLIENT_FAILURE_H
#define QUV_CLIENT_FAILURE_H

#include <cstdint>
#include <string>

namespace quv_client {

/// Starts a call on this thread: the previous call's cause is forgotten.
void beginCall() noexcept;

/// Records why the current call fails. The first cause of a call is kept:
/// the later failures of the same call follow from it.
void noteFailure(const std::string& cause) noexcept;

/// noteFailure(cause), then `word`: for `return failed(kStatus..., "...");`.
std::uint32_t failed(std::uint32_t word, const std::string& cause) noexcept;

/// ": " and the system's text for the current errno ("" when errno is 0):
/// read right after a file operation failed.
std::string errnoText();

/// The cause of the thread's last failing call ("" when none was noted, and
/// after a call that succeeded). Valid until the thread's next call.
const char* failureCause() noexcept;

}  // namespace quv_client

#endif  // QUV_CLIENT_FAILURE_H
