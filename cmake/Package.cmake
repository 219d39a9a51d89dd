# What users get. On Windows: farcue-<version>-win32.zip with the two
# deliverables (stripped copies of the very files the tests ran) and the
# user's guide, plus farcue-<version>-win32-debug.zip with their debug
# information. On Linux: install rules for module developers (wlhost and
# farcuesend in bin/, farcuein.wlm in lib/farcue/) and a .tar.gz of them.

wl_version_resource(farcuein farcuein.wlm "Farcue In module library" DLL)
wl_version_resource(farcuesend farcuesend.exe "Sets, resets or waits on a Farcue In event" APP)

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
  find_program(WL_CMARK cmark-gfm)
  find_program(WL_STRIP_NONDETERMINISM strip-nondeterminism)
  if(NOT WL_CMARK OR NOT WL_STRIP_NONDETERMINISM)
    message(FATAL_ERROR "the Windows package needs cmark-gfm and strip-nondeterminism: "
                        "apt-get install cmark-gfm strip-nondeterminism (scripts/setup.sh does)")
  endif()
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "no objcopy for ${CMAKE_SYSTEM_NAME} (Debian binutils-mingw-w64-i686)")
  endif()

  # The package's copies: debug sections and symbols go into a .debug file
  # each, which the stripped file names (with its checksum) for debuggers.
  # objcopy stamps the PE header with SOURCE_DATE_EPOCH or else the time of
  # day; 0 is what the linker wrote (--no-insert-timestamp).
  set(stage ${CMAKE_BINARY_DIR}/package-files)
  set(shipped "")
  set(debug "")
  foreach(target_and_name farcuein:farcuein.wlm farcuesend:farcuesend.exe)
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

  # The guide as a page a Windows user opens with a double click; its
  # pictures are committed in docs/ and go beside it.
  add_custom_command(
    OUTPUT ${stage}/guide.html
    COMMAND ${CMAKE_COMMAND} -DCMARK=${WL_CMARK} -DINPUT=${PROJECT_SOURCE_DIR}/docs/guide.md
            -DOUTPUT=${stage}/guide.html -DVERSION=${PROJECT_VERSION}
            -P ${PROJECT_SOURCE_DIR}/cmake/guide_html.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/guide.md ${PROJECT_SOURCE_DIR}/cmake/guide_html.cmake
    COMMENT "Making the user's guide page"
    VERBATIM)
  add_custom_target(wl_package_files ALL DEPENDS ${shipped} ${debug} ${stage}/guide.html)

  install(FILES ${shipped} ${stage}/guide.html ${PROJECT_SOURCE_DIR}/docs/pulsed.png
                ${PROJECT_SOURCE_DIR}/docs/continuous.png
          DESTINATION farcue-${PROJECT_VERSION} COMPONENT runtime)
  # Unpacked over the main zip, the .debug files land beside the files that
  # name them, where debuggers look.
  install(FILES ${debug} DESTINATION farcue-${PROJECT_VERSION} COMPONENT debug)

  set(CPACK_WL_STRIP_NONDETERMINISM ${WL_STRIP_NONDETERMINISM})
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
  install(TARGETS wlhost farcuesend RUNTIME DESTINATION bin)
  install(TARGETS farcuein LIBRARY DESTINATION lib/farcue)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/guide.md ${PROJECT_SOURCE_DIR}/docs/pulsed.png
                ${PROJECT_SOURCE_DIR}/docs/continuous.png DESTINATION share/doc/farcue)
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME farcue-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
endif()

include(CPack)
