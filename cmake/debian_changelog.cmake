# Debian's changelog.gz for the package: one entry for this version, which
# points to CHANGELOG.md beside it, dated by the commit.
# Run as: cmake -DVERSION=x.y.z -DMAINTAINER=... -DOUTPUT=changelog.gz -DSOURCE_DIR=... -P this
cmake_minimum_required(VERSION 3.25)
set(WL_SOURCE_DIR ${SOURCE_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/source_date.cmake)
# string(TIMESTAMP) reads SOURCE_DATE_EPOCH.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${OUTPUT}.txt
     "farcue (${VERSION}) unstable; urgency=medium\n\n"
     "  * Farcue ${VERSION}: the changes are in /usr/share/doc/farcue/CHANGELOG.md.gz.\n\n"
     " -- ${MAINTAINER}  ${date}\n")
execute_process(COMMAND gzip -9n -c ${OUTPUT}.txt OUTPUT_FILE ${OUTPUT}.tmp RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${OUTPUT}.txt")
endif()
file(REMOVE ${OUTPUT}.txt)
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
