/*
 * Each read finds its member, checks type and range, and writes its output only once the value is
 * accepted. Refusals go through fail(), which puts the path built by at() before the reason and
 * returns false. Callers can therefore chain reads with || and stop at the first fault, whose text
 * is left in `error`.
 */
#include "config_json.h"

#include <algorithm>
#include <limits>

namespace quv_service::config_json {

// Purely lexical: base `/etc/quv` and name `../k.pem` give `/etc/quv/../k.pem`.
std::string resolve(const std::filesystem::path& base, const std::string& name) {
    const std::filesystem::path p(name);
    return (p.is_relative() ? base / p : p).string();
}

// An empty parent stands for the document's root, so at("", "keys") is "keys" with no leading dot.
std::string at(const std::string& parent, const std::string& member) {
    return parent.empty() ? member : parent + "." + member;
}
std::string at(const std::string& parent, std::size_t index) {
    return parent + "[" + std::to_string(index) + "]";
}

bool fail(std::string& error, const std::string& path, const std::string& what) {
    error = path + ": " + what;
    return false;
}

bool onlyKnown(const json& object, const std::string& path,
               std::initializer_list<const char*> known, std::string& error) {
    for (const auto& item : object.items()) {
        const bool listed = std::any_of(known.begin(), known.end(),
                                        [&](const char* name) { return item.key() == name; });
        if (!listed) return fail(error, at(path, item.key()), "unknown entry");
    }
    return true;
}

bool readObject(const json& parent, const char* name, const std::string& path, const json*& out,
                std::string& error) {
    const auto it = parent.find(name);
    if (it == parent.end() || !it->is_object()) {
        return fail(error, at(path, name), "must be an object");
    }
    // Points into `parent`, so it is valid only while that document lives unchanged.
    out = &*it;
    return true;
}

bool readInt32(const json& obj, const char* name, const std::string& path, std::int32_t& out,
               std::string& error) {
    const auto it = obj.find(name);
    // The unsigned test catches values that wrap when read as signed: 18446744073709551615 reads
    // as -1 and would pass both signed comparisons. 1.0 is a float and is refused.
    if (it == obj.end() || !it->is_number_integer() ||
        it->get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
        it->get<std::int64_t>() > std::numeric_limits<std::int32_t>::max() ||
        (it->is_number_unsigned() && it->get<std::uint64_t>() >
                                         static_cast<std::uint64_t>(
                                             std::numeric_limits<std::int32_t>::max()))) {
        return fail(error, at(path, name), "must be a 32-bit integer");
    }
    out = static_cast<std::int32_t>(it->get<std::int64_t>());
    return true;
}

bool readString(const json& obj, const char* name, const std::string& path, std::string& out,
                std::string& error, bool required) {
    const auto it = obj.find(name);
    if (it == obj.end()) return required ? fail(error, at(path, name), "missing") : true;
    // A NUL would cut the text short wherever it is passed on through c_str().
    if (!it->is_string() || it->get<std::string>().empty() ||
        it->get<std::string>().find('\0') != std::string::npos) {
        return fail(error, at(path, name), "must be a non-empty text");
    }
    out = it->get<std::string>();
    return true;
}

}  // namespace quv_service::config_json
