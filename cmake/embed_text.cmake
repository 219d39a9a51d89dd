# Turns a text file into a C++ source that holds it as remotePage(): the
# relay's remote page goes inside the program, so nothing is read at run time.
# With SCRIPT, that file's text (a library the page runs, from a Debian
# package) takes the place of the page's MARKER, which must stand there once.
# Run as: cmake -DIN=page.html -DOUT=page.cpp [-DSCRIPT=lib.js -DMARKER=text] -P this
cmake_minimum_required(VERSION 3.25)
file(READ ${IN} text)
if(DEFINED SCRIPT)
  file(READ ${SCRIPT} script)
  # Inside <script>, the page's parser would end the script at "</script".
  string(TOLOWER "${script}" lowered)
  string(FIND "${lowered}" "</script" closing)
  if(NOT closing EQUAL -1)
    message(FATAL_ERROR "${SCRIPT} holds </script and cannot stand inside the page")
  endif()
  string(FIND "${text}" "${MARKER}" first)
  string(FIND "${text}" "${MARKER}" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "${IN} must hold ${MARKER} once")
  endif()
  string(REPLACE "${MARKER}" "${script}" text "${text}")
endif()
string(HEX "${text}" hex)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUT}.tmp
     "#include \"farcuerelay/http/remote_page.h\"\n\nnamespace wl::relay {\n\nstd::string remotePage() {\n"
     "    static const char kBytes[] = {${bytes}};\n"
     "    return std::string(kBytes, sizeof kBytes);\n}\n\n} // namespace wl::relay\n")
file(RENAME ${OUT}.tmp ${OUT})
