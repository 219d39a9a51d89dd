# Makes the packages as the package step does, into OUT, and unpacks the
# zips into OUT/unpacked for the tests that follow.
# Run as: cmake -DCPACK=cpack -DCONFIG=CPackConfig.cmake -DOUT=dir -P this
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${CPACK} --config ${CONFIG} -B ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed")
endif()
file(GLOB zips ${OUT}/*.zip)
file(GLOB debs ${OUT}/*.deb)
if(NOT zips AND NOT debs)
  message(FATAL_ERROR "cpack made no package in ${OUT}")
endif()
file(MAKE_DIRECTORY ${OUT}/unpacked)
foreach(zip IN LISTS zips)
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${OUT}/unpacked
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot unpack ${zip}")
  endif()
endforeach()
