// What farcuerelay needs from the operating system beyond Asio: one file per
// platform behind this.
#pragma once

#include <string>

namespace wl::relay::platform {

// Set-up before anything else runs (Windows: no crash dialogs).
void initProgram();

// Whether a TCP listener may set SO_REUSEADDR: on POSIX it only lets a
// restarted relay bind over its old connections' lingering ports; on
// Windows it would let another program take the port away.
bool listenerMayReuseAddress();

// Windows: the folder for the windowless relay's log under the user's local
// application data (%LOCALAPPDATA%\Farcue), made when missing. Empty with why
// where there is none.
std::string logFolder(std::string &why);

} // namespace wl::relay::platform
