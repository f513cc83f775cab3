# CLI11::CLI11 for the Windows build (see ../QuvHeaderOnly.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/../QuvHeaderOnly.cmake)
if(NOT TARGET CLI11::CLI11)
  quv_header_only_target(CLI11::CLI11 CLI)
endif()
set(CLI11_FOUND TRUE)
