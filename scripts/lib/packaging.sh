# Sourced by scripts/package-build.sh, the test command and its install and
# package stages, from anywhere: how a tree the packages are made from is
# configured, and which tree that is.
#
# package_options: the CMake options every packaging tree has (what the
# shipped files' bytes depend on). The packaging build proper (build-pkg, the
# reproducibility check's clean second build) adds -DQUV_BUILD_TESTS=OFF
# -DQUV_BUILD_BENCHMARKS=OFF; the test command's regular tree (build/) adds
# its tests, so that they run on the very files the packages hold and the
# packages need no build of their own.
package_options=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_UNITY_BUILD=ON)

# is_packaging_tree DIR: true when DIR is configured with package_options and
# without sanitizers (whatever type the cache gives each entry: one set on the
# command line that CMake does not declare itself stays UNINITIALIZED).
is_packaging_tree() {
  local cache=$1/CMakeCache.txt
  [ -f "$cache" ] &&
    grep -Eqx 'CMAKE_BUILD_TYPE:[A-Z]+=Release' "$cache" &&
    grep -Eqx 'CMAKE_INSTALL_PREFIX:[A-Z]+=/usr' "$cache" &&
    grep -Eqx 'CMAKE_UNITY_BUILD:[A-Z]+=ON' "$cache" &&
    ! grep -Eq '^QUV_SANITIZE:[A-Z]+=.' "$cache"
}

# packaging_tree: the tree the stages make the packages from, relative to the
# project's root: the regular tree when the test command made it (configured
# as a packaging tree), else build-pkg.
packaging_tree() {
  if is_packaging_tree build; then echo build; else echo build-pkg; fi
}
