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
// that sets NAME_end, an event this program also holds and watches; TCP
// keeps their order, so NAME_end set means all were carried out. (Answers
// would not do: one comes for every TCP message, and a connection queues
// only so many.)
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
// Each transport is measured on a relay that checks which user of this
// machine sent (the default) and on one that does not (--allow-local-users),
// best of two rounds each; goal: the checking relay carries out at least 0.8
// of what the other does. Then its latency: the round trip of one answered
// message (a /farcue/set in a bundle, from this program's user, as every
// message here) to both relays at once, taking turns: ROUNDS (1000) every
// 1 to 3 ms, where the sender's owner is remembered, and 20 more each after
// a pause longer than the relay remembers it, so each is looked up afresh.
// Goal: medians with the check within 0.05 ms of those without.
//
//   relay_throughput FARCUERELAY [COUNT] [ROUNDS]
#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <sched.h>
#include <string>
#include <thread>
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

// A relay on a free port of loopback, pinned as `pin` says, answering, its
// rate limit lifted, its log quiet; null with why when it did not start.
struct StartedRelay {
    std::unique_ptr<wl::subprocess::Child> child;
    unsigned short port = 0;
};
StartedRelay startRelay(const std::vector<std::string> &pin, const std::string &relayPath,
                        bool checked, bool reply = true) {
    std::vector<std::string> command = pin;
    command.insert(command.end(),
                   {relayPath, "listen", "--port", "0", "--quiet", "--rate", "10000000"});
    if (reply)
        command.push_back("--reply");
    if (!checked)
        command.push_back("--allow-local-users");
    wl::subprocess::Options options;
    options.searchPath = true;
    options.mergeStderr = true;
    StartedRelay r;
    r.child = std::make_unique<wl::subprocess::Child>(command, options);
    if (!r.child->waitForOutput("(UDP and TCP)", 20)) {
        std::fprintf(stderr, "relay_throughput: the relay did not start: %s\n",
                     r.child->output().c_str());
        r.child.reset();
        return r;
    }
    const std::string &out = r.child->output();
    r.port = static_cast<unsigned short>(
        std::atoi(out.c_str() + out.find(':', out.find("listening on 127.0.0.1")) + 1));
    return r;
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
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

// What one relay carried out, and how fast; rate 0 when the run failed.
struct Throughput {
    double rate = 0;
    std::string line;
};

Throughput measure(const std::vector<std::string> &pin, const std::string &relayPath,
                   const std::string &name, long count, bool overTcp, bool checked,
                   double baseline) {
    Throughput result;
    StartedRelay relay = startRelay(pin, relayPath, checked, !overTcp);
    if (!relay.child)
        return result;
    asio::io_context io;
    const auto loopback = asio::ip::make_address("127.0.0.1");
    wl::osc::Bytes one;
    wl::osc::encode(wl::osc::Message{"/farcue/" + name, {}}, one);
    // The messages that ask for an answer: a /farcue/set in a bundle,
    // larger than the answer. The plain ones are too small for one.
    wl::osc::Bytes ask;
    wl::osc::encode(wl::osc::Packet::bundle(
                        wl::osc::TimeTag::immediately(),
                        {wl::osc::Packet::of({"/farcue/set", {wl::osc::Argument::string(name)}})}),
                    ask);
    double seconds = 0;
    long sent = 0, window = 0;
    bool answered = true;
    auto start = Clock::now();
    if (overTcp) {
        // Answers would come one for each message, and more of them than a
        // connection queues: the last message sets an event of its own
        // instead, which this program watches.
        char endObject[wl::channel::kNameCapacity];
        wl::channel::makeChannelName((name + "_end").c_str(), endObject);
        wl::channel::ChannelHandle end = wl::channel::createOrJoin(endObject);
        wl::channel::reset(end);
        wl::osc::Bytes last;
        wl::osc::encode(wl::osc::Message{"/farcue/" + name + "_end", {}}, last);
        wl::osc::Bytes stream;
        for (long i = 0; i < count; ++i)
            wl::osc::appendFramed(wl::osc::Framing::LengthPrefixed, one, stream);
        wl::osc::appendFramed(wl::osc::Framing::LengthPrefixed, last, stream);
        tcp::socket s(io);
        s.connect(tcp::endpoint(loopback, relay.port));
        start = Clock::now();
        asio::write(s, asio::buffer(stream));
        while (!wl::channel::test(end) &&
               secondsSince(start) < kAnswerSeconds + static_cast<double>(count) / 1000.0)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        seconds = secondsSince(start);
        answered = wl::channel::test(end);
        wl::channel::close(end);
        sent = count + 1;
    } else {
        udp::socket s(io, udp::endpoint(loopback, 0));
        s.connect(udp::endpoint(loopback, relay.port));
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
    const RelayCounts c = stopRelay(*relay.child);
    const char *transport = overTcp ? "TCP" : "UDP";
    const char *kind = checked ? "checking users" : "--allow-local-users";
    if (!c.found) {
        std::printf("%s (%s): no counts from the relay: %s\n", transport, kind,
                    relay.child->output().c_str());
        return result;
    }
    if (!answered) {
        std::printf("%s (%s): not all answered within %.0f s; %ld sent, %llu read by the relay; "
                    "relay %s\n",
                    transport, kind, kAnswerSeconds, sent, c.read, c.line.c_str());
        return result;
    }
    const double rate = static_cast<double>(c.carriedOut) / seconds;
    const long long lostInside = static_cast<long long>(c.messages - c.carriedOut);
    std::printf("%s (%s): %ld messages sent, %llu read, %llu carried out in %.3f s: %.0f a second "
                "(%.2f of the baseline); lost inside the relay %lld, dropped before it read them "
                "%lld\n  relay %s\n",
                transport, kind, sent, c.messages, c.carriedOut, seconds, rate, rate / baseline,
                lostInside, sent - static_cast<long long>(c.read), c.line.c_str());
    if (!overTcp)
        std::printf("  at most %ld datagrams unanswered\n", window * (kBatch + 1));
    if (lostInside == 0)
        result.rate = rate;
    return result;
}

// Round trips of one answered message to each relay in turn, from one socket
// each (the sender's owner is looked up, then remembered): `samples` of them,
// `pause` apart. Seconds each; empty when one was not answered.
std::vector<std::vector<double>> roundTrips(const std::vector<unsigned short> &ports,
                                            const std::string &name, int samples, double minPause,
                                            double maxPause) {
    asio::io_context io;
    const auto loopback = asio::ip::make_address("127.0.0.1");
    wl::osc::Bytes ask;
    wl::osc::encode(wl::osc::Packet::bundle(
                        wl::osc::TimeTag::immediately(),
                        {wl::osc::Packet::of({"/farcue/set", {wl::osc::Argument::string(name)}})}),
                    ask);
    std::vector<std::unique_ptr<udp::socket>> sockets;
    for (const unsigned short port : ports) {
        sockets.push_back(std::make_unique<udp::socket>(io, udp::endpoint(loopback, 0)));
        sockets.back()->connect(udp::endpoint(loopback, port));
    }
    std::vector<std::vector<double>> times(ports.size());
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> pause(minPause, maxPause);
    std::array<uint8_t, 512> answer{};
    for (int i = 0; i < samples; ++i) {
        for (size_t r = 0; r < sockets.size(); ++r) {
            std::this_thread::sleep_for(std::chrono::duration<double>(pause(random)));
            const auto start = Clock::now();
            sockets[r]->send(asio::buffer(ask));
            // Waiting in the kernel, as a sender that wants the answer at once would.
            asio::error_code e;
            sockets[r]->receive(asio::buffer(answer), 0, e);
            if (e)
                return {};
            times[r].push_back(secondsSince(start));
        }
    }
    return times;
}

int main(int argc, char **argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: relay_throughput FARCUERELAY [COUNT] [ROUNDS]\n");
        return 2;
    }
    const long count = argc >= 3 ? std::strtol(argv[2], nullptr, 10) : 200000;
    const long rounds = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 1000;
    if (count < 1 || count > 100000000 || rounds < 1 || rounds > 1000000) {
        std::fprintf(stderr, "relay_throughput: COUNT from 1 to 100000000, ROUNDS from 1 to "
                             "1000000\n");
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
        // Best of two rounds each, taking turns, so a busy moment of the
        // machine does not decide the ratio.
        double checked = 0, open = 0;
        for (int round = 0; round < 2; ++round) {
            open =
                std::max(open, measure(pin, relayPath, name, count, overTcp, false, baseline).rate);
            checked = std::max(checked,
                               measure(pin, relayPath, name, count, overTcp, true, baseline).rate);
        }
        if (checked == 0 || open == 0) {
            status = 1;
            continue;
        }
        const double ratio = checked / open;
        std::printf("%s: checking users %.0f a second, --allow-local-users %.0f: %.2f of it (goal "
                    "at least 0.8: %s)\n",
                    overTcp ? "TCP" : "UDP", checked, open, ratio, ratio >= 0.8 ? "met" : "missed");
    }

    // Latency: both relays at once, taking turns.
    StartedRelay checkedRelay = startRelay(pin, relayPath, true);
    StartedRelay openRelay = startRelay(pin, relayPath, false);
    if (!checkedRelay.child || !openRelay.child) {
        wl::channel::close(held);
        return 1;
    }
    const std::vector<unsigned short> ports{checkedRelay.port, openRelay.port};
    struct Series {
        const char *what;
        int samples;
        double minPause, maxPause;
    } series[] = {
        {"remembered", static_cast<int>(rounds), 0.001, 0.003},
        // Longer than kSenderUserSeconds: each is looked up afresh.
        {"looked up afresh", 20, 0.6, 0.7},
    };
    for (const Series &s : series) {
        const auto times = roundTrips(ports, name, s.samples, s.minPause, s.maxPause);
        if (times.empty()) {
            std::printf("round trip (%s): an answer did not come\n", s.what);
            status = 1;
            continue;
        }
        const double withCheck = median(times[0]) * 1e3, without = median(times[1]) * 1e3;
        std::printf("round trip, %d each, the sender's user %s: median %.3f ms checking users, "
                    "%.3f ms with --allow-local-users (%+.3f ms; goal at most +0.05 ms: %s)\n",
                    s.samples, s.what, withCheck, without, withCheck - without,
                    withCheck - without <= 0.05 ? "met" : "missed");
    }
    stopRelay(*checkedRelay.child);
    stopRelay(*openRelay.child);
    wl::channel::close(held);
    return status;
}
