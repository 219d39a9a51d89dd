# GoogleTest: the system package natively, the Debian source package for the
# 32-bit and cross builds (whose libraries the system package does not carry).
if(WL_GTEST_FROM_SOURCE)
  set(WL_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(${WL_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Newer GoogleTest sources name these aliases themselves.
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
else()
  find_package(GTest REQUIRED)
endif()

# wl_add_test(NAME name SOURCES ... [LINKS ...] [LABELS ...] [DEFINITIONS ...]
#             [DEPENDS target...] [ENVIRONMENT VAR=value...] [IN_PROCESS])
# Builds a GoogleTest program and registers it as one test: one process per
# program keeps start-ups cheap under wine. DEPENDS names the programs and
# libraries the test starts or loads, so they are built first. IN_PROCESS
# marks a test that starts no program and needs no definitions of its own:
# on Windows all of those go into one program, made by
# wl_add_in_process_tests() after the list, since each start under wine costs
# a second or two natively and a minute where wine runs under emulation.
function(wl_add_test)
  cmake_parse_arguments(T "IN_PROCESS" "NAME"
                        "SOURCES;LINKS;LABELS;DEFINITIONS;DEPENDS;ENVIRONMENT" ${ARGN})
  if(WIN32 AND T_IN_PROCESS)
    if(T_DEFINITIONS OR T_DEPENDS)
      message(FATAL_ERROR "${T_NAME}: a test in the shared program has no definitions or "
                          "dependencies of its own")
    endif()
    list(TRANSFORM T_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    set_property(GLOBAL APPEND PROPERTY WL_IN_PROCESS_SOURCES ${T_SOURCES})
    set_property(GLOBAL APPEND PROPERTY WL_IN_PROCESS_LINKS ${T_LINKS})
    set_property(GLOBAL APPEND PROPERTY WL_IN_PROCESS_NAMES ${T_NAME})
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/test_main.cpp)
  wl_target_defaults(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LINKS} wl::test_support GTest::gtest)
  if(T_DEFINITIONS)
    target_compile_definitions(${T_NAME} PRIVATE ${T_DEFINITIONS})
  endif()
  if(T_DEPENDS)
    add_dependencies(${T_NAME} ${T_DEPENDS})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set(labels ${T_LABELS})
  if(WIN32)
    list(APPEND labels windows)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${labels}" TIMEOUT 1200)
  if(T_ENVIRONMENT)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
endfunction()

# On Windows, the one program of the IN_PROCESS tests (see wl_add_test).
function(wl_add_in_process_tests)
  get_property(sources GLOBAL PROPERTY WL_IN_PROCESS_SOURCES)
  if(NOT sources)
    return()
  endif()
  get_property(links GLOBAL PROPERTY WL_IN_PROCESS_LINKS)
  get_property(names GLOBAL PROPERTY WL_IN_PROCESS_NAMES)
  list(REMOVE_DUPLICATES links)
  list(JOIN names ", " shown)
  message(STATUS "One Windows test program, in_process_test, for: ${shown}")
  wl_add_test(NAME in_process_test SOURCES ${sources} LINKS ${links} LABELS unit)
endfunction()
