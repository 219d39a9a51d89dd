/*
 * Builds what the relay announces by Zeroconf and describes it for the log. An instance name is
 * either checked with instanceNameProblem or derived from the host name. announcementOf lists one
 * service per running port, and servicesText turns that list into one log line.
 * listensBeyondLoopback decides from the listen addresses whether any of this is announced.
 */
#include "farcuerelay/announce/announcement.h"

#include "farcuerelay/rules/allow_list.h"
#include "text/readable_text.h"

namespace wl::relay {
namespace {

// `text` cut to at most `bytes`, never inside a UTF-8 character.
std::string cutAt(const std::string &text, size_t bytes) {
    // A text that already fits is returned whole, so `bytes` is only used as an index once it is
    // below the size.
    if (text.size() <= bytes)
        return text;
    size_t end = bytes;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut lands on a character's first
    // byte. Example: "aé" is 61 C3 A9; cut at 2, text[2] is A9, a continuation byte, so end
    // becomes 1 and the result is "a".
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

} // namespace

// The checks run in order, so an empty name is reported as empty, not as unreadable. The last
// check rejects any name that text::readableText would change.
std::string instanceNameProblem(const std::string &name) {
    if (name.empty())
        return "an empty name";
    if (name.size() > kMaxInstanceNameBytes)
        return "longer than " + std::to_string(kMaxInstanceNameBytes) + " bytes";
    if (text::readableText(name) != name)
        return "holds a control character or bytes that are not UTF-8";
    return {};
}

std::string defaultInstanceName(const std::string &hostName) {
    // find('.') gives npos for a name without a dot, which keeps the whole name: "studio.example"
    // gives "Farcue relay on studio", and "studio" gives the same.
    const std::string name =
        cutAt("Farcue relay on " + hostName.substr(0, hostName.find('.')), kMaxInstanceNameBytes);
    // With no host name, or a host name that leaves a bad name (such as a control character), the
    // name falls back to the plain "Farcue relay".
    return hostName.empty() || !instanceNameProblem(name).empty() ? "Farcue relay" : name;
}

// An empty list gives false. A single address that does not parse, or does not parse as loopback,
// makes the whole list count as beyond loopback.
bool listensBeyondLoopback(const std::vector<std::string> &addresses) {
    for (const std::string &a : addresses) {
        AddressBytes bytes;
        // A zone ("fe80::1%eth0") names an interface: beyond loopback.
        if (!parseAddress(a.substr(0, a.find('%')), bytes) || !isLoopback(bytes))
            return true;
    }
    return false;
}

Announcement announcementOf(const std::string &name, unsigned short oscPort,
                            unsigned short oscQueryPort, unsigned short httpPort) {
    Announcement a;
    a.name = name;
    // Both OSC transports are always listed and kept next to each other, which lets servicesText
    // join them under one port.
    a.services.push_back({"_osc._udp", oscPort, {}});
    a.services.push_back({"_osc._tcp", oscPort, {}});
    if (oscQueryPort != 0)
        a.services.push_back({"_oscjson._tcp", oscQueryPort, {}});
    // The page lives at the root; its token never leaves the relay's
    // start line and the user's own file.
    if (httpPort != 0)
        a.services.push_back({"_http._tcp", httpPort, {"path=/"}});
    return a;
}

std::string servicesText(const Announcement &announcement) {
    std::string text;
    const auto &s = announcement.services;
    for (size_t i = 0; i < s.size(); ++i) {
        // Only neighbours with equal ports are joined. Example: ports 24681, 24681, 8080 give "A
        // and B on 24681, C on 8080".
        const bool samePortNext = i + 1 < s.size() && s[i + 1].port == s[i].port;
        text += s[i].type + (samePortNext ? " and " : " on " + std::to_string(s[i].port));
        if (!samePortNext && i + 1 < s.size())
            text += ", ";
    }
    return text;
}

} // namespace wl::relay
