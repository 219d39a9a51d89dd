// The relay's listening sockets, bound the same way for its OSC side (UDP
// and TCP on each address) and its HTTP side (TCP alone): every address on
// one port, IPv6 sockets hearing IPv6 alone.
#pragma once

#include <asio.hpp>
#include <memory>
#include <string>
#include <vector>

namespace wl::relay {

struct Listeners {
    std::vector<std::unique_ptr<asio::ip::udp::socket>> udp; // one per address, or none
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> tcp;
    std::vector<std::string> bound; // "127.0.0.1:24681", "[::1]:24681"
    unsigned short port = 0;
};

// Binds every address on `port` (0: one free port, the same for all, tried
// a few times since another program may hold it on another address), with
// a UDP socket beside each TCP listener when `udp`. False with why
// ("127.0.0.1:24681 (TCP): address already in use; ...") when any fails;
// then nothing listens. `side` names the TCP side in that line.
bool openListeners(asio::io_context &io, const std::vector<std::string> &addresses,
                   unsigned short port, bool udp, const char *side, Listeners &out,
                   std::string &why);

} // namespace wl::relay
