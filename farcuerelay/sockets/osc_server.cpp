#include "farcuerelay/sockets/osc_server.h"

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>

#include "farcuerelay/limits.h"
#include "farcuerelay/sockets/listeners.h"
#include "farcuerelay/sockets/send_queue.h"
#include "farcuerelay/sockets/socket_words.h"
#include "osc/stream_framing.h"

namespace wl::relay {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

// A datagram is read whole into this much room, so an oversized one is seen
// for what it is rather than cut to fit.
constexpr size_t kDatagramRoom = 65536;
// Datagrams read from one socket before the others get their turn.
constexpr int kDatagramsPerTurn = 32;
// Replies queued on one TCP connection whose peer does not read them.
constexpr size_t kMaxQueuedReplyBytes = 65536;

} // namespace

const std::vector<std::string> &defaultListenAddresses() {
    static const std::vector<std::string> addresses{"127.0.0.1", "::1"};
    return addresses;
}

struct OscServer::Impl final : ReplySink {
    struct Connection : std::enable_shared_from_this<Connection> {
        Connection(Impl &owner, tcp::socket s, uint64_t key)
            : socket(std::move(s)), idle(owner.io), id(key), deframer(kMaxPacketBytes),
              out(socket, [&owner, this](const asio::error_code &e, bool) {
                  if (e && !closed)
                      owner.close(*this);
              }) {}
        tcp::socket socket;
        asio::steady_timer idle;
        uint64_t id;
        osc::Deframer deframer;
        Source source;
        std::array<uint8_t, 4096> buffer{};
        SendQueue out;
        bool closed = false;
        bool pushed = false;  // gets feedback: no packet needed to stay open
        bool started = false; // has sent bytes
        bool http = false;    // they began as an HTTP request: a browser at this port
    };

    Impl(asio::io_context &context, DecisionLog &decisionLog, double packetTime)
        : io(context), log(decisionLog), packetSeconds(packetTime), dueTimer(context) {}

    asio::io_context &io;
    DecisionLog &log;
    double packetSeconds;
    Relay *relay = nullptr;
    Listeners listeners;
    std::map<uint64_t, std::shared_ptr<Connection>> connections;
    uint64_t nextConnection = 1;
    unsigned short httpPort = 0;
    asio::steady_timer dueTimer;
    double timerDue = INFINITY;

    struct UdpReceiver {
        udp::socket *socket;
        unsigned index; // in listeners.udp
        bool drains;    // non-blocking: may read on while datagrams are queued
        udp::endpoint from;
        Endpoint local; // the socket's own address and port
        std::vector<uint8_t> buffer;
        // The last sender, described again only when another one sends.
        std::optional<udp::endpoint> described;
        Source source;
    };
    std::vector<std::unique_ptr<UdpReceiver>> receivers;

    // ---- UDP

    void receiveUdp(UdpReceiver &r) {
        r.socket->async_receive_from(
            asio::buffer(r.buffer), r.from, [this, &r](const asio::error_code &e, size_t n) {
                if (e == asio::error::operation_aborted)
                    return;
                if (!e || e == asio::error::message_size) {
                    handleDatagram(r, e, n);
                    // Whatever else is queued, read at once: going back to
                    // the event loop for each datagram costs a poll of every
                    // socket, as much again as reading one. A bound leaves
                    // the other sockets their turn in a flood.
                    asio::error_code more;
                    for (int i = 1; r.drains && i < kDatagramsPerTurn; ++i) {
                        n = r.socket->receive_from(asio::buffer(r.buffer), r.from, 0, more);
                        if (more && more != asio::error::message_size)
                            break;
                        handleDatagram(r, more, n);
                    }
                }
                // Other errors (Windows reports an earlier reply's port as
                // unreachable here) concern one sender: go on serving, unless
                // the socket itself is gone.
                if (e == asio::error::bad_descriptor)
                    return;
                receiveUdp(r);
            });
    }

    // One datagram in r.buffer from r.from; `e` tells whether it was cut.
    void handleDatagram(UdpReceiver &r, const asio::error_code &e, size_t n) {
        if (r.described != r.from) {
            r.source.address = bytesOf(r.from.address());
            r.source.port = r.from.port();
            r.source.transport = Source::Transport::Udp;
            r.source.text = "udp " + endpointText(r.from);
            r.source.endpoint.assign(reinterpret_cast<const char *>(r.from.data()), r.from.size());
            r.source.socket = r.index;
            r.source.ipv6Socket = r.from.protocol() == udp::v6();
            r.source.local = r.local;
            r.described = r.from;
        }
        const Source &s = r.source;
        if (e || n > kMaxPacketBytes)
            relay->malformed(s, "larger than " + std::to_string(kMaxPacketBytes) + " bytes");
        else
            relay->receive(r.buffer.data(), n, s);
        afterWork();
    }

    // ---- TCP

    void accept(tcp::acceptor &acceptor) {
        acceptor.async_accept([this, &acceptor](const asio::error_code &e, tcp::socket socket) {
            if (e == asio::error::operation_aborted)
                return;
            if (!e)
                accepted(std::move(socket));
            accept(acceptor);
        });
    }

    // A new connection, through the gate: held, or closed at once.
    void accepted(tcp::socket socket) {
        Source s;
        std::string localText;
        if (!connectionSource(socket, Source::Transport::Tcp, "tcp", s, localText))
            return;
        asio::error_code e;
        if (!relay->enter(s, Place::TcpConnection)) {
            socket.close(e);
            log.flush();
            return;
        }
        socket.set_option(tcp::no_delay(true), e);
        const uint64_t id = nextConnection++;
        auto c = std::make_shared<Connection>(*this, std::move(socket), id);
        s.connection = id;
        c->source = s;
        connections[id] = c;
        armIdle(c);
        read(c);
    }

    // Armed when the connection opens and at each whole packet, not at each
    // read: a peer that trickles a byte at a time would otherwise hold its
    // place, and with enough of them every place, for ever.
    void armIdle(const std::shared_ptr<Connection> &c) {
        if (c->pushed)
            return;
        c->idle.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(packetSeconds)));
        c->idle.async_wait([this, c](const asio::error_code &e) {
            if (e || c->closed)
                return;
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", packetSeconds);
            relay->drop(c->source, std::string("no whole packet for ") + seconds + " s: closed");
            log.flush();
            close(*c);
        });
    }

    void read(const std::shared_ptr<Connection> &c) {
        c->socket.async_read_some(asio::buffer(c->buffer), [this, c](const asio::error_code &e,
                                                                     size_t n) {
            if (c->closed)
                return;
            if (e) {
                if (c->deframer.midFrame())
                    relay->malformed(c->source, "connection ended inside a packet");
                afterWork();
                close(*c);
                return;
            }
            const uint8_t *data = c->buffer.data();
            size_t size = n;
            if (!c->started) {
                c->started = true;
                c->http = looksLikeHttp(data, size);
            }
            bool whole = false;
            for (;;) {
                const osc::Deframer::Step step = c->deframer.next(data, size);
                if (step == osc::Deframer::Step::NeedMore)
                    break;
                if (step == osc::Deframer::Step::Packet) {
                    whole = true;
                    relay->receive(c->deframer.packetData(), c->deframer.packetSize(), c->source);
                } else {
                    relay->malformed(c->source, c->http ? httpHere() : c->deframer.reason());
                    if (step == osc::Deframer::Step::Broken) {
                        afterWork();
                        close(*c);
                        return;
                    }
                }
                if (c->closed)
                    return;
            }
            if (whole)
                armIdle(c);
            afterWork();
            read(c);
        });
    }

    // Whether a connection's first bytes are an HTTP request line's start.
    static bool looksLikeHttp(const uint8_t *data, size_t size) {
        for (const char *method : {"GET ", "HEAD ", "POST ", "PUT ", "OPTIONS "}) {
            const size_t length = std::strlen(method);
            if (size >= length && std::memcmp(data, method, length) == 0)
                return true;
        }
        return false;
    }

    // What the log says of a browser that opened this port.
    std::string httpHere() const {
        return httpPort != 0 ? "an HTTP request at the OSC port: the remote page is at port " +
                                   std::to_string(httpPort)
                             : std::string("an HTTP request at the OSC port: the remote page "
                                           "needs listen --http (port ") +
                                   std::to_string(kDefaultHttpPort) + " unless --http-port)";
    }

    void close(Connection &c) {
        if (c.closed)
            return;
        c.closed = true;
        asio::error_code e;
        c.idle.cancel();
        c.socket.shutdown(tcp::socket::shutdown_both, e);
        c.socket.close(e);
        relay->leave(c.source, Place::TcpConnection);
        connections.erase(c.id); // may end `c`
    }

    // Framed for the connection, queued within `limit`; false when it does
    // not fit, or the connection has not framed a packet yet.
    static bool queue(const std::shared_ptr<Connection> &c, const osc::Bytes &packet,
                      size_t limit) {
        osc::Bytes framed;
        const auto framing = c->deframer.framing();
        if (!framing || !osc::appendFramed(*framing, packet, framed) ||
            c->out.queued() + framed.size() > limit)
            return false;
        c->out.push(std::string(framed.begin(), framed.end()), c);
        return true;
    }

    // ---- replies

    void reply(const Source &to, const osc::Bytes &message) override {
        if (to.connection != 0) {
            auto found = connections.find(to.connection);
            if (found == connections.end())
                return; // the connection has gone
            queue(found->second, message, kMaxQueuedReplyBytes);
            return;
        }
        // UDP: from the socket the request came in on, to its sender. Not
        // just any socket of the sender's family: one bound to another
        // address cannot reach the sender, or comes from an address that a
        // sender's connected socket does not hear.
        udp::endpoint to_;
        if (to.socket >= listeners.udp.size() || to.endpoint.size() > to_.capacity())
            return;
        std::memcpy(to_.data(), to.endpoint.data(), to.endpoint.size());
        to_.resize(to.endpoint.size());
        asio::error_code e;
        listeners.udp[to.socket]->send_to(asio::buffer(message), to_, 0, e);
    }

    // ---- timed bundles

    void afterWork() {
        log.flush();
        // On the steady clock, looking again at least once a second: a step
        // of the system clock either way is seen within that second.
        using namespace std::chrono;
        const double untilDue = relay->secondsToNextDue();
        if (std::isinf(untilDue))
            return;
        const double wait = std::min(untilDue, 1.0);
        const double due = duration<double>(steady_clock::now().time_since_epoch()).count() + wait;
        if (due < timerDue) {
            timerDue = due;
            dueTimer.expires_after(duration_cast<steady_clock::duration>(duration<double>(wait)));
            dueTimer.async_wait([this](const asio::error_code &e) {
                if (e)
                    return;
                timerDue = INFINITY;
                relay->runDue();
                afterWork();
            });
        }
    }
};

OscServer::OscServer(asio::io_context &io, DecisionLog &log, double packetSeconds)
    : impl_(std::make_unique<Impl>(io, log, packetSeconds)) {}
OscServer::~OscServer() = default;

bool OscServer::open(const std::vector<std::string> &addresses, unsigned short port,
                     std::string &why) {
    return openListeners(impl_->io, addresses, port, true, "TCP", impl_->listeners, why);
}

std::vector<std::string> OscServer::listening() const { return impl_->listeners.bound; }
unsigned short OscServer::port() const { return impl_->listeners.port; }
void OscServer::setHttpPort(unsigned short port) { impl_->httpPort = port; }
ReplySink &OscServer::replies() { return *impl_; }

bool OscServer::push(uint64_t connection, const osc::Bytes &packet) {
    const auto found = impl_->connections.find(connection);
    if (found == impl_->connections.end())
        return false;
    const std::shared_ptr<Impl::Connection> c = found->second;
    if (!c->deframer.framing())
        return false;
    // A subscriber that does not read is dropped, never buffered for.
    if (!Impl::queue(c, packet, kMaxQueuedPushBytes)) {
        impl_->relay->drop(c->source, "does not read what it subscribed to: closed");
        impl_->log.flush();
        impl_->close(*c);
        return false;
    }
    if (!c->pushed) {
        c->pushed = true;
        c->idle.cancel();
    }
    return true;
}

void OscServer::start(Relay &relay) {
    impl_->relay = &relay;
    for (size_t i = 0; i < impl_->listeners.udp.size(); ++i) {
        auto r = std::make_unique<Impl::UdpReceiver>();
        r->socket = impl_->listeners.udp[i].get();
        r->index = static_cast<unsigned>(i);
        r->buffer.resize(kDatagramRoom);
        asio::error_code bound;
        const udp::endpoint local = r->socket->local_endpoint(bound);
        r->local = Endpoint{bytesOf(local.address()), local.port()};
        // Reads beyond the first of a turn must not wait (see receiveUdp).
        asio::error_code e;
        r->socket->non_blocking(true, e);
        r->drains = !e;
        impl_->receivers.push_back(std::move(r));
        impl_->receiveUdp(*impl_->receivers.back());
    }
    for (auto &a : impl_->listeners.tcp)
        impl_->accept(*a);
}

} // namespace wl::relay
