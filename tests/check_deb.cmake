# The Debian package. CHECK=install: as dpkg installs it, into a scratch root
# of its own (dpkg --root: no container, nothing of this machine touched):
# its file list, the installed programs running, then its removal and purge
# leaving nothing behind. CHECK=lintian: lintian finds no error and no
# warning.
# Run as: cmake -DCHECK=install|lintian -DDIR=dir-with-the-deb -DROOT=scratch-dir
#               -DVERSION=x.y.z -DPROGRAMS=farcuesend,wlhost -P this
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" PROGRAMS "${PROGRAMS}")
file(GLOB debs ${DIR}/farcue_${VERSION}_*.deb)
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one farcue_${VERSION}_<arch>.deb in ${DIR}, found: ${debs}")
endif()

if(CHECK STREQUAL "lintian")
  # Errors and warnings fail; what it only notes is shown.
  find_program(LINTIAN lintian)
  if(NOT LINTIAN)
    message(FATAL_ERROR "lintian is missing: apt-get install lintian (scripts/setup.sh does)")
  endif()
  execute_process(COMMAND ${LINTIAN} --fail-on error,warning --display-info --pedantic ${debs}
                  OUTPUT_VARIABLE report ERROR_VARIABLE err RESULT_VARIABLE rc)
  message(STATUS "lintian:\n${report}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lintian finds fault with the package (${rc}):\n${report}${err}")
  endif()
  return()
endif()

# dpkg as an ordinary user too, with the system folders where it looks for
# the programs it needs.
set(dpkg ${CMAKE_COMMAND} -E env "PATH=$ENV{PATH}:/usr/sbin:/sbin" dpkg --root=${ROOT}
         --log=/dev/null --force-not-root)
function(run out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " shown)
    message(FATAL_ERROR "${shown} failed (${rc}):\n${text}${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${ROOT})
file(MAKE_DIRECTORY ${ROOT}/var/lib/dpkg/info ${ROOT}/var/lib/dpkg/updates)
file(TOUCH ${ROOT}/var/lib/dpkg/status ${ROOT}/var/lib/dpkg/available)
file(GLOB_RECURSE before LIST_DIRECTORIES true RELATIVE ${ROOT} ${ROOT}/*)

# The scratch root holds none of the libraries the package depends on.
run(ignored ${dpkg} --force-depends -i ${debs})
run(listing ${dpkg} -L farcue)
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" listing "${listing}")
set(files "")
foreach(path IN LISTS listing)
  if(NOT IS_DIRECTORY ${ROOT}${path})
    list(APPEND files ${path})
  endif()
endforeach()
list(SORT files)
include(${CMAKE_CURRENT_LIST_DIR}/installed_files.cmake)
wl_installed_files(expected /usr/ ${PROGRAMS})
if(NOT files STREQUAL expected)
  message(FATAL_ERROR "the package holds: ${files}\nexpected: ${expected}")
endif()
foreach(path IN LISTS expected)
  if(NOT EXISTS ${ROOT}${path})
    message(FATAL_ERROR "dpkg lists ${path}, which is not in ${ROOT}")
  endif()
endforeach()
list(JOIN listing "\n  " shown)
message(STATUS "installed into ${ROOT}:\n  ${shown}")

run(version ${ROOT}/usr/bin/farcuesend --version)
if(NOT version STREQUAL "farcuesend ${VERSION}\n")
  message(FATAL_ERROR "the installed farcuesend says \"${version}\"")
endif()
run(info ${ROOT}/usr/bin/wlhost info ${ROOT}/usr/lib/farcue/farcuein.wlm)
if(NOT info MATCHES "Name: +Farcue In")
  message(FATAL_ERROR "the installed wlhost cannot read the installed module:\n${info}")
endif()

# Removal takes every file and folder the package brought; purging forgets it.
run(ignored ${dpkg} -r farcue)
run(ignored ${dpkg} --purge farcue)
file(GLOB_RECURSE after LIST_DIRECTORIES true RELATIVE ${ROOT} ${ROOT}/*)
list(REMOVE_ITEM after ${before})
list(FILTER after EXCLUDE REGEX "^var/lib/dpkg/")
if(after)
  message(FATAL_ERROR "removing the package left behind: ${after}")
endif()
execute_process(COMMAND ${dpkg} -s farcue RESULT_VARIABLE known OUTPUT_QUIET ERROR_QUIET)
if(known EQUAL 0)
  message(FATAL_ERROR "dpkg still knows farcue after --purge")
endif()

file(REMOVE_RECURSE ${ROOT})
