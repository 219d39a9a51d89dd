# The project's version (project() in the top CMakeLists.txt) is the only
# source of every version shown anywhere: C++ code reads it from a generated
# header through the wl_version target, the Windows files from their version
# resources, the packages from their names.
configure_file(${CMAKE_CURRENT_LIST_DIR}/farcue_version.h.in
               ${CMAKE_BINARY_DIR}/generated/farcue_version.h @ONLY)
add_library(wl_version INTERFACE)
add_library(wl::version ALIAS wl_version)
target_include_directories(wl_version INTERFACE ${CMAKE_BINARY_DIR}/generated)

# The copyright line of LICENSE, for the Windows files' LegalCopyright.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE WL_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
if(NOT WL_COPYRIGHT)
  message(FATAL_ERROR "LICENSE has no line starting with \"Copyright \"")
endif()

# wl_version_resource(TARGET FILENAME DESCRIPTION FILETYPE)
# On Windows, gives the target a version resource (FileVersion and
# ProductVersion = the project version, LegalCopyright = LICENSE's), so
# Explorer's Properties tab tells a user what they have and under whose
# copyright. FILETYPE is APP or DLL.
function(wl_version_resource target filename description filetype)
  if(NOT WIN32)
    return()
  endif()
  set(WL_RC_FILENAME ${filename})
  set(WL_RC_DESCRIPTION ${description})
  set(WL_RC_FILETYPE VFT_${filetype})
  get_filename_component(WL_RC_INTERNAL_NAME ${filename} NAME_WE)
  set(rc ${CMAKE_BINARY_DIR}/generated/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
