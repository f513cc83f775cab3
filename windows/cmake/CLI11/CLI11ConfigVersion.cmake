# The version of Debian's CLI11 package.
include(/usr/share/cmake/CLI11/CLI11ConfigVersion.cmake)
