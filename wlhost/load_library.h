// Loading the library a command names, with the error line and exit status
// that tell a file that is no library from one that lacks the exports.
#pragma once

#include <memory>
#include <string>

#include "standin/standin_host.h"

namespace wlhost {

// Null after reporting the failure; `status` is then the exit status to use.
std::unique_ptr<wl::standin::Library> loadOrReport(const std::string &path, int &status);

} // namespace wlhost
