// Loading the library a command names, with the error line and exit status
// that tell a file that is no library from one that lacks the exports.
#pragma once

#include <memory>
#include <string>

#include "standin/standin_host.h"

namespace wl::host {

// Null on failure, with the exit status to use and the error line to show.
std::unique_ptr<wl::standin::Library> loadLibrary(const std::string &path, int &status,
                                                  std::string &errorLine);
// The same, the error line shown on standard error.
std::unique_ptr<wl::standin::Library> loadOrReport(const std::string &path, int &status);

} // namespace wl::host
