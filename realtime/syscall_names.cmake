# Turns the compiler's macro dump of <asm/unistd.h> (cmake -DIN=... -DOUT=...
# -P syscall_names.cmake) into a C++ table of system call names indexed by
# number, for the architecture that the compiler targets.
file(STRINGS "${IN}" lines REGEX "^#define __NR_[a-z0-9_]+ [0-9]+$")
set(count 0)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^#define __NR_([a-z0-9_]+) ([0-9]+)$" "\\1;\\2" pair "${line}")
  list(GET pair 0 name)
  list(GET pair 1 number)
  set(name_${number} "${name}")
  if(number GREATER_EQUAL count)
    math(EXPR count "${number} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no system call numbers in ${IN}")
endif()

set(body "")
math(EXPR last "${count} - 1")
foreach(number RANGE ${last})
  if(DEFINED name_${number})
    string(APPEND body "    \"${name_${number}}\",\n")
  else()
    string(APPEND body "    nullptr,\n")
  endif()
endforeach()
file(WRITE "${OUT}.tmp"
  "// Generated at build time from the kernel headers; do not edit.\n"
  "constexpr int kSyscallNameCount = ${count};\n"
  "constexpr const char *kSyscallNames[kSyscallNameCount] = {\n${body}};\n")
# Unchanged contents keep the file's time, so nothing rebuilds for nothing.
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
