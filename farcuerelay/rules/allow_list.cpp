/*
 * Parses and tests sender addresses and ranges for the allow list. Every address is held as
 * sixteen bytes, IPv4 in its IPv6-mapped form, so one prefix comparison in inRange serves both
 * families once IPv4 prefix lengths are shifted by 96. AllowList::judge tests senders against
 * parsed ranges, and reaches and overlap relate a range to a listening address.
 */
#include "farcuerelay/rules/allow_list.h"

#include <asio/ip/address.hpp>
#include <cstdlib>
#include <utility>

namespace wl::relay {
namespace {

// The twelve fixed leading bytes of an IPv4-mapped IPv6 address; the IPv4 address fills bytes 12
// to 15.
const AddressBytes kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Four decimal numbers without leading zeros: the one IPv4 form every system
// reads alike (Windows also takes "10.1" and octal "010.0.0.1").
bool plainIpv4(const std::string &text) {
    int parts = 0;
    for (size_t i = 0; i <= text.size(); ++parts) {
        size_t end = text.find('.', i);
        if (end == std::string::npos)
            end = text.size();
        const std::string part = text.substr(i, end - i);
        if (part.empty() || part.size() > 3 ||
            part.find_first_not_of("0123456789") != std::string::npos ||
            (part.size() > 1 && part[0] == '0'))
            return false;
        i = end + 1;
    }
    return parts == 4;
}

} // namespace

bool parseAddress(const std::string &text, AddressBytes &out) {
    // Text with no colon must pass plainIpv4 first, so shorthand or leading-zero IPv4 text never
    // reaches make_address.
    if (text.find(':') == std::string::npos && !plainIpv4(text))
        return false;
    asio::error_code error;
    const asio::ip::address a = asio::ip::make_address(text, error);
    // A scope ("fe80::1%eth0") names an interface, not a range of senders.
    if (error || (a.is_v6() && a.to_v6().scope_id() != 0))
        return false;
    out = a.is_v6() ? a.to_v6().to_bytes() : ipv4Mapped(a.to_v4().to_bytes());
    return true;
}

bool parseRange(const std::string &text, Range &out, std::string &why) {
    const size_t slash = text.find('/');
    const std::string host = text.substr(0, slash);
    Range r;
    if (!parseAddress(host, r.base)) {
        why = "not an IPv4 or IPv6 address";
        return false;
    }
    const bool v4 = host.find(':') == std::string::npos;
    const int width = v4 ? 32 : 128;
    int prefix = width;
    if (slash != std::string::npos) {
        const std::string bits = text.substr(slash + 1);
        if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != bits.npos) {
            why = "the prefix length after / is not a number";
            return false;
        }
        prefix = std::atoi(bits.c_str()); // at most three digits, checked above
        if (prefix > width) {
            why = "the prefix length is more than " + std::to_string(width) + " bits";
            return false;
        }
    }
    // IPv4 ranges sit in the mapped block, after its 96 fixed bits.
    r.prefix = v4 ? 96 + prefix : prefix;
    out = r;
    return true;
}

bool inRange(const Range &range, const AddressBytes &address) {
    int bits = range.prefix;
    // Whole bytes are compared, then the top bits of a partial byte: prefix 100 checks bytes 0 to
    // 11 and the upper four bits of byte 12, and prefix 0 admits every address.
    for (size_t i = 0; i < address.size() && bits > 0; ++i, bits -= 8) {
        const int take = bits < 8 ? bits : 8;
        const auto mask = static_cast<uint8_t>(0xFF << (8 - take));
        if ((range.base[i] & mask) != (address[i] & mask))
            return false;
    }
    return true;
}

bool isLoopback(const AddressBytes &address) {
    static const Range v4 = [] {
        Range r;
        std::string why;
        parseRange("127.0.0.0/8", r, why);
        return r;
    }();
    static const Range v6 = [] {
        Range r;
        std::string why;
        parseRange("::1", r, why);
        return r;
    }();
    return inRange(v4, address) || inRange(v6, address);
}

bool isIpv4Mapped(const AddressBytes &address) {
    for (size_t i = 0; i < 12; ++i) {
        if (address[i] != kMappedPrefix[i])
            return false;
    }
    return true;
}

AddressBytes ipv4Mapped(const std::array<uint8_t, 4> &ipv4) {
    AddressBytes a = kMappedPrefix;
    for (size_t i = 0; i < 4; ++i)
        a[12 + i] = ipv4[i];
    return a;
}

std::string ipv4Text(const AddressBytes &mapped) {
    // Reads only bytes 12 to 15, the IPv4 part of a mapped address.
    return std::to_string(mapped[12]) + "." + std::to_string(mapped[13]) + "." +
           std::to_string(mapped[14]) + "." + std::to_string(mapped[15]);
}

bool isLinkLocal(const AddressBytes &address) {
    // The fe80::/10 block: first byte 0xfe, top two bits of the second byte 10.
    return address[0] == 0xfe && (address[1] & 0xc0) == 0x80;
}

AddressBytes networkOf(const AddressBytes &address) {
    AddressBytes network = address;
    // Mapped addresses keep their first 15 bytes, a /24 in IPv4 terms; IPv6 addresses keep 8, a
    // /64.
    const size_t kept = isIpv4Mapped(address) ? 15 : 8;
    for (size_t i = kept; i < network.size(); ++i)
        network[i] = 0;
    return network;
}

bool overlap(const Range &a, const Range &b) {
    // The shorter prefix holds the other.
    return a.prefix <= b.prefix ? inRange(a, b.base) : inRange(b, a.base);
}

bool reaches(const Range &range, const AddressBytes &listening) {
    Range family;
    if (isLoopback(listening)) {
        family.base = listening;
        family.prefix = isIpv4Mapped(listening) ? 104 : 128; // 127.0.0.0/8, ::1
        return overlap(range, family);
    }
    family.base = kMappedPrefix;
    family.prefix = 96;
    // An IPv4 listener needs a range touching the mapped block; an IPv6 one needs a prefix shorter
    // than 96 or a base outside that block.
    if (isIpv4Mapped(listening))
        return overlap(range, family);
    // IPv6: anything outside the mapped block.
    return range.prefix < 96 || !inRange(family, range.base);
}

AllowList::AllowList(std::vector<Range> ranges) : ranges_(std::move(ranges)) {}

Admission AllowList::judge(const AddressBytes &address, bool ipv6Socket) const {
    // On an IPv6 socket a sender in mapped form is reported as Spoofed before any range is
    // consulted.
    if (ipv6Socket && isIpv4Mapped(address))
        return Admission::Spoofed;
    // With no ranges, only loopback senders are allowed.
    if (ranges_.empty())
        return isLoopback(address) ? Admission::Allowed : Admission::Outside;
    for (const Range &r : ranges_) {
        if (inRange(r, address))
            return Admission::Allowed;
    }
    return Admission::Outside;
}

} // namespace wl::relay
