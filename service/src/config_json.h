// Reading the service's JSON configuration: the typed reads of its entries,
// each fault named by its JSON path (`keys[2].spid`), unknown entries refused,
// and file names resolved against the configuration's folder.
#ifndef QUV_SERVICE_CONFIG_JSON_H
#define QUV_SERVICE_CONFIG_JSON_H

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace quv_service::config_json {

using nlohmann::json;

/// `name` as given when absolute, else in the folder `base`.
std::string resolve(const std::filesystem::path& base, const std::string& name);

/// The JSON path of a member or an element: `keys[2].spid`.
std::string at(const std::string& parent, const std::string& member);
std::string at(const std::string& parent, std::size_t index);

/// Sets `error` to "PATH: WHAT"; false.
bool fail(std::string& error, const std::string& path, const std::string& what);

/// Refuses any entry that is not in `known`: a misspelt entry would otherwise
/// be a silently ignored setting.
bool onlyKnown(const json& object, const std::string& path,
               std::initializer_list<const char*> known, std::string& error);

bool readObject(const json& parent, const char* name, const std::string& path, const json*& out,
                std::string& error);
bool readInt32(const json& obj, const char* name, const std::string& path, std::int32_t& out,
               std::string& error);
/// A non-empty text without a NUL; an absent optional one leaves `out` alone.
bool readString(const json& obj, const char* name, const std::string& path, std::string& out,
                std::string& error, bool required = true);

// An optional unsigned number in lowest..highest; `out` keeps its default when absent.
template <typename T>
bool readRange(const json& obj, const char* name, std::uint64_t lowest, std::uint64_t highest,
               T& out, std::string& error) {
    const auto it = obj.find(name);
    if (it == obj.end()) return true;
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() < lowest ||
        it->get<std::uint64_t>() > highest) {
        return fail(error, name,
                    "must be a whole number in " + std::to_string(lowest) + ".." +
                        std::to_string(highest));
    }
    out = static_cast<T>(it->get<std::uint64_t>());
    return true;
}

}  // namespace quv_service::config_json

#endif  // QUV_SERVICE_CONFIG_JSON_H
