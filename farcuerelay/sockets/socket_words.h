// What the relay's two network sides (OSC, HTTP) both say about sockets.
#pragma once

#include <asio.hpp>
#include <string>

#include "farcuerelay/platform.h"
#include "farcuerelay/rules/allow_list.h"
#include "farcuerelay/rules/source.h"

namespace wl::relay {

// Sockets are IPv4 or IPv6-only, so a mapped address (on an IPv6 socket) is
// not an IPv4 sender and is shown as the IPv6 address it is.
template <class Endpoint> std::string endpointText(const Endpoint &e) {
    const asio::ip::address a = e.address();
    if (a.is_v6())
        return "[" + a.to_string() + "]:" + std::to_string(e.port());
    return a.to_string() + ":" + std::to_string(e.port());
}

inline AddressBytes bytesOf(const asio::ip::address &a) {
    return a.is_v6() ? a.to_v6().to_bytes() : ipv4Mapped(a.to_v4().to_bytes());
}

// Who is at the other end of an accepted connection, as the gate judges it;
// `word` begins the log's text ("tcp", "http"). False when the connection is
// already gone; `localText` is the relay's end ("127.0.0.1:24682").
inline bool connectionSource(const asio::ip::tcp::socket &socket, Source::Transport transport,
                             const char *word, Source &out, std::string &localText) {
    asio::error_code e;
    const asio::ip::tcp::endpoint peer = socket.remote_endpoint(e);
    if (e)
        return false;
    const asio::ip::tcp::endpoint local = socket.local_endpoint(e);
    if (e)
        return false;
    out.address = bytesOf(peer.address());
    out.port = peer.port();
    out.transport = transport;
    out.text = std::string(word) + " " + endpointText(peer);
    out.ipv6Socket = peer.protocol() == asio::ip::tcp::v6();
    out.local = Endpoint{bytesOf(local.address()), local.port()};
    localText = endpointText(local);
    return true;
}

// The system's words for why a socket cannot be had. Under wine, Asio's own
// text for these is "asio.system error".
inline std::string bindProblem(const asio::error_code &e) {
    if (e == asio::error::address_in_use)
        return "address already in use; is another relay running?";
    if (e == std::errc::address_not_available)
        return "no such address on this machine";
    if (e == asio::error::access_denied)
        return "permission denied";
    return e.message();
}

// A TCP listener on `at`: IPv6 sockets hear IPv6 alone, and the address is
// reused where that is safe (platform.h). `e` tells why it failed.
inline void openListener(asio::ip::tcp::acceptor &listener, const asio::ip::tcp::endpoint &at,
                         asio::error_code &e) {
    listener.open(at.protocol(), e);
    if (!e && at.address().is_v6())
        listener.set_option(asio::ip::v6_only(true), e);
    if (!e && platform::listenerMayReuseAddress())
        listener.set_option(asio::ip::tcp::acceptor::reuse_address(true), e);
    if (!e)
        listener.bind(at, e);
    if (!e)
        listener.listen(asio::socket_base::max_listen_connections, e);
}

} // namespace wl::relay
