/*
 * Turns the client's JSON configuration into checked settings and tells, from file system
 * metadata, whether a file may have changed since it was last looked at. parseClientSettings works
 * on text already read, uses the path for messages and for locating a relative CA file, and fills
 * its result only on success. Stamping is separate from reading: take stampOf before
 * readWholeFile, later compare a fresh stamp through sameAs, and rely on a match only if the older
 * stamp was settled.
 */
#include "client_config.h"

#include "failure.h"
#include "service_address.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

namespace quv_client {

namespace {

constexpr std::int64_t kMaxConnectTimeoutMs = 60'000;
constexpr std::int64_t kMaxTimeoutMs = 300'000;

// True means absent or valid, and an absent key leaves `out` at the caller's default. Strings and
// floats such as 5000.0 are refused. An unsigned number too large for int64 turns negative in the
// conversion, so the lower bound rejects it.
bool readMilliseconds(const nlohmann::json& doc, const char* name, std::int64_t max,
                      std::chrono::milliseconds& out) {
    const auto it = doc.find(name);
    if (it == doc.end()) return true;  // default stays
    if (!it->is_number_integer()) return false;
    const std::int64_t value = it->get<std::int64_t>();
    if (value < 1 || value > max) return false;
    out = std::chrono::milliseconds(value);
    return true;
}

}  // namespace

bool readWholeFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
    out = std::move(text);
    return true;
}

namespace {

// Longer than the coarsest time tick of the file systems in use (FAT's two
// seconds), and then some for a clock that the file server keeps apart.
constexpr std::int64_t kSettleNs = 3'000'000'000;

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool FileStamp::settled() const {
    // With the last change at 10 s, a stamp taken at 12 s is not settled (2 s), one taken at 14 s
    // is (4 s). File times ahead of this clock give a negative difference, which counts as
    // unsettled.
    return present && takenNs - std::max(modifiedNs, changedNs) > kSettleNs;
}

bool FileStamp::sameAs(const FileStamp& other) const {
    return present == other.present && device == other.device && inode == other.inode &&
           size == other.size && modifiedNs == other.modifiedNs && changedNs == other.changedNs;
}

FileStamp stampOf(const std::string& path) {
    FileStamp stamp;
    // The clock is read before the stat, so a write between the two carries a time at or past
    // takenNs and leaves the stamp unsettled. Read afterwards, the clock would make that write
    // look older.
    stamp.takenNs = nowNs();
#if defined(_WIN32)
    struct _stat64 info {};
    if (_stat64(path.c_str(), &info) != 0) return stamp;
    stamp.modifiedNs = static_cast<std::int64_t>(info.st_mtime) * 1'000'000'000;
    stamp.changedNs = static_cast<std::int64_t>(info.st_ctime) * 1'000'000'000;
#else
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return stamp;
    stamp.modifiedNs =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    stamp.changedNs =
        static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
#endif
    stamp.present = true;
    stamp.device = static_cast<std::uint64_t>(info.st_dev);
    stamp.inode = static_cast<std::uint64_t>(info.st_ino);
    stamp.size = static_cast<std::uint64_t>(info.st_size);
    return stamp;
}

std::uint32_t parseClientSettings(const std::string& path, const std::string& text,
                                  ClientSettings& out) {
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return failed(kStatusConfigInvalid, path + " is not a JSON object");

    // Filled locally, starting from the defaults, so that a failure halfway leaves `out`
    // untouched.
    ClientSettings settings;
    const auto service = doc.find("service");
    if (service == doc.end() || !service->is_string() ||
        !parseServiceAddress(service->get<std::string>(), settings.host, settings.port)) {
        return failed(kStatusConfigInvalid,
                      "\"service\" of " + path + " is not a string https://HOST[:PORT]");
    }
    const auto ca = doc.find("caFile");
    if (ca == doc.end() || !ca->is_string() || ca->get<std::string>().empty()) {
        return failed(kStatusConfigInvalid, path + " names no \"caFile\"");
    }
    std::filesystem::path caPath = std::filesystem::u8path(ca->get<std::string>());
    if (caPath.is_relative()) {
        // "ca.pem" in /etc/app/client.json becomes /etc/app/ca.pem. If `path` has no folder part,
        // the name stays relative to the working directory.
        caPath = std::filesystem::u8path(path).parent_path() / caPath;
    }
    settings.caFile = caPath.u8string();
    if (!readMilliseconds(doc, "connectTimeoutMs", kMaxConnectTimeoutMs, settings.connectTimeout)) {
        return failed(kStatusConfigInvalid, "\"connectTimeoutMs\" of " + path +
                                                " is not an integer from 1 to " +
                                                std::to_string(kMaxConnectTimeoutMs));
    }
    if (!readMilliseconds(doc, "timeoutMs", kMaxTimeoutMs, settings.timeout)) {
        return failed(kStatusConfigInvalid, "\"timeoutMs\" of " + path +
                                                " is not an integer from 1 to " +
                                                std::to_string(kMaxTimeoutMs));
    }
    out = std::move(settings);
    return kStatusOk;
}

}  // namespace quv_client
