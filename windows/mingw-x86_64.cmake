# CMake toolchain file: 64-bit Windows (x86_64), with Debian's MinGW-w64 toolchain,
# the -posix thread model (std::thread and std::mutex work).
#
#   cmake -S . -B build-mingw -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=windows/mingw-x86_64.cmake \
#     -DQUV_MINGW_OPENSSL_ROOT=$(bash windows/build-openssl.sh x86_64)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUV_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
