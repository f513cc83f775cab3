# nlohmann_json::nlohmann_json for the Windows build (see ../QuvHeaderOnly.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/../QuvHeaderOnly.cmake)
if(NOT TARGET nlohmann_json::nlohmann_json)
  quv_header_only_target(nlohmann_json::nlohmann_json nlohmann)
endif()
set(nlohmann_json_FOUND TRUE)
