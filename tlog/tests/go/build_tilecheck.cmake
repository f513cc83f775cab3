# Builds tilecheck (tilecheck/main.go) with Debian's Go and its packaged
# golang.org/x/mod, offline: GOPATH mode over /usr/share/gocode, no module
# download, a build cache of the build tree's own. GOPATH mode refuses an
# absolute package path outside GOPATH ("cannot import absolute path"), so
# the package is built as "." from its folder. Run by ctest as the test
# that the Go reader's tests need:
#   cmake -DSOURCE=DIR -DOUTPUT=FILE -DCACHE=DIR -P build_tilecheck.cmake
# No Go is a failure, not a reason to skip: the tiles are proven with it.
foreach(var SOURCE OUTPUT CACHE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_tilecheck.cmake needs -D${var}=...")
  endif()
endforeach()
set(gopath /usr/share/gocode)
find_program(GO go PATHS /usr/bin /usr/lib/go/bin NO_CACHE)
if(NOT GO)
  message(FATAL_ERROR "go not found: install golang-go and golang-golang-x-mod-dev (scripts/packages/tests.txt)")
endif()
if(NOT EXISTS ${gopath}/src/golang.org/x/mod/sumdb/tlog/tile.go OR
   NOT EXISTS ${gopath}/src/golang.org/x/mod/sumdb/note/note.go)
  message(FATAL_ERROR "golang.org/x/mod is not in ${gopath}: install golang-golang-x-mod-dev (scripts/packages/tests.txt)")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPATH=${gopath} GOCACHE=${CACHE}
          GOFLAGS= GOENV=off GOPROXY=off GOTOOLCHAIN=local CGO_ENABLED=0
          ${GO} build -o ${OUTPUT} .
  WORKING_DIRECTORY ${SOURCE}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "go build of ${SOURCE} failed (${result})")
endif()
message(STATUS "built ${OUTPUT}")
