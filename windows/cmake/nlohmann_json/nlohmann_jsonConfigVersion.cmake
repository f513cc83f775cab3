# The version of Debian's nlohmann-json package.
include(/usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake)
