# Turns a text file into a C++ source that holds it as remotePage(): the
# relay's remote page goes inside the program, so nothing is read at run time.
# Run as: cmake -DIN=page.html -DOUT=page.cpp -P this
cmake_minimum_required(VERSION 3.25)
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUT}.tmp
     "#include \"farcuerelay/http/remote_page.h\"\n\nnamespace wl::relay {\n\nstd::string remotePage() {\n"
     "    static const char kBytes[] = {${bytes}};\n"
     "    return std::string(kBytes, sizeof kBytes);\n}\n\n} // namespace wl::relay\n")
file(RENAME ${OUT}.tmp ${OUT})
