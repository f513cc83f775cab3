# Sourced by the test stages, from the project's root: $version, the
# project's version as the root CMakeLists.txt's project() names it, and its
# parts $version_major, $version_minor and $version_patch.
version=$(sed -n 's/^project(quv_mobile_signing VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
IFS=. read -r version_major version_minor version_patch <<<"$version"
