/*
 * Formats audit lines and checks the chain they form. A writer calls line() with the digest of the
 * line before, then digestOf() on the result to get the head for the next one. verifyAuditFiles
 * recomputes those digests from the files and compares each with what the following line carries,
 * also from one file to the next.
 */
#include "audit_chain.h"

#include "quv/hex.h"

#include <openssl/evp.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

namespace quv_service {

namespace {

const std::string kChainField = " prev=";

}  // namespace

namespace audit_chain {

const std::string& start() {
    static const std::string zeros(kDigestHex, '0');
    return zeros;
}

// The line's own prev field is part of what is hashed, so each digest depends on all lines before
// it in the chain.
std::string digestOf(const std::string& line) { return sha256Hex(line.data(), line.size()); }

// Adds no newline: the caller takes the digest first and appends the newline afterwards.
std::string line(const std::string& record, const std::string& head) {
    return record + kChainField + head;
}

std::string utcNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    // gmtime_r fills a local tm, so threads appending at the same time share no buffer.
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

}  // namespace audit_chain

std::string sha256Hex(const void* data, std::size_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // "?" is not 64 hex digits, so a line that carries it fails the check in verifyAuditFiles.
    if (EVP_Digest(data, length, digest, &digestLength, EVP_sha256(), nullptr) != 1) return "?";
    return quv::hex::encode(digest, digestLength);
}

int verifyAuditFiles(const std::vector<std::string>& files, std::string& report) {
    std::ostringstream out;
    // Stays empty until a file with lines has been checked; an empty file leaves it alone, so the
    // link is checked across it.
    std::string previous;  // digest of the last line of the previous file
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            report = out.str() + file + ": cannot be read\n";
            return 2;
        }
        std::stringstream whole;
        whole << in.rdbuf();
        const std::string text = whole.str();
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at);
            if (end == std::string::npos) {
                report = out.str() + file + ": the file is cut: line " +
                         std::to_string(lines.size() + 1) + " has no end\n";
                return 1;
            }
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        std::map<std::string, std::size_t> lineOf;  // digest -> line number
        std::vector<std::string> digests;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            digests.push_back(audit_chain::digestOf(lines[i]));
            lineOf.emplace(digests.back(), i + 1);
        }
        const auto fault = [&](std::size_t number, const std::string& what) {
            report = out.str() + file + ": line " + std::to_string(number) + ": " + what + "\n";
            return 1;
        };
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::size_t number = i + 1;
            const std::string& line = lines[i];
            // The last match counts, so the same text among the fields does no harm. The size
            // check below also rejects anything after the digest.
            const std::size_t at = line.rfind(kChainField);
            const std::string prev =
                at == std::string::npos ? std::string() : line.substr(at + kChainField.size());
            if (prev.size() != audit_chain::kDigestHex ||
                !quv::hex::isLowerHex(prev)) {
                return fault(number, "changed (no chain field)");
            }
            if (i == 0) {
                // The very first line has nothing to be compared with, so any well-formed digest
                // passes there.
                if (!previous.empty() && prev != previous) {
                    return fault(number,
                                 "does not follow the last line of the file before it (lines "
                                 "removed between the files, or files out of order)");
                }
                continue;
            }
            if (prev == digests[i - 1]) continue;
            const auto other = lineOf.find(prev);
            if (other != lineOf.end()) {
                return fault(number, "out of order: it follows line " +
                                         std::to_string(other->second) + ", not line " +
                                         std::to_string(number - 1));
            }
            return fault(number, "does not follow line " + std::to_string(number - 1) +
                                     ": line " + std::to_string(number - 1) +
                                     " was changed, or lines were removed before line " +
                                     std::to_string(number));
        }
        constexpr std::size_t kHex = audit_chain::kDigestHex;
        // Does the first line end in 64 zeros? If not, and no earlier file was given, the summary
        // says that the chain continues one. The size test keeps the subtraction from wrapping.
        const bool startsChain =
            lines.empty() || lines[0].size() < kHex ||
            lines[0].compare(lines[0].size() - kHex, kHex, audit_chain::start()) == 0;
        out << file << ": " << lines.size() << " lines, chain intact"
            << (startsChain || !previous.empty() ? "" : " (continues an earlier file)")
            << (lines.empty() ? "" : ", last line's digest " + digests.back()) << "\n";
        // The first line of the next file that has lines must carry this digest.
        if (!lines.empty()) previous = digests.back();
    }
    report = out.str();
    return 0;
}

}  // namespace quv_service
