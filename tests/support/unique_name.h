// Names of channels and files that no other test, test run or build running
// on the same machine uses.
#pragma once

#include <string>

namespace wl::test {

// A random stem of this test process, the same on every call.
const std::string &uniqueStem();
// The stem and `tag`, with a counter: a new name on every call.
std::string uniqueName(const std::string &tag);

} // namespace wl::test
