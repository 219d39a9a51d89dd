# Checks the Windows packages that package_make.cmake made and unpacked in
# DIR: the file lists, the .sha256 files, the texts as Notepad shows them,
# and the PE files (the module library and each shipped program) as a user's
# machine sees them (imports, debug sections, exports, version resources),
# read back from the files themselves.
# Run as: cmake -DDIR=... -DVERSION=x.y.z -DPROGRAMS=farcuesend,wlhost -DWINDOWS_PROGRAMS=a,b
#               "-DCOPYRIGHT=Copyright (c) ..." -DOBJDUMP=... -DOBJCOPY=... -DWINDRES=...
#               -DSYMBOLS_CHECK=check_library_symbols.cmake -P this
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" PROGRAMS "${PROGRAMS}")
string(REPLACE "," ";" WINDOWS_PROGRAMS "${WINDOWS_PROGRAMS}")
set(top farcue-${VERSION})
set(zip farcue-${VERSION}-win32.zip)
set(debug_zip farcue-${VERSION}-win32-debug.zip)
set(failures "")
macro(fail text)
  string(APPEND failures "\n  ${text}")
endmacro()

function(run out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed: ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# ------------------------------------------------------ lists and checksums
set(pe_files farcuein.wlm)
foreach(program IN LISTS PROGRAMS WINDOWS_PROGRAMS)
  list(APPEND pe_files ${program}.exe)
endforeach()
set(texts CHANGELOG.txt LICENSE.txt README.txt THIRD-PARTY-NOTICES.txt)
set(files ${pe_files} ${texts} continuous.png guide.html pulsed.png remote-page-360.png)
set(debug_files ${pe_files})
list(TRANSFORM debug_files APPEND .debug)
foreach(list files debug_files)
  list(SORT ${list})
  list(TRANSFORM ${list} PREPEND ${top}/)
  list(JOIN ${list} ";" ${list})
endforeach()
foreach(pair "${zip}=${top}/;${files}" "${debug_zip}=${top}/;${debug_files}")
  string(FIND "${pair}" "=" at)
  string(SUBSTRING "${pair}" 0 ${at} name)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${pair}" ${at} -1 expected)
  run(listing ${CMAKE_COMMAND} -E tar tf ${DIR}/${name})
  string(REGEX REPLACE "\n$" "" listing "${listing}")
  string(REPLACE "\n" ";" entries "${listing}")
  if(NOT entries STREQUAL expected)
    fail("${name} holds ${entries}\n    expected ${expected}")
  endif()

  file(SHA256 ${DIR}/${name} hash)
  if(NOT EXISTS ${DIR}/${name}.sha256)
    fail("${name}.sha256 is missing")
  else()
    file(READ ${DIR}/${name}.sha256 line)
    if(NOT line STREQUAL "${hash}  ${name}\n")
      fail("${name}.sha256 reads \"${line}\", the zip's sha256 is ${hash}")
    endif()
  endif()
endforeach()

# ------------------------------------------------------------- the guide
# The guide's tables came through as tables, and every picture the page
# shows is beside it.
set(unpacked ${DIR}/unpacked/${top})
file(READ ${unpacked}/guide.html page)
if(NOT page MATCHES "<table>" OR page MATCHES "\n\\|[^\n]*\\|\n")
  fail("guide.html shows its tables as text")
endif()
if(NOT page MATCHES "pre [^}]*white-space: pre-wrap")
  fail("guide.html hides long command lines behind a scroll bar (no pre-wrap)")
endif()
string(REGEX MATCHALL "<img src=\"[^\"]*\"" images "${page}")
if(NOT images)
  fail("guide.html shows no picture")
endif()
foreach(image IN LISTS images)
  string(REGEX REPLACE "<img src=\"([^\"]*)\"" "\\1" image "${image}")
  if(NOT EXISTS ${unpacked}/${image})
    fail("guide.html shows ${image}, which the zip lacks")
  endif()
endforeach()

# -------------------------------------------------------------- the texts
# For Notepad: CR LF line ends only; README.txt names this version and says
# what each file is.
# file(READ) drops carriage returns, so the bytes are read as hex, one
# "hh " per byte: every CR LF pair taken out, no CR or LF may be left.
foreach(text IN LISTS texts)
  file(READ ${unpacked}/${text} hex HEX)
  string(REGEX REPLACE "(..)" "\\1 " bytes "${hex}")
  string(REPLACE "0d 0a " "" bytes "${bytes}")
  if(bytes MATCHES "(^| )0[ad] ")
    fail("${text} has a line end that is not CR LF")
  endif()
endforeach()
file(READ ${unpacked}/README.txt readme)
if(NOT readme MATCHES "^Farcue ${VERSION} for Windows\n")
  fail("README.txt does not open with \"Farcue ${VERSION} for Windows\"")
endif()
foreach(file IN LISTS pe_files)
  if(NOT readme MATCHES "\n  ${file} ")
    fail("README.txt does not say what ${file} is")
  endif()
endforeach()

# ------------------------------------------------------------ the PE files
string(REPLACE "." ";" parts "${VERSION}")
list(GET parts 0 major)
list(GET parts 1 minor)
list(GET parts 2 patch)
set(numeric "${major}, ${minor}, ${patch}, 0")
foreach(file IN LISTS pe_files)
  set(path ${unpacked}/${file})
  run(headers ${OBJDUMP} -h ${path})
  if(NOT headers MATCHES "file format pei-i386")
    fail("${file} is not a 32-bit x86 PE file")
  endif()
  if(headers MATCHES "[ \t]\\.z?debug")
    fail("${file} still has debug sections")
  endif()

  # Imports: Windows' own DLLs only (the compiler runtimes are inside).
  run(private ${OBJDUMP} -p ${path})
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${private}")
  foreach(import IN LISTS imports)
    string(REPLACE "DLL Name: " "" dll "${import}")
    string(TOLOWER "${dll}" dll)
    if(NOT dll MATCHES
       "^(kernel32|msvcrt|user32|advapi32|ntdll|ws2_32|mswsock|shell32|ole32|iphlpapi)\\.dll$")
      fail("${file} imports ${dll}, which Windows does not ship")
    endif()
  endforeach()

  # The debug link names the .debug file in the debug zip, beside it.
  set(link ${DIR}/${file}.debuglink)
  run(ignored ${OBJCOPY} --dump-section .gnu_debuglink=${link} ${path} ${DIR}/${file}.discard)
  file(STRINGS ${link} linked LIMIT_COUNT 1)
  if(NOT linked STREQUAL "${file}.debug")
    fail("${file} links its debug information to \"${linked}\"")
  endif()
  run(debug_headers ${OBJDUMP} -h ${unpacked}/${file}.debug)
  if(NOT debug_headers MATCHES "[ \t]\\.debug_info")
    fail("${file}.debug holds no debug information")
  endif()

  # The version resource, as Windows reads it from the file.
  run(resources ${WINDRES} -i ${path} -O rc)
  set(missing "")
  foreach(key FILEVERSION PRODUCTVERSION)
    if(NOT resources MATCHES "\n *${key} ${numeric}\n")
      list(APPEND missing "${key} ${numeric}")
    endif()
  endforeach()
  string(REGEX REPLACE "([().])" "\\\\\\1" copyright "${COPYRIGHT}")
  foreach(value "FileVersion\", \"${VERSION}" "ProductVersion\", \"${VERSION}"
                "ProductName\", \"Farcue" "OriginalFilename\", \"${file}"
                "FileDescription\", \"[^\"]+" "LegalCopyright\", \"${copyright}")
    if(NOT resources MATCHES "VALUE \"${value}\"\n")
      list(APPEND missing "VALUE \"${value}\"")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " missing)
    fail("${file}'s version resource lacks ${missing}; it reads:\n${resources}")
  endif()
endforeach()

# Exactly the two exports, at ordinals 1 and 2.
execute_process(COMMAND ${CMAKE_COMMAND} -DLIBRARY=${unpacked}/farcuein.wlm -DFORMAT=pe
                        -DTOOL=${OBJDUMP} -P ${SYMBOLS_CHECK}
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  fail("farcuein.wlm's exports: ${err}")
endif()

if(failures)
  message(FATAL_ERROR "the packages are not as they should be:${failures}")
endif()
message(STATUS "${zip} and ${debug_zip}: contents as expected")
