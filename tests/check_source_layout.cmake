# The source tree's layout rules, checked on every C and C++ file:
# - a project header is included by its folder's path ("channel/tool_side.h"),
#   so a reader knows which room it comes from; only generated headers are
#   bare;
# - a program's folder is its own: no other folder's source includes its
#   headers (what two programs share gets a room of its own); tests and
#   benchmarks may, as they drive the programs' parts;
# - platform code stays in the platform files: `_WIN32` only in *_win32.*
#   files and in the host interface, whose calling convention depends on it.
# cmake -DROOT=<source tree> -P check_source_layout.cmake
cmake_minimum_required(VERSION 3.25)
set(programs farcuein farcuesend farcuerelay wlhost installer)
set(generated farcue_version.h syscall_names.inc)
set(drivers tests bench)

# The rooms: every folder of the root but build trees and hidden ones.
file(GLOB rooms RELATIVE ${ROOT} LIST_DIRECTORIES true ${ROOT}/*)
set(sources "")
foreach(room IN LISTS rooms)
  if(IS_DIRECTORY ${ROOT}/${room} AND NOT room MATCHES "^(build|\\.)")
    file(GLOB_RECURSE found RELATIVE ${ROOT} ${ROOT}/${room}/*.c ${ROOT}/${room}/*.h
         ${ROOT}/${room}/*.cpp)
    list(FILTER found EXCLUDE REGEX "/node_modules/")
    list(APPEND sources ${found})
  endif()
endforeach()
set(problems "")
foreach(file IN LISTS sources)
  string(REGEX MATCH "^[^/]+" room "${file}")
  file(STRINGS ${ROOT}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" header "${line}")
    if(header IN_LIST generated)
      continue()
    endif()
    if(NOT header MATCHES "/" OR NOT EXISTS ${ROOT}/${header})
      list(APPEND problems "${file}: \"${header}\" is not a path from the tree's root")
      continue()
    endif()
    string(REGEX MATCH "^[^/]+" from "${header}")
    if(from IN_LIST programs AND NOT from STREQUAL room AND NOT room IN_LIST drivers)
      list(APPEND problems "${file}: includes \"${header}\" from the program folder ${from}/")
    endif()
  endforeach()
  if(NOT file MATCHES "_win32\\.[a-z]+$" AND NOT file STREQUAL "hostabi/host_interface.h")
    file(STRINGS ${ROOT}/${file} platform REGEX "_WIN32")
    if(platform)
      list(APPEND problems "${file}: names _WIN32 outside the Windows files")
    endif()
  endif()
endforeach()

list(LENGTH sources read)
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "source layout:\n  ${text}")
endif()
message(STATUS "source layout: ${read} files follow the rules")
