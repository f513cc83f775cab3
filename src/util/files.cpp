#include "util/files.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace quv {

bool fileReadable(const std::string& path) {
    const char* name = path.c_str();  // up to the first NUL
    std::error_code ec;
    if (std::filesystem::is_directory(name, ec)) return false;
    std::ifstream stream(name);
    return stream.good();
}

}  // namespace quv
