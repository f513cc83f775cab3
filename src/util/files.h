// File helpers.
#ifndef QUV_UTIL_FILES_H
#define QUV_UTIL_FILES_H

#include <string>

namespace quv {

/// True when the path (its characters up to the first NUL) names a file that
/// can be opened for reading. A directory is not such a file.
bool fileReadable(const std::string& path);

}  // namespace quv

#endif  // QUV_UTIL_FILES_H
