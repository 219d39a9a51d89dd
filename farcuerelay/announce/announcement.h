// What the relay announces by Zeroconf (DNS-SD over multicast DNS) and under
// which name, apart from the responder that announces it (announcer.h):
// _osc._udp and _osc._tcp on the OSC port, _oscjson._tcp on the OSCQuery
// port, _http._tcp on the HTTP port with the page's path in its TXT record
// (never the token), all under one instance name.
#pragma once

#include <string>
#include <vector>

namespace wl::relay {

// DNS-SD's bound on an instance name (one DNS label).
inline constexpr size_t kMaxInstanceNameBytes = 63;

struct Service {
    std::string type; // "_osc._udp"
    unsigned short port = 0;
    std::vector<std::string> txt; // "key=value" items
};

struct Announcement {
    std::string name; // the instance name: "Farcue relay on studio"
    std::vector<Service> services;
};

// "Farcue relay on HOST" for this machine's name (up to its first dot), cut
// to kMaxInstanceNameBytes at the end of a character.
std::string defaultInstanceName(const std::string &hostName);
// Empty when `name` can be an instance name (1 to 63 bytes of UTF-8, no
// control character); otherwise why.
std::string instanceNameProblem(const std::string &name);

// Whether the relay listens beyond loopback (only then is it announced).
bool listensBeyondLoopback(const std::vector<std::string> &addresses);

// The services for the relay's ports; 0 for a side that does not run.
Announcement announcementOf(const std::string &name, unsigned short oscPort,
                            unsigned short oscQueryPort, unsigned short httpPort);

// "_osc._udp and _osc._tcp on 24681, _oscjson._tcp on 24683": for the log.
std::string servicesText(const Announcement &announcement);

} // namespace wl::relay
