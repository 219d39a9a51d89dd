# Read by cpack before it packs: every file in a package carries one date.
set(WL_SOURCE_DIR ${CPACK_WL_SOURCE_DIR})
set(WL_DATE_REQUIRED TRUE)
include(${CPACK_WL_SOURCE_DIR}/cmake/source_date.cmake)

# The Debian package's dependencies, from dpkg-shlibdeps run on the shipped
# binaries. CPack's own run (CPACK_DEBIAN_PACKAGE_SHLIBDEPS) would also give
# the package ldconfig calls for the plug-in in /usr/lib/farcue, which the
# linker never searches.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(shlibdeps dpkg-shlibdeps)
  if(NOT shlibdeps)
    message(FATAL_ERROR "the Debian package needs dpkg-shlibdeps: apt-get install dpkg-dev")
  endif()
  set(work ${CPACK_WL_DEB_WORK_DIR})
  file(REMOVE_RECURSE ${work})
  file(WRITE ${work}/debian/control "")
  execute_process(COMMAND ${shlibdeps} -O ${CPACK_WL_DEB_BINARIES} WORKING_DIRECTORY ${work}
                  OUTPUT_VARIABLE depends RESULT_VARIABLE rc ERROR_VARIABLE errors
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT depends MATCHES "^shlibs:Depends=")
    message(FATAL_ERROR "dpkg-shlibdeps failed: ${errors}")
  endif()
  string(REGEX REPLACE "^shlibs:Depends=" "" CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
endif()
