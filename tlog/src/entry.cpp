/*
 * Converts log entries to and from their one-line text form: a version word, a time, then spid,
 * keyId, hexId and three digests as name=value words, all separated by single spaces. entryTime
 * makes the time text, and formatEntry and parseEntry both hold it to validTime and the hexId to
 * validHexId, so writing and reading follow the same rules. Nothing is kept between calls, and a
 * refusal by either leaves its reason in error.
 */
#include "quv/tlog/entry.h"

#include <ctime>
#include <vector>

#include "quv/hex.h"

namespace quv::tlog {

namespace {

// The caller must have checked the length, as text[i] is read without a bounds test. When a
// non-digit stops the loop, value is left part-built.
bool digits(std::string_view text, std::size_t at, std::size_t count, unsigned& value) {
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

bool validTime(std::string_view t) {
    // YYYY-MM-DDTHH:MM:SS.mmmZ
    if (t.size() != 24 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
        t[16] != ':' || t[19] != '.' || t[23] != 'Z') {
        return false;
    }
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milli = 0;
    // The seven separators were matched above; these are the other 17 of the 24 characters.
    if (!digits(t, 0, 4, year) || !digits(t, 5, 2, month) || !digits(t, 8, 2, day) ||
        !digits(t, 11, 2, hour) || !digits(t, 14, 2, minute) || !digits(t, 17, 2, second) ||
        !digits(t, 20, 3, milli)) {
        return false;
    }
    // Ranges are per field: 31 passes as the day of any month, and second 60 passes so that a leap
    // second can be written.
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour < 24 && minute < 60 &&
           second < 61;
}

bool validHexId(std::string_view text) {
    return (text.size() == 24 || text.size() == 44) && quv::hex::isHex(text);
}

bool parseUint32(std::string_view text, std::uint32_t& out) {
    // No leading zero, so each number has one spelling: "0" passes, "007" does not. Ten digits at
    // most keep the sum well within 64 bits, and the range test below then accepts 4294967295 and
    // refuses 4294967296.
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return false;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFu) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
}

bool parseDigest(std::string_view text, Hash& out) {
    if (text.size() != 64 || !quv::hex::isLowerHex(text)) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Right for 0-9 and a-f alone, hence the lower-case test above. "3f" gives 3 << 4 | 15,
        // which is 63.
        const auto nibble = [](char c) {
            return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        };
        out[i] = static_cast<std::uint8_t>((nibble(text[2 * i]) << 4) | nibble(text[2 * i + 1]));
    }
    return true;
}

}  // namespace

std::string entryTime(std::chrono::system_clock::time_point when) {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &seconds);
#else
    gmtime_r(&seconds, &tm);
#endif
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    // strftime knows no milliseconds, so they are added by hand as three digits: 7 becomes "007".
    const int ms = static_cast<int>(millis % 1000);
    std::string out(text, n);
    out += '.';
    out += static_cast<char>('0' + ms / 100);
    out += static_cast<char>('0' + ms / 10 % 10);
    out += static_cast<char>('0' + ms % 10);
    out += 'Z';
    return out;
}

// The line is touched only after both checks pass, so a refused entry leaves it as it was. The
// numbers and digests need no check, since each value they can hold has a text form.
bool formatEntry(const Entry& entry, std::string& line, std::string& error) {
    if (!validTime(entry.time)) {
        error = "the entry's time is not of the form YYYY-MM-DDTHH:MM:SS.mmmZ";
        return false;
    }
    if (!validHexId(entry.hexId)) {
        error = "the entry's hexId is not 24 or 44 hex digits";
        return false;
    }
    line.clear();
    // The order of the fields must stay that of the indexes parseEntry uses.
    line.append(kEntryVersion).append(" ").append(entry.time);
    line.append(" spid=").append(std::to_string(entry.spid));
    line.append(" keyId=").append(std::to_string(entry.keyId));
    line.append(" hexId=").append(entry.hexId);
    line.append(" data=").append(quv::hex::encode(entry.dataSha256.data(), entry.dataSha256.size()));
    line.append(" sig=").append(
        quv::hex::encode(entry.signatureSha256.data(), entry.signatureSha256.size()));
    line.append(" cert=").append(
        quv::hex::encode(entry.certificateSha256.data(), entry.certificateSha256.size()));
    return true;
}

// Fields are stored into entry as they pass, so after a false return it may hold a mix of new and
// old values.
bool parseEntry(std::string_view line, Entry& entry, std::string& error) {
    if (line.size() > kMaxEntryLength) {
        error = "longer than any entry";
        return false;
    }
    // Each space ends a word, so a doubled, leading or trailing space gives an empty word, and the
    // count or a later check fails.
    std::vector<std::string_view> words;
    for (std::size_t at = 0;;) {
        const std::size_t space = line.find(' ', at);
        words.push_back(line.substr(at, space == std::string_view::npos ? space : space - at));
        if (space == std::string_view::npos) break;
        at = space + 1;
    }
    if (words.size() != 8) {
        error = "not eight fields separated by single spaces";
        return false;
    }
    if (words[0] != kEntryVersion) {
        error = "does not start with " + std::string(kEntryVersion);
        return false;
    }
    if (!validTime(words[1])) {
        error = "the time is not of the form YYYY-MM-DDTHH:MM:SS.mmmZ";
        return false;
    }
    entry.time = std::string(words[1]);
    const auto field = [&](std::size_t i, std::string_view name, std::string_view& value) {
        // The length test comes first, so that the place of '=' lies inside the word. An empty
        // value passes here and is refused by the check of the value itself.
        if (words[i].size() <= name.size() || words[i].substr(0, name.size()) != name ||
            words[i][name.size()] != '=') {
            // Counted from 1 for the reader: words[2] is called field 3.
            error = "field " + std::to_string(i + 1) + " is not " + std::string(name) + "=";
            return false;
        }
        value = words[i].substr(name.size() + 1);
        return true;
    };
    std::string_view value;
    if (!field(2, "spid", value)) return false;
    if (!parseUint32(value, entry.spid)) {
        error = "spid is not a 32-bit decimal number";
        return false;
    }
    if (!field(3, "keyId", value)) return false;
    if (!parseUint32(value, entry.keyId)) {
        error = "keyId is not a 32-bit decimal number";
        return false;
    }
    if (!field(4, "hexId", value)) return false;
    if (!validHexId(value)) {
        error = "hexId is not 24 or 44 hex digits";
        return false;
    }
    entry.hexId = std::string(value);
    const struct {
        std::size_t index;
        const char* name;
        Hash* digest;
    } digests[] = {{5, "data", &entry.dataSha256},
                   {6, "sig", &entry.signatureSha256},
                   {7, "cert", &entry.certificateSha256}};
    for (const auto& d : digests) {
        if (!field(d.index, d.name, value)) return false;
        if (!parseDigest(value, *d.digest)) {
            error = std::string(d.name) + " is not 64 lower-case hex digits";
            return false;
        }
    }
    return true;
}

}  // namespace quv::tlog
