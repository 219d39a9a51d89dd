# What users get. Windows: the zips as cpack makes them, unpacked and checked
# file by file, then the unpacked farcuesend.exe triggering the unpacked
# farcuein.wlm under wine; in the package workflow also a second build from a
# copy of the tree elsewhere, which must give the same bytes. Linux: the
# install rules' layout.
if(WIN32)
  set(package_dir ${CMAKE_BINARY_DIR}/package-test)
  set(unpacked ${package_dir}/unpacked/farcue-${PROJECT_VERSION})
  add_test(NAME package_make
           COMMAND ${CMAKE_COMMAND} -DCPACK=${CMAKE_CPACK_COMMAND}
                   -DCONFIG=${CMAKE_BINARY_DIR}/CPackConfig.cmake -DOUT=${package_dir}
                   -P ${CMAKE_CURRENT_LIST_DIR}/package_make.cmake)
  set_tests_properties(package_make PROPERTIES FIXTURES_SETUP wl_package LABELS unit)

  find_program(WL_OBJDUMP NAMES ${CMAKE_OBJDUMP} i686-w64-mingw32-objdump REQUIRED)
  add_test(NAME package_contents
           COMMAND ${CMAKE_COMMAND} -DDIR=${package_dir} -DVERSION=${PROJECT_VERSION}
                   -DOBJDUMP=${WL_OBJDUMP} -DOBJCOPY=${CMAKE_OBJCOPY}
                   -DWINDRES=${CMAKE_RC_COMPILER}
                   -DSYMBOLS_CHECK=${CMAKE_CURRENT_LIST_DIR}/check_library_symbols.cmake
                   -P ${CMAKE_CURRENT_LIST_DIR}/check_package.cmake)
  set_tests_properties(package_contents PROPERTIES FIXTURES_REQUIRED wl_package LABELS unit)

  if(NOT TARGET farcuesend_test)
    message(FATAL_ERROR "the unpacked package's end to end runs farcuesend_test")
  endif()
  # Under wine, one case: the one the build's own files pass in farcuesend_test.
  add_test(NAME package_end_to_end COMMAND farcuesend_test)
  set_tests_properties(package_end_to_end PROPERTIES
    ENVIRONMENT
      "GTEST_FILTER=FarcuesendWithModule.SetWaitResetHoldsHighForHalfASecondInContinuousMode;WL_FARCUESEND_PATH=${unpacked}/farcuesend.exe;WL_FARCUEIN_PATH=${unpacked}/farcuein.wlm"
    FIXTURES_REQUIRED wl_package LABELS "process;windows" TIMEOUT 1200)

  # A build of its own (a minute or two): only the package workflow runs it.
  add_test(NAME package_reproducible
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/package_reproducible.sh ${PROJECT_SOURCE_DIR}
                   ${package_dir})
  set_tests_properties(package_reproducible PROPERTIES
    FIXTURES_REQUIRED wl_package LABELS reproducible TIMEOUT 1800)
else()
  add_test(NAME install_layout
           COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR}
                   -DPREFIX=${CMAKE_BINARY_DIR}/install-test
                   -P ${CMAKE_CURRENT_LIST_DIR}/check_install.cmake)
  set_tests_properties(install_layout PROPERTIES LABELS unit)
endif()
