# Turns a man page's scdoc source into roff, gzipped as Debian keeps man
# pages, dated by the commit (cmake/source_date.cmake).
# Run as: cmake -DSCDOC=... -DINPUT=x.1.scd -DOUTPUT=x.1.gz -DSOURCE_DIR=... -P this
cmake_minimum_required(VERSION 3.25)
if(NOT SCDOC)
  message(FATAL_ERROR "the man pages need scdoc: apt-get install scdoc (scripts/setup.sh does)")
endif()
set(WL_SOURCE_DIR ${SOURCE_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/source_date.cmake)
execute_process(COMMAND ${SCDOC} INPUT_FILE ${INPUT} OUTPUT_FILE ${OUTPUT}.roff
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "scdoc failed on ${INPUT}: ${err}")
endif()
execute_process(COMMAND gzip -9n -c ${OUTPUT}.roff OUTPUT_FILE ${OUTPUT}.tmp RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${OUTPUT}.roff")
endif()
file(REMOVE ${OUTPUT}.roff)
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
