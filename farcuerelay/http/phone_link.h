// The remote page's link for a phone: the relay's address on the network,
// its HTTP port and the token after '#'.
#pragma once

#include <string>
#include <vector>

#include "farcuerelay/rules/allow_list.h"

namespace wl::relay {

struct PhoneHosts {
    std::vector<std::string> hosts; // best first: addresses, then names
    std::string why;                // when there is none, what to do about it
};

// The hosts a phone may open the page by: each listen address that other
// machines reach (a wildcard stands for `machine`, this machine's
// addresses), those inside an --allow range first, then the --http-host
// `names`. Loopback and link-local addresses are never offered.
PhoneHosts phoneHosts(const std::vector<std::string> &listen,
                      const std::vector<std::string> &machine, const std::vector<Range> &allowed,
                      const std::vector<std::string> &names);

// "http://HOST:PORT/" (IPv6 in brackets), the token left off.
std::string pageAddress(const std::string &host, unsigned short port);

} // namespace wl::relay
