# What users get. On Windows: farcue-<version>-win32.zip with the module
# library and every shipped program (stripped copies of the very files the
# tests ran), the user's guide and the texts,
# farcue-<version>-win32-debug.zip with their debug information, and
# farcue-<version>-setup.exe, the installer of the zip's files. On Linux:
# install rules (programs and their man pages, the module library in
# lib/farcue/, the guide and the texts in share/doc/farcue/) and a Debian
# package of them, farcue_<version>_<arch>.deb.

# ------------------------------------------------------------ what ships
# The one list of shipped programs: a program added here gets a version
# resource and a place in the zip on Windows, and a place in bin/ with its
# man page docs/man/<target>.1.scd on Linux; the package tests check each.
# Its entries in docs/README-windows.txt and THIRD-PARTY-NOTICES.txt are
# written by hand (the package tests check that they are there).
set(WL_SHIPPED_PROGRAMS "")
function(wl_ship_program target description)
  wl_version_resource(${target} ${target}.exe "${description}" APP)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/docs/man/${target}.1.scd)
    message(FATAL_ERROR "${target} ships without its man page docs/man/${target}.1.scd")
  endif()
  set(WL_SHIPPED_PROGRAMS ${WL_SHIPPED_PROGRAMS} ${target} PARENT_SCOPE)
endfunction()

wl_ship_program(farcuesend "Sets or resets a Farcue In event, with pauses between")
wl_ship_program(wlhost "Stand-in host: runs, inspects and validates module libraries")
wl_ship_program(farcuerelay "OSC relay: sets and resets Farcue In events for other machines")

# Programs of the Windows zip alone (no Linux counterpart, no man page): a
# version resource and a place in the zip, checked like the others.
set(WL_SHIPPED_WINDOWS_PROGRAMS "")
function(wl_ship_windows_program target description)
  if(WIN32)
    wl_version_resource(${target} ${target}.exe "${description}" APP)
  endif()
  set(WL_SHIPPED_WINDOWS_PROGRAMS ${WL_SHIPPED_WINDOWS_PROGRAMS} ${target} PARENT_SCOPE)
endfunction()
wl_ship_windows_program(farcuerelayw "OSC relay without a console window")
wl_version_resource(farcuein farcuein.wlm "Farcue In module library" DLL)

# The texts every package carries. Windows names them for Notepad (.txt, CR
# LF); Debian keeps the licences in one copyright file.
set(wl_license ${PROJECT_SOURCE_DIR}/LICENSE)
set(wl_notices ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES.txt)
set(wl_changelog ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
set(wl_pictures ${PROJECT_SOURCE_DIR}/docs/pulsed.png ${PROJECT_SOURCE_DIR}/docs/continuous.png
                ${PROJECT_SOURCE_DIR}/docs/remote-page-360.png)
set(WL_MAINTAINER "the Farcue developers <farcue@example.org>")

set(stage ${CMAKE_BINARY_DIR}/package-files)
find_program(WL_CMARK cmark-gfm)
# The guide as a page that any browser opens from the unpacked folder or
# /usr/share/doc/farcue, pictures beside it.
add_custom_command(
  OUTPUT ${stage}/guide.html
  COMMAND ${CMAKE_COMMAND} -DCMARK=${WL_CMARK} -DINPUT=${PROJECT_SOURCE_DIR}/docs/guide.md
          -DOUTPUT=${stage}/guide.html -DVERSION=${PROJECT_VERSION}
          -P ${PROJECT_SOURCE_DIR}/cmake/guide_html.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/guide.md ${PROJECT_SOURCE_DIR}/cmake/guide_html.cmake
  COMMENT "Making the user's guide page"
  VERBATIM)

# wl_text_file(NAME INPUTS... [CRLF] [GZIP]): one text of the packages, made
# by cmake/text_file.cmake into the stage.
set(wl_texts "")
function(wl_text_file name)
  cmake_parse_arguments(T "CRLF;GZIP" "" "INPUTS" ${ARGN})
  add_custom_command(
    OUTPUT ${stage}/${name}
    COMMAND ${CMAKE_COMMAND} "-DINPUTS=${T_INPUTS}" -DOUTPUT=${stage}/${name}
            -DVERSION=${PROJECT_VERSION} -DCRLF=${T_CRLF} -DGZIP=${T_GZIP}
            -P ${PROJECT_SOURCE_DIR}/cmake/text_file.cmake
    DEPENDS ${T_INPUTS} ${PROJECT_SOURCE_DIR}/cmake/text_file.cmake
    COMMENT "Making ${name}"
    VERBATIM)
  set(wl_texts ${wl_texts} ${stage}/${name} PARENT_SCOPE)
endfunction()

set(CPACK_PACKAGE_NAME farcue)
set(CPACK_PACKAGE_VENDOR "Farcue")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Drives a control signal inside a running host from scripts")
# Read by the scripts below, which cpack runs on its own.
set(CPACK_WL_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_config.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_finish.cmake)
set(CPACK_SOURCE_GENERATOR "")

if(WIN32)
  find_program(WL_STRIP_NONDETERMINISM strip-nondeterminism)
  find_program(WL_MAKENSIS makensis)
  if(NOT WL_CMARK OR NOT WL_STRIP_NONDETERMINISM OR NOT WL_MAKENSIS)
    message(FATAL_ERROR "the Windows packages need cmark-gfm, strip-nondeterminism and NSIS: "
                        "apt-get install cmark-gfm strip-nondeterminism nsis (scripts/setup.sh does)")
  endif()
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "no objcopy for ${CMAKE_SYSTEM_NAME} (Debian binutils-mingw-w64-i686)")
  endif()

  # The package's copies: debug sections and symbols go into a .debug file
  # each, which the stripped file names (with its checksum) for debuggers.
  # objcopy stamps the PE header with SOURCE_DATE_EPOCH or else the time of
  # day; 0 is what the linker wrote (--no-insert-timestamp).
  set(shipped "")
  set(debug "")
  set(pairs farcuein:farcuein.wlm)
  foreach(program IN LISTS WL_SHIPPED_PROGRAMS WL_SHIPPED_WINDOWS_PROGRAMS)
    list(APPEND pairs ${program}:${program}.exe)
  endforeach()
  foreach(target_and_name IN LISTS pairs)
    string(REPLACE ":" ";" pair ${target_and_name})
    list(GET pair 0 target)
    list(GET pair 1 name)
    add_custom_command(
      OUTPUT ${stage}/${name} ${stage}/${name}.debug
      COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
              ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${stage}/${name}.debug
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${stage}/${name}.debug
              $<TARGET_FILE:${target}> ${stage}/${name}
      DEPENDS ${target}
      COMMENT "Stripping ${name} for the package"
      VERBATIM)
    list(APPEND shipped ${stage}/${name})
    list(APPEND debug ${stage}/${name}.debug)
  endforeach()

  wl_text_file(README.txt INPUTS ${PROJECT_SOURCE_DIR}/docs/README-windows.txt CRLF)
  wl_text_file(LICENSE.txt INPUTS ${wl_license} CRLF)
  wl_text_file(THIRD-PARTY-NOTICES.txt INPUTS ${wl_notices} CRLF)
  wl_text_file(CHANGELOG.txt INPUTS ${wl_changelog} CRLF)
  add_custom_target(wl_package_files ALL DEPENDS ${shipped} ${debug} ${stage}/guide.html ${wl_texts})
  # The installer's helper library, packed into farcue-<version>-setup.exe.
  add_dependencies(wl_package_files farcuesetup)

  install(FILES ${shipped} ${stage}/guide.html ${wl_pictures} ${wl_texts}
          DESTINATION farcue-${PROJECT_VERSION} COMPONENT runtime)
  # Unpacked over the main zip, the .debug files land beside the files that
  # name them, where debuggers look.
  install(FILES ${debug} DESTINATION farcue-${PROJECT_VERSION} COMPONENT debug)

  set(CPACK_WL_STRIP_NONDETERMINISM ${WL_STRIP_NONDETERMINISM})
  # The installer, made beside the zip from the same files (cmake/package_finish.cmake).
  set(CPACK_WL_MAKENSIS ${WL_MAKENSIS})
  set(CPACK_WL_NSIS_SCRIPT ${PROJECT_SOURCE_DIR}/installer/farcue.nsi)
  set(CPACK_WL_STAGE ${stage})
  set(CPACK_WL_SETUP_DLL ${CMAKE_BINARY_DIR}/bin/farcuesetup.dll)
  set(CPACK_WL_COPYRIGHT "${WL_COPYRIGHT}")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime debug)
  set(CPACK_ARCHIVE_RUNTIME_FILE_NAME farcue-${PROJECT_VERSION}-win32)
  set(CPACK_ARCHIVE_DEBUG_FILE_NAME farcue-${PROJECT_VERSION}-win32-debug)
  # The one top folder is part of the install paths above.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  # Where the package tests make and check their zips; cpack's own run
  # compares its zip with that one (see cmake/package_finish.cmake).
  set(CPACK_WL_TESTED_DIR ${CMAKE_BINARY_DIR}/package-test)
else()
  find_program(WL_SCDOC scdoc)
  set(man_pages "")
  foreach(program IN LISTS WL_SHIPPED_PROGRAMS)
    set(source ${PROJECT_SOURCE_DIR}/docs/man/${program}.1.scd)
    add_custom_command(
      OUTPUT ${stage}/${program}.1.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
      COMMAND ${CMAKE_COMMAND} -DSCDOC=${WL_SCDOC} -DINPUT=${source}
              -DOUTPUT=${stage}/${program}.1.gz -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
              -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
      DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
      COMMENT "Making the man page ${program}(1)"
      VERBATIM)
    list(APPEND man_pages ${stage}/${program}.1.gz)
  endforeach()
  # Debian's names: copyright holds every licence, changelog.gz its own
  # short form of the changes.
  wl_text_file(copyright INPUTS ${wl_license} ${wl_notices})
  wl_text_file(CHANGELOG.md.gz INPUTS ${wl_changelog} GZIP)
  add_custom_command(
    OUTPUT ${stage}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -DVERSION=${PROJECT_VERSION} -DMAINTAINER=${WL_MAINTAINER}
            -DOUTPUT=${stage}/changelog.gz -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -P ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
    COMMENT "Making Debian's changelog.gz"
    VERBATIM)
  add_custom_target(wl_package_files ALL
                    DEPENDS ${man_pages} ${stage}/guide.html ${wl_texts} ${stage}/changelog.gz)

  install(TARGETS ${WL_SHIPPED_PROGRAMS} RUNTIME DESTINATION bin)
  install(TARGETS farcuein LIBRARY DESTINATION lib/farcue)
  install(FILES ${man_pages} DESTINATION share/man/man1)
  install(FILES ${stage}/guide.html ${wl_pictures} ${wl_texts} ${stage}/changelog.gz
          DESTINATION share/doc/farcue)
  # An example for users to copy into ~/.config/systemd/user/, not a unit
  # that systemd finds by itself.
  install(FILES ${PROJECT_SOURCE_DIR}/farcuerelay/farcuerelay.service DESTINATION share/farcue)

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${WL_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION sound)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS gnuplot-nox) # wlhost run --plot
  # farcuerelay announces itself through it (Zeroconf); it runs without.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS avahi-daemon)
  # Its dependencies come from cmake/package_config.cmake.
  set(CPACK_WL_DEB_WORK_DIR ${CMAKE_BINARY_DIR}/package-shlibdeps)
  set(CPACK_WL_DEB_BINARIES ${CMAKE_BINARY_DIR}/bin/farcuein.wlm)
  foreach(program IN LISTS WL_SHIPPED_PROGRAMS)
    list(APPEND CPACK_WL_DEB_BINARIES ${CMAKE_BINARY_DIR}/bin/${program})
  endforeach()
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_PACKAGE_DESCRIPTION
      "Farcue lets scripts drive a control signal inside a patch of a modular
audio host. farcuesend sets or resets a named event, pausing between actions
as told; the Farcue In module (/usr/lib/farcue/farcuein.wlm) turns it into a
pulse or a held level. farcuerelay receives OSC from other machines and
control surfaces and sets or resets those events, shows them over OSCQuery
and is found by name through Zeroconf (avahi-daemon); wlhost, a stand-in host,
runs, inspects and validates module libraries outside the host.")
  set(CPACK_STRIP_FILES ON)
  if(WL_DEB)
    set(CPACK_WL_TESTED_DIR ${CMAKE_BINARY_DIR}/package-deb-test)
  endif()
endif()

# Everything a package holds, built: what the deb preset builds.
add_custom_target(wl_shipped)
add_dependencies(wl_shipped farcuein ${WL_SHIPPED_PROGRAMS} wl_package_files)
if(WIN32)
  add_dependencies(wl_shipped ${WL_SHIPPED_WINDOWS_PROGRAMS})
endif()

include(CPack)
