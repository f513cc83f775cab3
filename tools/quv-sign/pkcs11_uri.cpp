/*
 * Turns the text of a PKCS#11 URI into the labels and paths the HSM layer works with, or into a
 * one-line reason for refusing it. The attribute names are checked in the raw text first, then the
 * platform's decoder reads the values, and then the values are checked. The list of names found in
 * the first step is carried to the last, because a decoder may leave a field empty both for an
 * absent attribute and for one it cannot use. The result is handed over only after the last check.
 */
#include "pkcs11_uri.h"

#include "pkcs11_uri_decode.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <vector>

namespace quv_sign {
namespace {

constexpr char kScheme[] = "pkcs11:";

// The names in one attribute list ("a=1;b=2" or "a=1&b=2"), in order; empty
// items are skipped. Values are left to the decoder.
std::vector<std::string> attributeNames(const std::string& list, char separator) {
    std::vector<std::string> names;
    std::size_t begin = 0;
    // The bound is inclusive, and the last item moves `begin` to size + 1, which ends the loop.
    // "a=1;;b" has 6 characters and yields a and b, ending with `begin` at 7.
    while (begin <= list.size()) {
        std::size_t end = list.find(separator, begin);
        if (end == std::string::npos) end = list.size();
        const std::string part = list.substr(begin, end - begin);
        // An item without '=' counts as a name in full. Names are not percent-decoded, so an
        // encoded spelling of a known name is refused as unsupported.
        if (!part.empty()) names.push_back(part.substr(0, part.find('=')));
        begin = end + 1;
    }
    return names;
}

bool hasScheme(const std::string& text) {
    // Without the terminating NUL: 7 characters.
    const std::size_t n = sizeof kScheme - 1;
    if (text.size() < n) return false;
    // Schemes compare case-insensitively (RFC 3986, section 3.1).
    return std::equal(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), kScheme,
                      [](char a, char b) {
                          // Only the text is lowered, as kScheme is lower case already. The cast
                          // is needed because std::tolower is undefined for negative values.
                          return std::tolower(static_cast<unsigned char>(a)) == b;
                      });
}

// Every attribute the URI names is one the HSM layer can honour, and none
// appears twice (RFC 7512, section 2.3; p11-kit keeps the last one). Ignoring
// one (an id, a serial number) could pick another key than the one meant.
bool checkNames(const std::string& text, std::vector<std::string>& given, std::string& error) {
    // Relies on hasScheme() having accepted the text; substr would throw on one shorter than the
    // scheme.
    const std::string rest = text.substr(sizeof kScheme - 1);
    const std::size_t question = rest.find('?');
    const std::string path = rest.substr(0, question);
    const std::string query = question == std::string::npos ? std::string() : rest.substr(question + 1);
    struct List {
        std::vector<std::string> names;
        std::vector<std::string> supported;
        // Begins with the quotation mark that closes the name, since the message is put together
        // as prefix, name, refusal.
        const char* refusal;
    };
    // Each part has its own list, so module-path in front of the '?' is refused although it is a
    // known name.
    const List lists[] = {
        {attributeNames(path, ';'), {"token", "object", "type"},
         "\" is not supported: the HSM layer finds tokens and keys by label only "
         "(token=..., object=...)"},
        {attributeNames(query, '&'), {"module-path", "pin-source"},
         "\" is not supported (module-path and pin-source are)"},
    };
    for (const List& list : lists) {
        for (const std::string& name : list.names) {
            // Tested before the general refusal so that the message can tell the user what to do
            // instead; it does not repeat the value.
            if (name == "pin-value") {
                error = "the PKCS#11 URI holds a PIN (pin-value); give a pin-source or --hsm-pin "
                        "instead, a PIN on the command line is readable by every user";
                return false;
            }
            if (std::find(list.supported.begin(), list.supported.end(), name) ==
                list.supported.end()) {
                error = "the PKCS#11 URI attribute \"" + name + list.refusal;
                return false;
            }
            if (std::find(given.begin(), given.end(), name) != given.end()) {
                error = "the PKCS#11 URI gives " + name + " twice";
                return false;
            }
            given.push_back(name);
        }
    }
    return true;
}

}  // namespace

// `out` is emptied first and stays empty on failure, so no half-read key is left in it.
bool parsePkcs11Uri(const std::string& text, Pkcs11Uri& out, std::string& error) {
    out = Pkcs11Uri{};
    if (!hasScheme(text)) {
        error = "a PKCS#11 URI begins with \"pkcs11:\"";
        return false;
    }
    std::vector<std::string> given;
    if (!checkNames(text, given, error)) return false;
    DecodedUri decoded;
    if (!decodePkcs11Uri(text, decoded, error)) return false;
    // Asks whether the URI wrote the attribute, whatever the decoder made of it.
    const auto named = [&given](const char* name) {
        return std::find(given.begin(), given.end(), name) != given.end();
    };
    if (!named("token") || !named("object")) {
        error = "the PKCS#11 URI must name the token and the key: pkcs11:token=LABEL;object=LABEL";
        return false;
    }
    if (named("type") && decoded.type != "private" && decoded.type != "public") {
        error = "the PKCS#11 URI names an object of type " +
                (decoded.type.empty() ? std::string("it does not know") : decoded.type) +
                "; only a key pair (type=private or type=public) signs";
        return false;
    }
    // Reached when a name is present but the decoder could not hold its value, such as a token
    // label of 33 bytes.
    if (!decoded.tokenGiven || !decoded.objectGiven) {
        error = decoded.tokenGiven ? "the PKCS#11 URI's object label cannot be read"
                                   : "the PKCS#11 URI gives no token label of at most 32 bytes "
                                     "(a token's label is never longer)";
        return false;
    }
    struct Value {
        const char* name;
        const std::string& value;
    };
    const Value values[] = {{"token", decoded.uri.token},
                            {"object", decoded.uri.object},
                            {"module-path", decoded.uri.modulePath},
                            {"pin-source", decoded.uri.pinSource}};
    for (const Value& v : values) {
        // The optional attributes may be absent, but "module-path=" with nothing after it is
        // refused.
        if (!named(v.name)) continue;
        if (v.value.empty()) {
            error = std::string("the PKCS#11 URI gives an empty ") + v.name;
            return false;
        }
        // Labels and paths are C strings.
        if (v.value.find('\0') != std::string::npos) {
            error = std::string("the PKCS#11 URI attribute \"") + v.name + "\" has no valid value";
            return false;
        }
    }
    out = decoded.uri;
    return true;
}

}  // namespace quv_sign
