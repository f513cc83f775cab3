// The signing service's status words and their messages, and the console line
// that a failing mode-3 call prints.
#ifndef QUV_BACKENDS_SERVICE_STATUS_H
#define QUV_BACKENDS_SERVICE_STATUS_H

#include <cstdint>

namespace quv {

/// The message for a status word of the signing service; "General signing
/// error" for every word without an entry of its own. Never null.
const char* serviceStatusText(std::uint32_t status);

/// Writes "[ERROR]Signing server says: " and the status word's message as one
/// line to standard output and flushes it.
void reportServiceStatus(std::uint32_t status);

}  // namespace quv

#endif  // QUV_BACKENDS_SERVICE_STATUS_H
