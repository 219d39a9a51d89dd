/*
 * Builds the one "wlhost: what: why" error line that commands use for failures, and prints it to
 * standard error.
 */
#include "wlhost/exit_status.h"

#include <cstdio>

namespace wl::host {

std::string errorLine(const std::string &what, const std::string &why) {
    return "wlhost: " + what + ": " + why;
}

void reportError(const std::string &what, const std::string &why) {
    std::fprintf(stderr, "%s\n", errorLine(what, why).c_str());
}

} // namespace wl::host
