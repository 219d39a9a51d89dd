# Installs the Linux build into PREFIX and checks the layout users get: each
# shipped program in bin/ with its man page, the module library in
# lib/farcue/, the guide and the texts in share/doc/farcue/; then that the
# man pages read as man pages, with no markup left as text, and the
# installed wlhost loads the installed module.
# Run as: cmake -DBUILD=build-dir -DPREFIX=dir -DPROGRAMS=farcuesend,wlhost -P this
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" PROGRAMS "${PROGRAMS}")
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT installed)
include(${CMAKE_CURRENT_LIST_DIR}/installed_files.cmake)
wl_installed_files(expected "" ${PROGRAMS})
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed: ${installed}\nexpected: ${expected}")
endif()

foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND gzip -dc ${PREFIX}/share/man/man1/${program}.1.gz
                  OUTPUT_VARIABLE page RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT page MATCHES "\n\\.TH \"${program}\" \"1\"" OR
     NOT page MATCHES "\n\\.SH NAME\n(\\.P\n)?${program} - ")
    message(FATAL_ERROR "${program}.1.gz is no man page of ${program}:\n${page}")
  endif()
  # Markup that scdoc did not take (an underline that starts inside a word,
  # d_N_) stays in the text and shows literally on the rendered page.
  string(REGEX MATCHALL "[^\n]*(_[A-Za-z0-9]+_|\\*[A-Za-z0-9][^*\n]*\\*)[^\n]*" stray "${page}")
  if(stray)
    message(FATAL_ERROR "${program}.1.gz shows markup as text:\n${stray}")
  endif()
endforeach()

execute_process(COMMAND ${PREFIX}/bin/wlhost info ${PREFIX}/lib/farcue/farcuein.wlm
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out MATCHES "Name: +Farcue In")
  message(FATAL_ERROR "the installed wlhost cannot read the installed module:\n${out}")
endif()
