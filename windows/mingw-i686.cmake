# CMake toolchain file: 32-bit Windows (i686), the product, with Debian's MinGW-w64 toolchain,
# the -posix thread model (std::thread and std::mutex work).
#
#   cmake -S . -B build-mingw -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=windows/mingw-i686.cmake \
#     -DQUV_MINGW_OPENSSL_ROOT=$(bash windows/build-openssl.sh i686)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QUV_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
