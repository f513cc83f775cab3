/*
 * Converts between in-memory values and the bytes of a stored log: little-endian 64-bit numbers,
 * checkpoint lines and the identity text. Formatters and parsers come in pairs, so a change to one
 * side needs the same change on the other. The parsers write their results only once the whole
 * input is accepted.
 */
#include "quv/tlog/layout.h"

#include <vector>

#include "quv/base64.h"
#include "text_fields.h"

namespace quv::tlog::layout {

namespace {

constexpr std::string_view kIdentityHeader = "quv-tlog-identity/1";

}  // namespace

void putLe64(std::string& out, std::uint64_t value) {
    // Lowest byte first whatever the host's byte order: 258 becomes 02 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t getLe64(const unsigned char* bytes) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

// Base64 keeps the note's own newlines out of the file, so one checkpoint stays one line.
std::string checkpointLine(std::uint64_t size, std::string_view note) {
    return std::to_string(size) + " " +
           quv::base64::encode(reinterpret_cast<const std::uint8_t*>(note.data()), note.size()) +
           "\n";
}

// Takes the line without its newline, as std::getline returns it.
bool parseCheckpointLine(std::string_view line, std::uint64_t& size, std::string& note) {
    const std::size_t space = line.find(' ');
    std::uint64_t value = 0;
    if (space == std::string_view::npos || !detail::parseDecimal(line.substr(0, space), value)) {
        return false;
    }
    std::vector<std::uint8_t> bytes;
    if (!quv::base64::decode(std::string(line.substr(space + 1)), bytes)) return false;
    size = value;
    note.assign(bytes.begin(), bytes.end());
    return true;
}

std::string formatIdentity(const Identity& identity) {
    return std::string(kIdentityHeader) + "\norigin " + identity.origin + "\nkey " +
           formatVerifierKey(identity.key) + "\n";
}

bool parseIdentity(std::string_view text, Identity& identity, std::string& error) {
    // Only text ended by a newline counts as a line, so an identity cut in its last line is
    // refused. The lambda shortens the local view, not the caller's text.
    const auto takeLine = [&text](std::string_view& line) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return false;
        line = text.substr(0, end);
        text.remove_prefix(end + 1);
        return true;
    };
    std::string_view header;
    std::string_view origin;
    std::string_view key;
    // The order matters, since each takeLine consumes a line; the final empty() refuses text after
    // the third.
    if (!takeLine(header) || header != kIdentityHeader || !takeLine(origin) ||
        origin.substr(0, 7) != "origin " || !takeLine(key) || key.substr(0, 4) != "key " ||
        !text.empty()) {
        error = "it is not \"quv-tlog-identity/1\", \"origin ORIGIN\" and \"key KEY\" lines";
        return false;
    }
    Identity parsed;
    parsed.origin = std::string(origin.substr(7));
    if (!validKeyName(parsed.origin)) {
        error = "its origin is not printable ASCII without spaces and '+'";
        return false;
    }
    if (!parseVerifierKey(key.substr(4), parsed.key, error)) return false;
    identity = std::move(parsed);
    return true;
}

bool sameIdentity(const Identity& a, const Identity& b) {
    return a.origin == b.origin && a.key.name == b.key.name && a.key.id == b.key.id &&
           a.key.publicKey == b.key.publicKey;
}

}  // namespace quv::tlog::layout
