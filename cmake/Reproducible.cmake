# Builds whose files do not depend on where or when they were made, so two
# clean builds of one commit give the same bytes: no build paths (in __FILE__
# and the debug information) and, for Windows files, no time stamps in the PE
# headers. The package preset turns this on.
option(WL_REPRODUCIBLE "Leave build paths and link time stamps out of the binaries" OFF)
if(WL_REPRODUCIBLE)
  # The build tree usually sits inside the source tree; GCC applies the last
  # matching map, so the build tree's comes second.
  add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                      -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
  if(WIN32)
    add_link_options(-Wl,--no-insert-timestamp)
  endif()
endif()
