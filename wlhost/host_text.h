// Module texts are 8-bit, in the host's code page, and need not be UTF-8;
// JSON output must be. Text that is valid UTF-8 stays as it is; any other is
// read as Windows-1252 (the code page of the host's usual systems, a superset
// of Latin-1) and converted.
#pragma once

#include <string>

namespace wl::host {

bool isUtf8(const std::string &text);
std::string utf8FromHostText(const std::string &text);

} // namespace wl::host
