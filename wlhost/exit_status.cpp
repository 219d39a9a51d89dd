#include "wlhost/exit_status.h"

#include <cstdio>

namespace wlhost {

void reportError(const std::string &what, const std::string &why) {
    std::fprintf(stderr, "wlhost: %s: %s\n", what.c_str(), why.c_str());
}

} // namespace wlhost
