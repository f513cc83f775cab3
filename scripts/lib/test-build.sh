# Sourced by the test command and its stages: the CMake options of every test
# build. Debug information as line tables only (-g1): enough for backtraces and
# the sanitizers' reports, and a quarter less to compile; the test programs
# themselves are not optimised (the code they test is). Each target's sources
# are compiled in batches (a unity build, as the shipped builds are): the
# Asio, Beast, cpp-httplib, JSON and GoogleTest headers are parsed, and their
# templates instantiated, once per batch instead of once per file.
test_build_options=(-DQUV_LINE_TABLES_ONLY=ON -DQUV_UNOPTIMIZED_TESTS=ON -DCMAKE_UNITY_BUILD=ON)
# The clang trees (the sanitizers', the fuzz targets'): clang 14, linking with
# LLVM's lld, which links their instrumented programs in under half of GNU
# ld's time.
clang_options=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld-14 -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld-14
  -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld-14)

# tree_build DIR CMAKE-ARGS... [-- BUILD-ARGS...]: configures and builds the
# tree DIR under a lock on it, so that the test command's background
# pre-builds and the stages never run two builds of one tree at once (a stage
# that comes to a tree being pre-built waits, then finds it up to date).
tree_build() {
  local dir=$1; shift
  local configure=() build_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do configure+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  build_args=("$@")
  mkdir -p "$dir"
  (
    flock 8
    cmake -B "$dir" -G Ninja "${configure[@]}" >/dev/null
    cmake --build "$dir" -j "${jobs:-$(nproc)}" ${build_args[@]:+"${build_args[@]}"}
  ) 8>"$dir/.tree-build.lock"
}

