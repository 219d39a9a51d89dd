# The deb preset builds as Debian builds its packages: the flags that
# dpkg-buildflags gives with every hardening feature (stack protector,
# fortified functions, read-only relocations, immediate binding), which
# lintian looks for in the .deb's programs.
option(WL_DEB "Build with Debian's flags and test the Debian package (the deb preset)" OFF)
if(WL_DEB)
  find_program(WL_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT WL_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "the deb preset needs dpkg-buildflags: apt-get install dpkg-dev")
  endif()
  foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${WL_DPKG_BUILDFLAGS} --get ${kind}
                    OUTPUT_VARIABLE flags_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE)
  endforeach()
  string(APPEND CMAKE_C_FLAGS " ${flags_CPPFLAGS} ${flags_CFLAGS}")
  string(APPEND CMAKE_CXX_FLAGS " ${flags_CPPFLAGS} ${flags_CXXFLAGS}")
  foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${flags_LDFLAGS}")
  endforeach()
endif()
