/*
 * Builds the list of hosts a phone can open the page by, from the listen addresses, with each
 * wildcard replaced by this machine's addresses of the same family, and formats the page's URL.
 * Addresses inside an allowed range come before the rest, with IPv4 before IPv6 in each group, and
 * names are appended last.
 */
#include "farcuerelay/http/phone_link.h"

#include <algorithm>

namespace wl::relay {
namespace {

// IPv6 link-local, fe80::/10: first byte 0xfe, and the top two bits of the second byte are 10.
bool linkLocal(const AddressBytes &a) { return a[0] == 0xfe && (a[1] & 0xc0) == 0x80; }

bool unspecified(const AddressBytes &a) {
    // The all-zero address (::) and the IPv4-mapped form of 0.0.0.0.
    static const AddressBytes any{}, anyV4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return a == any || a == anyV4;
}

} // namespace

PhoneHosts phoneHosts(const std::vector<std::string> &listen,
                      const std::vector<std::string> &machine, const std::vector<Range> &allowed,
                      const std::vector<std::string> &names) {
    std::vector<std::string> candidates;
    for (const std::string &text : listen) {
        AddressBytes a;
        // A zone suffix such as %eth0 is cut off for parsing but kept in the text that is pushed.
        if (!parseAddress(text.substr(0, text.find('%')), a))
            continue;
        if (!unspecified(a)) {
            candidates.push_back(text);
            continue;
        }
        // 0.0.0.0 takes every IPv4 address, :: every IPv6 one.
        for (const std::string &m : machine) {
            AddressBytes b;
            if (parseAddress(m, b) && isIpv4Mapped(b) == isIpv4Mapped(a))
                candidates.push_back(m);
        }
    }
    PhoneHosts out;
    std::vector<std::string> others;
    for (const std::string &c : candidates) {
        AddressBytes a;
        // Duplicates are checked against both lists, so an address that is listed and also reached
        // through a wildcard appears once.
        if (!parseAddress(c, a) || isLoopback(a) || linkLocal(a) ||
            std::find(out.hosts.begin(), out.hosts.end(), c) != out.hosts.end() ||
            std::find(others.begin(), others.end(), c) != others.end())
            continue;
        const bool inside = std::any_of(allowed.begin(), allowed.end(),
                                        [&](const Range &r) { return inRange(r, a); });
        (inside ? out.hosts : others).push_back(c);
    }
    // IPv4 before IPv6 within each group, keeping their order otherwise.
    const auto v4First = [](const std::string &x, const std::string &y) {
        // True only when x has no colon and y has one, so the stable sort moves IPv4 ahead and
        // keeps the order among equals.
        return (x.find(':') == std::string::npos) > (y.find(':') == std::string::npos);
    };
    std::stable_sort(out.hosts.begin(), out.hosts.end(), v4First);
    std::stable_sort(others.begin(), others.end(), v4First);
    out.hosts.insert(out.hosts.end(), others.begin(), others.end());
    // why is set only when neither an address nor a name is left; names still count even if every
    // address was filtered out.
    if (out.hosts.empty() && names.empty())
        out.why = "A phone cannot reach this relay: it listens on this machine only. Start it "
                  "with --address 0.0.0.0 and --allow naming the phones' network (such as "
                  "192.168.1.0/24).";
    out.hosts.insert(out.hosts.end(), names.begin(), names.end());
    return out;
}

std::string pageAddress(const std::string &host, unsigned short port) {
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/";
}

} // namespace wl::relay
