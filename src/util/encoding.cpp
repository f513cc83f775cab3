#include "util/encoding.h"

#include "quv/base64.h"
#include "quv/hex.h"

#include <cctype>
#include <climits>
#include <cstdio>

namespace quv {

const std::string base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const std::string hexDigits = "0123456789abcdefABCDEF";

std::string base64Decode(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    int group[4];
    int filled = 0;
    for (const char c : text) {
        const int v = base64::value(c);  // -1 ends the text
        if (v < 0) break;
        group[filled++] = v;
        if (filled == 4) {
            out.push_back(static_cast<char>((group[0] << 2) | (group[1] >> 4)));
            out.push_back(static_cast<char>(((group[1] & 0x0F) << 4) | (group[2] >> 2)));
            out.push_back(static_cast<char>(((group[2] & 0x03) << 6) | group[3]));
            filled = 0;
        }
    }
    if (filled >= 2) out.push_back(static_cast<char>((group[0] << 2) | (group[1] >> 4)));
    if (filled == 3) out.push_back(static_cast<char>(((group[1] & 0x0F) << 4) | (group[2] >> 2)));
    return out;
}

int pemPublicKeyToPkcs1(const char* pem, std::uint32_t length, std::vector<std::uint8_t>& out) {
    // Skip the 26-character "-----BEGIN PUBLIC KEY-----" line with its LF and
    // the 24-character footer line with its LF.
    std::string body;
    if (pem != nullptr && length > 52) {
        body.reserve(length - 52);
        for (std::uint32_t i = 27; i < length - 25; ++i) {
            if (pem[i] != '\r' && pem[i] != '\n') body.push_back(pem[i]);
        }
    }
    const std::string der = base64Decode(body);
    std::size_t start = 0;
    const std::size_t bitString = der.find('\x03');
    if (bitString != std::string::npos) {
        const std::size_t sequence = der.find('\x30', bitString + 1);
        if (sequence != std::string::npos) start = sequence;
    }
    out.assign(der.begin() + static_cast<std::ptrdiff_t>(start), der.end());
    return 0;
}

bool normalizeHexId(std::string& id) {
    std::string::size_type kept = 0;
    for (char c : id) {
        if (c != ':') id[kept++] = c;
    }
    id.resize(kept);
    if (id.size() < 2) return false;
    if (id[0] == '0' && id[1] == 'x') id.erase(0, 2);
    return id.find_first_not_of(hexDigits) == std::string::npos;
}

std::uint8_t* decimalToBytes(const std::string& text, std::uint32_t count, std::uint8_t* out) {
    // atoi: leading white space, an optional sign, digits up to the first
    // non-digit. Accumulated in unsigned 32-bit arithmetic, which wraps modulo
    // 2^32 and so gives the 32-bit two's complement value of any digit string.
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::uint32_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10u + static_cast<std::uint32_t>(text[i] - '0');
    }
    const std::uint32_t value = negative ? 0u - magnitude : magnitude;

    // Lower-case hexadecimal digits (big-endian, 8 of them), split into pairs
    // from the right.
    const std::uint8_t bigEndian[4] = {
        static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
        static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    const std::string digits = hex::encode(bigEndian, sizeof bigEndian);
    for (std::uint32_t b = 0; b < count; ++b) out[b] = 0;
    std::uint32_t byteIndex = 0;
    for (std::size_t end = digits.size(); end > 0 && byteIndex < count; ++byteIndex) {
        const std::size_t begin = end >= 2 ? end - 2 : 0;
        int v = 0;
        for (std::size_t k = begin; k < end; ++k) v = v * 16 + hex::digitValue(digits[k]);
        out[byteIndex] = static_cast<std::uint8_t>(v);
        end = begin;
    }
    return out;
}

}  // namespace quv
