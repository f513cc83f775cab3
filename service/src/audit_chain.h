// The audit log's line format and hash chain. A line is
//
//     <UTC time> <fields> prev=<SHA-256 hex of the previous line>
//
// where the digest covers the previous line's bytes without its newline; the
// first line of a new chain carries 64 zeros.
#ifndef QUV_SERVICE_AUDIT_CHAIN_H
#define QUV_SERVICE_AUDIT_CHAIN_H

#include <cstddef>
#include <string>
#include <vector>

namespace quv_service {

namespace audit_chain {

inline constexpr std::size_t kDigestHex = 64;
/// The head of a chain that starts: 64 zeros.
const std::string& start();
/// The digest that the line after `line` (without its newline) carries.
std::string digestOf(const std::string& line);
/// `record` (time and fields) as the line that follows `head`.
std::string line(const std::string& record, const std::string& head);
/// The current UTC time as a line starts with it (2026-12-31T23:59:59Z).
std::string utcNow();

}  // namespace audit_chain

/// Checks the chain of one or more audit files given in the order they were
/// written (e.g. a rotated file, then the current one). `report` receives a
/// line per file, or where the first fault is. Returns 0 when every chain is
/// intact, 1 at the first line changed, removed or reordered or when a file
/// is cut, 2 when a file cannot be read.
int verifyAuditFiles(const std::vector<std::string>& files, std::string& report);

/// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256Hex(const void* data, std::size_t length);

}  // namespace quv_service

#endif  // QUV_SERVICE_AUDIT_CHAIN_H
