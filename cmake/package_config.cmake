# Read by cpack before it packs. Every file in a package carries one date:
# SOURCE_DATE_EPOCH when set, otherwise the last commit's date, so two builds
# of one commit give the same bytes whenever and wherever they run.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  execute_process(COMMAND git log -1 --format=%ct
                  WORKING_DIRECTORY ${CPACK_WL_SOURCE_DIR}
                  OUTPUT_VARIABLE epoch RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT rc EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "${CPACK_WL_SOURCE_DIR} has no git history to date the package: "
                        "set SOURCE_DATE_EPOCH (seconds since 1970)")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH=$ENV{SOURCE_DATE_EPOCH} is not a number of seconds")
endif()
