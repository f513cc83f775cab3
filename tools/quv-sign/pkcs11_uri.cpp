#include "pkcs11_uri.h"

#include <cstddef>
#include <vector>

namespace quv_sign {
namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// RFC 3986 percent-decoding; a NUL byte is refused (labels are C strings).
bool percentDecode(const std::string& in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        if (i + 2 >= in.size()) return false;
        const int hi = hexDigit(in[i + 1]);
        const int lo = hexDigit(in[i + 2]);
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = text.find(separator, begin);
        parts.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos) return parts;
        begin = end + 1;
    }
}

// Sets `slot` from one attribute, once.
bool assignOnce(std::string& slot, bool& seen, const std::string& name, const std::string& value,
                std::string& error) {
    if (seen) {
        error = "the PKCS#11 URI gives " + name + " twice";
        return false;
    }
    if (value.empty()) {
        error = "the PKCS#11 URI gives an empty " + name;
        return false;
    }
    seen = true;
    slot = value;
    return true;
}

// One attribute list ("a=1;b=2" or "a=1&b=2"), each item handed to `take`
// (name, decoded value) in order; false with `error` set on the first fault.
template <typename Take>
bool forEachAttribute(const std::string& list, char separator, std::string& error, Take take) {
    for (const std::string& part : split(list, separator)) {
        if (part.empty()) continue;
        const std::size_t eq = part.find('=');
        const std::string name = part.substr(0, eq);
        if (name == "pin-value") {
            error = "the PKCS#11 URI holds a PIN (pin-value); give a pin-source or --hsm-pin "
                    "instead, a PIN on the command line is readable by every user";
            return false;
        }
        std::string value;
        if (eq == std::string::npos || !percentDecode(part.substr(eq + 1), value)) {
            error = "the PKCS#11 URI attribute \"" + name + "\" has no valid value";
            return false;
        }
        if (!take(name, value)) return false;
    }
    return true;
}

}  // namespace

bool parsePkcs11Uri(const std::string& text, Pkcs11Uri& out, std::string& error) {
    out = Pkcs11Uri{};
    const std::string scheme = "pkcs11:";
    if (text.compare(0, scheme.size(), scheme) != 0) {
        error = "a PKCS#11 URI begins with \"pkcs11:\"";
        return false;
    }
    const std::string rest = text.substr(scheme.size());
    const std::size_t question = rest.find('?');
    const std::string path = rest.substr(0, question);
    const std::string query = question == std::string::npos ? std::string() : rest.substr(question + 1);

    bool seenToken = false, seenObject = false, seenType = false, seenModule = false,
         seenPin = false;
    std::string type;
    const bool pathOk = forEachAttribute(path, ';', error, [&](const std::string& name,
                                                               const std::string& value) {
        if (name == "token") return assignOnce(out.token, seenToken, name, value, error);
        if (name == "object") return assignOnce(out.object, seenObject, name, value, error);
        if (name == "type") {
            if (!assignOnce(type, seenType, name, value, error)) return false;
            if (type == "private" || type == "public") return true;
            error = "the PKCS#11 URI names an object of type " + type +
                    "; only a key pair (type=private or type=public) signs";
            return false;
        }
        error = "the PKCS#11 URI attribute \"" + name +
                "\" is not supported: the HSM layer finds tokens and keys by label only "
                "(token=..., object=...)";
        return false;
    });
    if (!pathOk) return false;
    const bool queryOk = forEachAttribute(query, '&', error, [&](const std::string& name,
                                                                 const std::string& value) {
        if (name == "module-path") return assignOnce(out.modulePath, seenModule, name, value, error);
        if (name == "pin-source") return assignOnce(out.pinSource, seenPin, name, value, error);
        error = "the PKCS#11 URI attribute \"" + name +
                "\" is not supported (module-path and pin-source are)";
        return false;
    });
    if (!queryOk) return false;
    if (!seenToken || !seenObject) {
        error = "the PKCS#11 URI must name the token and the key: pkcs11:token=LABEL;object=LABEL";
        return false;
    }
    return true;
}

}  // namespace quv_sign
