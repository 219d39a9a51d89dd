#include "farcuerelay/live/feedback_net.h"

#include <asio.hpp>

#include "clock/clock.h"
#include "farcuerelay/host_port.h"
#include "farcuerelay/rules/allow_list.h"

namespace wl::relay {

bool parseFeedbackTarget(const std::string &text, std::string &address, unsigned short &port,
                         std::string &why) {
    if (!splitHostPort(text, address, port, why))
        return false;
    AddressBytes bytes;
    if (!parseAddress(address, bytes)) {
        why = "not an IPv4 or IPv6 address and a port";
        return false;
    }
    // The relay's port is no default here: a surface listens on its own.
    const bool bracketed = !text.empty() && text[0] == '[';
    const bool portGiven =
        bracketed ? text.find("]:") != std::string::npos
                  : text.find(':') != std::string::npos && text.find(':') == text.rfind(':');
    if (!portGiven) {
        why = "no port (ADDRESS:PORT, [IPv6]:PORT)";
        return false;
    }
    return true;
}

struct FeedbackNet::Impl {
    struct Target {
        std::string text;
        asio::ip::udp::socket socket;
        double loggedAt = -1e300;
    };
    Impl(OscServer &s, DecisionLog &l) : server(s), log(l) {}

    OscServer &server;
    DecisionLog &log;
    std::vector<std::unique_ptr<Target>> targets;

    void refused(Target &t, const asio::error_code &e) {
        const double now = clock::monotonicSeconds();
        if (now - t.loggedAt < kRefusedLogSeconds)
            return;
        t.loggedAt = now;
        log.note("feedback to " + t.text + ": " + e.message() + " (logged at most once a minute)");
    }
};

FeedbackNet::FeedbackNet(asio::io_context &io, OscServer &server, DecisionLog &log,
                         const std::vector<std::string> &targets)
    : impl_(std::make_unique<Impl>(server, log)) {
    for (const std::string &text : targets) {
        std::string address, why;
        unsigned short port = 0;
        if (!parseFeedbackTarget(text, address, port, why))
            continue;
        asio::error_code e;
        const asio::ip::udp::endpoint to(asio::ip::make_address(address, e), port);
        auto t = std::make_unique<Impl::Target>(Impl::Target{text, asio::ip::udp::socket(io)});
        // Connected: a target that refuses is reported on a later send.
        t->socket.open(to.protocol(), e);
        if (!e)
            t->socket.connect(to, e);
        if (!e) // a full send buffer loses the packet, as the network may
            t->socket.non_blocking(true, e);
        if (e)
            impl_->refused(*t, e);
        impl_->targets.push_back(std::move(t));
    }
}

FeedbackNet::~FeedbackNet() = default;

void FeedbackNet::toTargets(const osc::Bytes &packet) {
    for (auto &t : impl_->targets) {
        if (!t->socket.is_open())
            continue;
        asio::error_code e;
        t->socket.send(asio::buffer(packet), 0, e);
        // A refusal (an earlier packet's port unreachable) is the news of
        // that packet: this one may well have gone, so no second try.
        if (e && e != asio::error::would_block)
            impl_->refused(*t, e);
    }
}

bool FeedbackNet::toConnection(uint64_t connection, const osc::Bytes &packet) {
    return impl_->server.push(connection, packet);
}

} // namespace wl::relay
