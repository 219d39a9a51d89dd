// farcuerelay's throughput on loopback: messages a second carried out, timed
// from sending the first message to the answer that shows the last one
// carried out, with the relay's own counts of messages read against carried
// out (none may be lost inside it) and, for UDP, the datagrams the kernel
// dropped before the relay read them (sent less read; expected none). The
// relay runs pinned to one core with its rate limit lifted and its log quiet;
// this program holds the event, as an instance would, and sends from the
// other cores, so the sender never takes the relay's core.
//
// TCP: COUNT messages /farcue/NAME back to back on one connection, then one
// that asks for an answer; TCP keeps their order, so the answer means all
// were carried out.
// UDP: COUNT messages, one a datagram, sent without waiting for the relay:
// every kBatch messages one more asks for an answer, and sending stops only
// while a window of batches is unanswered. So the relay always has datagrams
// queued (it never idles on a round trip), and the kernel need drop none:
// the window is sized from the receive buffer the system grants a socket of
// this user that asks for what the relay asks for, at 2048 bytes a datagram,
// at least 2 batches. (Linux reports half the room it allows, and counts
// about 830 bytes for each of these datagrams: the window fills about a
// quarter of the relay's buffer.) The answer to the last one ends the time.
//
// Baseline, in the same run, on the relay's core and timed the same way
// (first message to last): the channel calls each message costs (open, set,
// close) made directly, COUNT times.
//
//   relay_throughput FARCUERELAY [COUNT]
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <string>
#include <vector>

#include "channel/event_channel.h"
#include "clock/clock.h"
#include "farcuerelay/limits.h"
#include "osc/packet.h"
#include "osc/stream_framing.h"
#include "subprocess/subprocess.h"

namespace {

using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr long kBatch = 64;
// An answer later than this means a datagram was lost on the way.
constexpr double kAnswerSeconds = 5;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The relay's figures from its last line.
struct RelayCounts {
    bool found = false;
    unsigned long long read = 0, messages = 0, carriedOut = 0;
    std::string line;
};

RelayCounts stopRelay(wl::subprocess::Child &relay) {
    // SIGINT: the relay stops and prints what it read and carried out.
    wl::subprocess::Options searched;
    searched.searchPath = true;
    wl::subprocess::run({"kill", "-INT", std::to_string(relay.processId())}, 5, searched);
    relay.waitForOutput("stopped:", 10);
    RelayCounts c;
    const std::string &o = relay.output();
    const size_t at = o.find("stopped:");
    if (at == std::string::npos)
        return c;
    c.line = o.substr(at, o.find('\n', at) - at);
    c.found =
        std::sscanf(c.line.c_str(), "stopped: %llu packets read, %llu messages, %llu carried out",
                    &c.read, &c.messages, &c.carriedOut) == 3;
    return c;
}

// The cores this program may use: the first for the relay and the baseline,
// the rest for sending.
struct Cores {
    cpu_set_t all{}, relay{}, senders{};
    bool pinned = false;
    int relayCore = -1;

    Cores() {
        if (sched_getaffinity(0, sizeof all, &all) != 0)
            return;
        CPU_ZERO(&relay);
        senders = all;
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &all)) {
                relayCore = c;
                break;
            }
        }
        if (relayCore < 0)
            return;
        CPU_SET(relayCore, &relay);
        CPU_CLR(relayCore, &senders);
        if (CPU_COUNT(&senders) == 0) // one core: the sender shares it
            senders = all;
        pinned = true;
    }
    void use(const cpu_set_t &set) const {
        if (pinned)
            sched_setaffinity(0, sizeof set, &set);
    }
};

// The window: batches of kBatch + 1 datagrams, 2048 bytes of the buffer granted each.
long udpWindow(asio::io_context &io) {
    udp::socket probe(io, udp::v4());
    asio::error_code e;
    probe.set_option(asio::socket_base::receive_buffer_size(wl::relay::kUdpReceiveBufferBytes), e);
    asio::socket_base::receive_buffer_size granted;
    probe.get_option(granted, e);
    const long datagrams = e ? 0 : granted.value() / 2048;
    return std::max(2L, datagrams / (kBatch + 1));
}

// Waits for one datagram; false when none came in time.
bool receiveWithin(asio::io_context &io, udp::socket &s, double seconds) {
    std::array<uint8_t, 512> answer{};
    bool received = false;
    s.async_receive(asio::buffer(answer),
                    [&](const asio::error_code &e, size_t) { received = !e; });
    io.restart();
    io.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(seconds)));
    if (!io.stopped()) {
        s.cancel();
        io.restart();
        io.run();
    }
    return received;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: relay_throughput FARCUERELAY [COUNT]\n");
        return 2;
    }
    const long count = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 200000;
    if (count < 1 || count > 100000000) {
        std::fprintf(stderr, "relay_throughput: COUNT from 1 to 100000000\n");
        return 2;
    }
    const std::string name = "relay_throughput_" + std::to_string(wl::clock::wallClockSeconds());
    char object[wl::channel::kNameCapacity];
    wl::channel::makeChannelName(name.c_str(), object);
    wl::channel::ChannelHandle held = wl::channel::createOrJoin(object);
    if (held == nullptr) {
        std::fprintf(stderr, "relay_throughput: cannot hold the event\n");
        return 1;
    }
    const Cores cores;

    // Baseline: the channel calls alone, on the core the relay gets.
    cores.use(cores.relay);
    auto start = Clock::now();
    for (long i = 0; i < count; ++i) {
        wl::channel::ChannelHandle h = wl::channel::openExisting(object);
        wl::channel::set(h);
        wl::channel::close(h);
    }
    const double baseline = static_cast<double>(count) / secondsSince(start);
    cores.use(cores.senders);
    std::printf("baseline: open, set, close directly: %.0f a second%s\n", baseline,
                cores.pinned ? (" (core " + std::to_string(cores.relayCore) + ")").c_str() : "");

    const std::string relayPath = argv[1];
    std::vector<std::string> pin;
    wl::subprocess::Options searched;
    searched.searchPath = true;
    if (cores.pinned &&
        wl::subprocess::run({"taskset", "-c", std::to_string(cores.relayCore), "true"}, 5, searched)
                .exitCode == 0)
        pin = {"taskset", "-c", std::to_string(cores.relayCore)};
    int status = 0;
    for (const bool overTcp : {true, false}) {
        std::vector<std::string> command = pin;
        command.insert(command.end(), {relayPath, "listen", "--port", "0", "--quiet", "--reply",
                                       "--rate", "10000000"});
        wl::subprocess::Options options = searched;
        options.mergeStderr = true;
        wl::subprocess::Child relay(command, options);
        if (!relay.waitForOutput("(UDP and TCP)", 20)) {
            std::fprintf(stderr, "relay_throughput: the relay did not start: %s\n",
                         relay.output().c_str());
            return 1;
        }
        const std::string &out = relay.output();
        const auto port = static_cast<unsigned short>(
            std::atoi(out.c_str() + out.find(':', out.find("listening on 127.0.0.1")) + 1));
        asio::io_context io;
        const auto loopback = asio::ip::make_address("127.0.0.1");
        wl::osc::Bytes one;
        wl::osc::encode(wl::osc::Message{"/farcue/" + name, {}}, one);
        // The messages that ask for an answer: a /farcue/set in a bundle,
        // larger than the answer. The plain ones are too small for one.
        wl::osc::Bytes ask;
        wl::osc::encode(
            wl::osc::Packet::bundle(
                wl::osc::TimeTag::immediately(),
                {wl::osc::Packet::of({"/farcue/set", {wl::osc::Argument::string(name)}})}),
            ask);
        double seconds = 0;
        long sent = 0, window = 0;
        bool answered = true;
        if (overTcp) {
            wl::osc::Bytes stream;
            for (long i = 0; i < count; ++i)
                wl::osc::appendFramed(wl::osc::Framing::LengthPrefixed, one, stream);
            wl::osc::appendFramed(wl::osc::Framing::LengthPrefixed, ask, stream);
            tcp::socket s(io);
            s.connect(tcp::endpoint(loopback, port));
            start = Clock::now();
            asio::write(s, asio::buffer(stream));
            std::array<uint8_t, 512> answer{};
            s.read_some(asio::buffer(answer));
            seconds = secondsSince(start);
            sent = count + 1;
        } else {
            udp::socket s(io, udp::endpoint(loopback, 0));
            s.connect(udp::endpoint(loopback, port));
            window = udpWindow(io);
            long unanswered = 0;
            start = Clock::now();
            for (long i = 0; i < count && answered; i += kBatch) {
                if (unanswered == window) {
                    answered = receiveWithin(io, s, kAnswerSeconds);
                    --unanswered;
                }
                for (long k = i; k < i + kBatch && k < count; ++k)
                    s.send(asio::buffer(one));
                s.send(asio::buffer(ask));
                ++unanswered;
                sent += std::min(kBatch, count - i) + 1;
            }
            for (; unanswered > 0 && answered; --unanswered)
                answered = receiveWithin(io, s, kAnswerSeconds);
            seconds = secondsSince(start);
        }
        const RelayCounts c = stopRelay(relay);
        const char *transport = overTcp ? "TCP" : "UDP";
        if (!c.found) {
            std::printf("%s: no counts from the relay: %s\n", transport, relay.output().c_str());
            status = 1;
            continue;
        }
        if (!answered) {
            std::printf("%s: no answer within %.0f s; %ld sent, %llu read by the relay; relay %s\n",
                        transport, kAnswerSeconds, sent, c.read, c.line.c_str());
            status = 1;
            continue;
        }
        const double rate = static_cast<double>(c.carriedOut) / seconds;
        const long long lostInside = static_cast<long long>(c.messages - c.carriedOut);
        std::printf("%s: %ld messages sent, %llu read, %llu carried out in %.3f s: %.0f a second "
                    "(%.2f of the baseline); lost inside the relay %lld, dropped before it read "
                    "them %lld\n  relay %s\n",
                    transport, sent, c.messages, c.carriedOut, seconds, rate, rate / baseline,
                    lostInside, sent - static_cast<long long>(c.read), c.line.c_str());
        if (!overTcp)
            std::printf("  at most %ld datagrams unanswered\n", window * (kBatch + 1));
        if (lostInside != 0)
            status = 1;
    }
    wl::channel::close(held);
    return status;
}
