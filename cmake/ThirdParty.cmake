# CLI11 and nlohmann/json, header-only Debian packages (libcli11-dev,
# nlohmann-json3-dev). Their headers are found on the build machine and shown
# to every target, cross builds included, through a folder that holds only
# them: a cross compiler must never see the build machine's other headers.
find_path(WL_CLI11_INCLUDE CLI/CLI.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
find_path(WL_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
if(NOT WL_CLI11_INCLUDE OR NOT WL_JSON_INCLUDE)
  message(FATAL_ERROR "wlhost needs CLI11 and nlohmann/json: "
                      "apt-get install libcli11-dev nlohmann-json3-dev")
endif()
set(wl_third_party_include ${CMAKE_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${wl_third_party_include})
file(CREATE_LINK ${WL_CLI11_INCLUDE}/CLI ${wl_third_party_include}/CLI SYMBOLIC)
file(CREATE_LINK ${WL_JSON_INCLUDE}/nlohmann ${wl_third_party_include}/nlohmann SYMBOLIC)
add_library(wl_third_party INTERFACE)
target_include_directories(wl_third_party SYSTEM INTERFACE ${wl_third_party_include})
