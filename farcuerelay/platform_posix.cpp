#include "farcuerelay/platform.h"

#include <csignal>

namespace wl::relay::platform {

void initProgram() {
    // A TCP peer that goes away while a reply is written must not end the
    // relay.
    std::signal(SIGPIPE, SIG_IGN);
}

bool listenerMayReuseAddress() { return true; }

std::string logFolder(std::string &why) {
    why = "the windowless relay is a Windows program";
    return {};
}

} // namespace wl::relay::platform
