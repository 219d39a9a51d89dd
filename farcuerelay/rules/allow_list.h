// Who may send: address ranges in CIDR notation (IPv4 and IPv6). With no
// --allow, loopback only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace wl::relay {

// An address as 16 bytes: IPv6 as it is, IPv4 as its IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), so one comparison serves both families and a dual-stack
// socket's mapped senders match their IPv4 ranges.
using AddressBytes = std::array<uint8_t, 16>;

struct Range {
    AddressBytes base{};
    int prefix = 0; // leading bits that must agree, 0 to 128
};

// "192.168.1.0/24", "10.1.2.3" (a single host), "fd00::/8", "::1". False with
// why for anything else (bits set beyond the prefix are accepted and
// ignored, as routers read them).
bool parseRange(const std::string &text, Range &out, std::string &why);
// An address without a prefix; false when it is none.
bool parseAddress(const std::string &text, AddressBytes &out);

bool inRange(const Range &range, const AddressBytes &address);
bool isLoopback(const AddressBytes &address);
// ::ffff:a.b.c.d, the form an IPv4 address takes here.
bool isIpv4Mapped(const AddressBytes &address);
AddressBytes ipv4Mapped(const std::array<uint8_t, 4> &ipv4);
// "a.b.c.d" of a mapped address.
std::string ipv4Text(const AddressBytes &mapped);
// fe80::/10, whose addresses name an interface with a zone ("%eth0").
bool isLinkLocal(const AddressBytes &address);
// The network a sender sits in, as the fair share counts them: an IPv4
// address's /24, an IPv6 address's /64 (what one site hands one link), the
// rest zero. Many addresses of one network share its part of the total.
AddressBytes networkOf(const AddressBytes &address);
// Whether two ranges share an address.
bool overlap(const Range &a, const Range &b);
// Whether any sender of `range` can reach a socket bound to `listening`: one
// on loopback hears only this machine; any other only its own family.
bool reaches(const Range &range, const AddressBytes &listening);

enum class Admission {
    Allowed,
    Outside, // in no allowed range
    Spoofed, // an IPv4-mapped source on an IPv6-only socket
};

class AllowList {
  public:
    // No ranges: loopback only.
    explicit AllowList(std::vector<Range> ranges);
    // A source as the socket it came on saw it: an IPv6-only socket never
    // hears a real IPv4 sender, so a mapped source there is forged (sent
    // from another network) and never matched against IPv4 ranges.
    Admission judge(const AddressBytes &address, bool ipv6Socket) const;
    bool allows(const AddressBytes &address, bool ipv6Socket) const {
        return judge(address, ipv6Socket) == Admission::Allowed;
    }

  private:
    std::vector<Range> ranges_;
};

} // namespace wl::relay
