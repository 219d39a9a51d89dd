// Who sent something to the relay: its address as the rules judge it, how it
// came, and the keys its transport needs to answer it.
#pragma once

#include <cstdint>
#include <string>

#include "farcuerelay/rules/allow_list.h"
#include "farcuerelay/rules/local_users.h"

namespace wl::relay {

struct Source {
    enum class Transport : uint8_t { Udp, Tcp, Http, OscQuery };
    AddressBytes address{};
    uint16_t port = 0; // the sender's port
    Transport transport = Transport::Udp;
    std::string text;        // for the log: "udp 127.0.0.1:51234"
    uint64_t connection = 0; // the transport's key for a reply (a TCP connection)
    std::string endpoint;    // the transport's key for a reply (a UDP sender)
    unsigned socket = 0;     // and the UDP socket that took the datagram
    bool ipv6Socket = false; // it came on an IPv6-only socket (see AllowList::judge)
    // The relay's end (address, port), by which the system finds the socket
    // that sent (LocalUsers).
    Endpoint local;
};

} // namespace wl::relay
