// What the readers and writers of the log's text formats (signed notes,
// checkpoints, proof files) share: lines, decimal numbers and base64 hashes,
// each read strictly so that one value has one text only. Private to the
// library.
#ifndef QUV_TLOG_TEXT_FIELDS_H
#define QUV_TLOG_TEXT_FIELDS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quv/base64.h"
#include "quv/tlog/hash.h"

namespace quv::tlog::detail {

/// Hashes a proof may carry at most: a path or a consistency proof of a tree
/// of up to 2^64 entries.
inline constexpr std::size_t kMaxPathLength = 64;

inline std::string encodeHash(const Hash& hash) {
    return quv::base64::encode(hash.data(), hash.size());
}

/// Only the canonical encoding: the same bytes may not come as other text.
inline bool decodeHash(std::string_view text, Hash& out) {
    std::vector<std::uint8_t> bytes;
    if (!quv::base64::decode(std::string(text), bytes) || bytes.size() != out.size()) return false;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return encodeHash(out) == text;
}

/// Splits at '\n'; a text that ends in '\n' gives no empty last element.
inline std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

/// A decimal number without sign or leading zeros that fits 64 bits.
inline bool parseDecimal(std::string_view text, std::uint64_t& out) {
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

/// Where a signed note's signatures start: the position of the "\n\n" that
/// ends its text (the last blank line, which may be the note's last two
/// bytes), or npos when it has none. The text is note.substr(0, at + 1).
inline std::size_t lastBlankLine(std::string_view note) {
    return note.size() >= 2 ? note.rfind("\n\n", note.size() - 2) : std::string_view::npos;
}

}  // namespace quv::tlog::detail

#endif  // QUV_TLOG_TEXT_FIELDS_H
