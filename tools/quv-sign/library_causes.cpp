#include "library_causes.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace quv_sign {
namespace {

// The library's setting and the form of its lines:
//   quv_mobile_signing: <export>: <result name> (0x<value>): <cause>
const char* const kSetting = "QUV_SIGNING_DIAGNOSTICS";
const std::string kLinePrefix = "quv_mobile_signing: ";

// The channel's file, removed when the process ends.
struct ChannelFile {
    std::string path;
    ~ChannelFile() {
        if (!path.empty()) std::remove(path.c_str());
    }
};
ChannelFile channel;

void setSetting(const std::string& value) {
#if defined(_WIN32)
    ::_putenv_s(kSetting, value.c_str());
#else
    ::setenv(kSetting, value.c_str(), 1);
#endif
}

}  // namespace

void collectLibraryCauses() {
    if (!channel.path.empty()) return;  // already on
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    std::string path = (folder / "quv-sign-causes-XXXXXX").string();
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return;
    ::close(fd);
    channel.path = path;
    setSetting("file:" + path);
}

std::string lastLibraryCause() {
    if (channel.path.empty()) return {};
    std::ifstream in(channel.path, std::ios::binary);
    std::string line, last;
    while (std::getline(in, line)) {
        if (line.compare(0, kLinePrefix.size(), kLinePrefix) == 0) last = line;
    }
    // The cause follows the result's value: "(0x0001000B): ".
    const std::size_t value = last.find(" (0x");
    const std::size_t cause = value == std::string::npos ? value : last.find("): ", value);
    return cause == std::string::npos ? std::string() : last.substr(cause + 3);
}

}  // namespace quv_sign
