# Run by cpack after it wrote the packages: fixes the zips' dates, order and
# permissions (Debian's strip-nondeterminism, in UTC since zip dates are
# local times), then writes each package's .sha256 in sha256sum's format.
# A zip or .deb made outside the package tests must equal, byte for byte, the
# one those tests checked. The packages are still in cpack's work
# folder here; cpack copies them to CPACK_PACKAGE_DIRECTORY afterwards.
set(dir ${CPACK_PACKAGE_DIRECTORY})
set(packages ${CPACK_PACKAGE_FILES})
# The Windows installer, from the files the zip was packed from; NSIS dates
# its PE header with SOURCE_DATE_EPOCH and, with SetDateSave off, stores no
# file dates.
if(CPACK_WL_MAKENSIS)
  set(setup ${dir}/farcue-${CPACK_PACKAGE_VERSION}-setup.exe)
  execute_process(
    COMMAND ${CPACK_WL_MAKENSIS} -V2 -DVERSION=${CPACK_PACKAGE_VERSION} -DFILES=${CPACK_WL_STAGE}
            -DPICTURES=${CPACK_WL_SOURCE_DIR}/docs
            -DSETUPDLL=${CPACK_WL_SETUP_DLL} "-DCOPYRIGHT=${CPACK_WL_COPYRIGHT}"
            -DOUTFILE=${setup} ${CPACK_WL_NSIS_SCRIPT}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "makensis failed on ${CPACK_WL_NSIS_SCRIPT}")
  endif()
  list(APPEND packages ${setup})
endif()
foreach(package IN LISTS packages)
  get_filename_component(name ${package} NAME)
  if(name MATCHES "\\.zip$")
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${CPACK_WL_STRIP_NONDETERMINISM} --type zip
              --timestamp $ENV{SOURCE_DATE_EPOCH} ${package}
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "strip-nondeterminism failed on ${package}")
    endif()
  endif()
  if(CPACK_WL_TESTED_DIR AND NOT dir STREQUAL CPACK_WL_TESTED_DIR AND name MATCHES "\\.(zip|deb|exe)$")
    set(tested ${CPACK_WL_TESTED_DIR}/${name})
    if(NOT EXISTS ${tested})
      message(FATAL_ERROR "${name} was not tested: run the tests first "
                          "(cmake --workflow --preset package, or deb, does)")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${package} ${tested}
                    RESULT_VARIABLE differ)
    if(differ)
      message(FATAL_ERROR "${name} differs from the package the tests checked (${tested}); "
                          "a rebuild, a new commit or another SOURCE_DATE_EPOCH changes it: "
                          "run the tests again")
    endif()
  endif()
  file(SHA256 ${package} hash)
  file(WRITE ${dir}/${name}.sha256 "${hash}  ${name}\n")
  message(STATUS "${name}: sha256 ${hash}")
endforeach()
