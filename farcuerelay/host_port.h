// "HOST:PORT" as the relay's command line takes it, for what sends to
// another machine (farcuerelay send, --feedback targets).
#pragma once

#include <string>

namespace wl::relay {

// "host:port", "[v6]:port", "host" or a bare IPv6 address into its parts;
// the port defaults to the relay's. False with why.
bool splitHostPort(const std::string &text, std::string &host, unsigned short &port,
                   std::string &why);

} // namespace wl::relay
