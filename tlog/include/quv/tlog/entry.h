// One entry of the transparency log: a single line of printable ASCII that
// names a signature the service made, without the data, the signature or any
// secret:
//
//     quv-tlog/1 2026-12-31T15:07:36.123Z spid=7 keyId=2 hexId=0a1b... data=<sha256> sig=<sha256> cert=<sha256>
//
// in exactly this order, single spaces, no newline: the time the signature was
// answered (UTC, milliseconds), the SPID and KeyID (decimal, no leading
// zeros), the request's Quv-Hex-Id (24 or 44 hex digits, as sent), and the
// lower-hex SHA-256 of the signed data, of the signature and of the client
// certificate (DER). The leaf hash covers these bytes.
#ifndef QUV_TLOG_ENTRY_H
#define QUV_TLOG_ENTRY_H

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "quv/tlog/hash.h"

namespace quv::tlog {

struct Entry {
    std::string time;  ///< YYYY-MM-DDTHH:MM:SS.mmmZ
    std::uint32_t spid = 0;
    std::uint32_t keyId = 0;
    std::string hexId;
    Hash dataSha256{};
    Hash signatureSha256{};
    Hash certificateSha256{};
};

/// The first word of every entry; a later format takes another.
inline constexpr std::string_view kEntryVersion = "quv-tlog/1";
/// No entry is longer (the longest valid one is about 330 bytes).
inline constexpr std::size_t kMaxEntryLength = 512;

/// `when` as the entry's time text.
std::string entryTime(std::chrono::system_clock::time_point when);

/// The entry's line, without newline. False (and `error` set) when a field
/// would make a line the parser refuses (a time or hexId of the wrong shape).
bool formatEntry(const Entry& entry, std::string& line, std::string& error);

/// Parses one line (without newline) strictly: every field present, in order,
/// of its shape, nothing else. False with a reason otherwise; `entry` is then
/// unspecified.
bool parseEntry(std::string_view line, Entry& entry, std::string& error);

}  // namespace quv::tlog

#endif  // QUV_TLOG_ENTRY_H
