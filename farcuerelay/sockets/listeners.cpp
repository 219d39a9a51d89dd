/*
 * Binds listening sockets for each given address on one port: every address gets a TCP acceptor,
 * and a UDP socket before it when asked. bindAll makes one pass, handing the port the first socket
 * got to every later socket. openListeners parses all addresses first, then repeats whole passes
 * when the port is 0. On failure `out` is left empty, so nothing stays bound.
 */
#include "farcuerelay/sockets/listeners.h"

#include "farcuerelay/limits.h"
#include "farcuerelay/sockets/socket_words.h"

namespace wl::relay {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

bool bindAll(asio::io_context &io, const std::vector<asio::ip::address> &addresses,
             unsigned short port, bool withUdp, const char *side, Listeners &out,
             std::string &why) {
    // Resetting drops any sockets a failed earlier pass left open, so each retry starts from
    // nothing.
    out = Listeners();
    for (const asio::ip::address &a : addresses) {
        asio::error_code e;
        if (withUdp) {
            auto u = std::make_unique<udp::socket>(io);
            const udp::endpoint ue(a, port);
            u->open(ue.protocol(), e);
            // IPv6 alone, so this socket does not also claim IPv4 on the port and clash with an
            // IPv4 address bound there.
            if (!e && a.is_v6())
                u->set_option(asio::ip::v6_only(true), e);
            if (!e)
                u->bind(ue, e);
            if (e) {
                why = endpointText(ue) + " (UDP): " + bindProblem(e);
                return false;
            }
            // Less than asked for only costs room for bursts.
            asio::error_code ignored;
            u->set_option(asio::socket_base::receive_buffer_size(kUdpReceiveBufferBytes), ignored);
            // With port 0 the first bind picks one, say 50123; the TCP listener and every later
            // address then bind 50123.
            port = u->local_endpoint().port();
            out.udp.push_back(std::move(u));
        }
        auto t = std::make_unique<tcp::acceptor>(io);
        const tcp::endpoint te(a, port);
        openListener(*t, te, e);
        if (e) {
            why = endpointText(te) + " (" + side + "): " + bindProblem(e);
            return false;
        }
        port = t->local_endpoint().port();
        out.bound.push_back(endpointText(t->local_endpoint()));
        out.tcp.push_back(std::move(t));
    }
    out.port = port;
    return true;
}

} // namespace

bool openListeners(asio::io_context &io, const std::vector<std::string> &addresses,
                   unsigned short port, bool udp, const char *side, Listeners &out,
                   std::string &why) {
    std::vector<asio::ip::address> parsed;
    for (const std::string &text : addresses) {
        asio::error_code e;
        parsed.push_back(asio::ip::make_address(text, e));
        if (e) {
            why = text + ": not an IPv4 or IPv6 address";
            return false;
        }
    }
    // With port 0 the first socket picks a free port and the rest take the
    // same one, which another program may hold there: try a few times.
    for (int attempt = 0; attempt < (port == 0 ? 20 : 1); ++attempt) {
        if (bindAll(io, parsed, port, udp, side, out, why))
            return true;
    }
    // Clears whatever the last failed pass bound.
    out = Listeners();
    return false;
}

} // namespace wl::relay
