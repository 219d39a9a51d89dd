# The one date of everything a build makes for users (packages, man pages):
# SOURCE_DATE_EPOCH when set, otherwise the last commit's date, so that two
# builds of one commit give the same bytes whenever and wherever they run.
# Include with WL_SOURCE_DIR set; sets ENV{SOURCE_DATE_EPOCH}. Without either
# it fails when WL_DATE_REQUIRED is true and leaves the date unset otherwise.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  execute_process(COMMAND git log -1 --format=%ct
                  WORKING_DIRECTORY ${WL_SOURCE_DIR}
                  OUTPUT_VARIABLE epoch RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  elseif(WL_DATE_REQUIRED)
    message(FATAL_ERROR "${WL_SOURCE_DIR} has no git history to date the package: "
                        "set SOURCE_DATE_EPOCH (seconds since 1970)")
  endif()
endif()
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]*$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH=$ENV{SOURCE_DATE_EPOCH} is not a number of seconds")
endif()
