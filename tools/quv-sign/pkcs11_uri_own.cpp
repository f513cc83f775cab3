// PKCS#11 URIs decoded by our own RFC 3986 percent-decoding (Windows, where
// p11-kit's library is not part of the build).
#include "pkcs11_uri_decode.h"

#include "quv/hex.h"

#include <cstddef>
#include <cstring>

namespace quv_sign {
namespace {

// RFC 3986 percent-decoding; literal white space is left out, as p11-kit does
// (RFC 3986, appendix C).
bool percentDecode(const std::string& in, std::string& out) {
    // On failure `out` holds what was decoded up to the bad escape, so callers must not use it
    // then.
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        // strchr also finds the terminating NUL of its list, so the second test is what keeps a
        // NUL character from being dropped as white space.
        if (std::strchr(" \t\n\r\v\f", in[i]) != nullptr && in[i] != '\0') continue;
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        // Two characters must follow the '%': "%41" passes with 2 < 3, "%4" is refused.
        if (i + 2 >= in.size()) return false;
        const int hi = quv::hex::digitValue(in[i + 1]);
        const int lo = quv::hex::digitValue(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        // "%41" gives 4 * 16 + 1 = 65, the letter A. The loop's own increment then steps past the
        // last of the three characters.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

}  // namespace

bool decodePkcs11Uri(const std::string& text, DecodedUri& out, std::string& error) {
    out = DecodedUri{};
    const std::size_t colon = text.find(':');
    const std::size_t question = text.find('?');
    // For "pkcs11:token=a?..." the colon is at 6 and the '?' at 14, so the path has 14 - 6 - 1 = 7
    // characters.
    const std::string path = text.substr(colon + 1, question == std::string::npos
                                                        ? std::string::npos
                                                        : question - colon - 1);
    const std::string query = question == std::string::npos ? "" : text.substr(question + 1);
    for (const auto& [list, separator] : {std::pair{path, ';'}, std::pair{query, '&'}}) {
        std::size_t begin = 0;
        while (begin <= list.size()) {
            std::size_t end = list.find(separator, begin);
            if (end == std::string::npos) end = list.size();
            const std::string part = list.substr(begin, end - begin);
            begin = end + 1;
            if (part.empty()) continue;
            const std::size_t eq = part.find('=');
            const std::string name = part.substr(0, eq);
            std::string value;
            // Decoding comes after the split, so an encoded separator such as %3B stays part of
            // the value.
            if (eq == std::string::npos || !percentDecode(part.substr(eq + 1), value)) {
                error = "an attribute of the PKCS#11 URI has no valid value (\"" + name + "\")";
                return false;
            }
            // A longer label is no error here; tokenGiven stays false and parsePkcs11Uri reports
            // it.
            if (name == "token" && value.size() <= 32) {
                out.tokenGiven = true;
                out.uri.token = value;
            } else if (name == "object") {
                out.objectGiven = true;
                out.uri.object = value;
            } else if (name == "type") {
                // An unknown type leaves the field empty, which the caller refuses because the URI
                // did name a type.
                for (const char* known : {"private", "public", "cert", "secret-key", "data"}) {
                    if (value == known) out.type = value;
                }
            } else if (name == "module-path") {
                out.uri.modulePath = value;
            } else if (name == "pin-source") {
                out.uri.pinSource = value;
            }
        }
    }
    return true;
}

}  // namespace quv_sign
