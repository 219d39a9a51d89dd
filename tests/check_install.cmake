# Installs the Linux build into PREFIX and checks the layout that module
# developers get, then that the installed wlhost loads the installed module.
# Run as: cmake -DBUILD=build-dir -DPREFIX=dir -P this
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT installed)
set(expected bin/farcuesend bin/wlhost lib/farcue/farcuein.wlm share/doc/farcue/continuous.png
             share/doc/farcue/guide.md share/doc/farcue/pulsed.png)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed: ${installed}\nexpected: ${expected}")
endif()
execute_process(COMMAND ${PREFIX}/bin/wlhost info ${PREFIX}/lib/farcue/farcuein.wlm
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out MATCHES "Name: +Farcue In")
  message(FATAL_ERROR "the installed wlhost cannot read the installed module:\n${out}")
endif()
