// The remote page (remote.html), built into the program.
#pragma once

#include <string>

namespace wl::relay {

std::string remotePage();

} // namespace wl::relay
