// farcuerelay's throughput on loopback: messages a second carried out, with
// the relay's own count of messages read against messages carried out (none
// may be lost inside it). The relay runs pinned to one core (taskset, where
// there is one) with its rate limit lifted and its log quiet; this program
// holds the event, as an instance would, and sends.
//
// TCP: COUNT messages /farcue/NAME back to back on one connection, then one
// that asks for an answer; TCP keeps their order, so the answer means all
// were carried out. UDP: COUNT messages, one a datagram, 64 at a time each
// followed by a message that asks for an answer, awaited before the next 64,
// so no buffer on the way overflows.
//
// Baseline, timed the same way in the same run: the channel calls each
// message costs (open, set, close) made directly, COUNT times.
//
//   relay_throughput FARCUERELAY [COUNT]
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "channel/event_channel.h"
#include "osc/packet.h"
#include "osc/stream_framing.h"
#include "subprocess/subprocess.h"

namespace {

using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string counts(wl::subprocess::Child &relay) {
    // SIGINT: the relay stops and prints what it read and carried out.
    wl::subprocess::Options searched;
    searched.searchPath = true;
    wl::subprocess::run({"kill", "-INT", std::to_string(relay.processId())}, 5, searched);
    relay.waitForOutput("stopped:", 10);
    const std::string &o = relay.output();
    const size_t at = o.find("stopped:");
    return at == std::string::npos ? "(no counts)" : o.substr(at, o.find('\n', at) - at);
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
    const std::string name =
        "relay_throughput_" + std::to_string(wl::subprocess::wallClockSeconds());
    char object[wl::channel::kNameCapacity];
    wl::channel::makeChannelName(name.c_str(), object);
    wl::channel::ChannelHandle held = wl::channel::createOrJoin(object);
    if (held == nullptr) {
        std::fprintf(stderr, "relay_throughput: cannot hold the event\n");
        return 1;
    }

    // Baseline: the channel calls alone.
    auto start = Clock::now();
    for (long i = 0; i < count; ++i) {
        wl::channel::ChannelHandle h = wl::channel::openExisting(object);
        wl::channel::set(h);
        wl::channel::close(h);
    }
    const double baseline = static_cast<double>(count) / secondsSince(start);
    std::printf("baseline: open, set, close directly: %.0f a second\n", baseline);

    const std::string relayPath = argv[1];
    std::vector<std::string> pin;
    wl::subprocess::Options searched;
    searched.searchPath = true;
    if (wl::subprocess::run({"taskset", "-c", "0", "true"}, 5, searched).exitCode == 0)
        pin = {"taskset", "-c", "0"};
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
        // The last message asks for an answer: a /farcue/set in a bundle,
        // larger than the answer.
        wl::osc::Bytes last;
        wl::osc::encode(
            wl::osc::Packet::bundle(
                wl::osc::TimeTag::immediately(),
                {wl::osc::Packet::of({"/farcue/set", {wl::osc::Argument::string(name)}})}),
            last);
        double seconds = 0;
        if (overTcp) {
            wl::osc::Bytes stream;
            for (long i = 0; i < count; ++i)
                wl::osc::appendFramed(wl::osc::Framing::LengthPrefixed, one, stream);
            wl::osc::appendFramed(wl::osc::Framing::LengthPrefixed, last, stream);
            tcp::socket s(io);
            s.connect(tcp::endpoint(loopback, port));
            start = Clock::now();
            asio::write(s, asio::buffer(stream));
            std::array<uint8_t, 512> answer{};
            s.read_some(asio::buffer(answer));
            seconds = secondsSince(start);
        } else {
            // One message a datagram; every 64 a message that asks for an
            // answer, awaited before the next 64, so no buffer on the way
            // overflows. The plain messages are too small for an answer.
            udp::socket s(io, udp::endpoint(loopback, 0));
            s.connect(udp::endpoint(loopback, port));
            std::array<uint8_t, 512> answer{};
            start = Clock::now();
            for (long i = 0; i < count; i += 64) {
                for (long k = i; k < i + 64 && k < count; ++k)
                    s.send(asio::buffer(one));
                s.send(asio::buffer(last));
                s.receive(asio::buffer(answer));
            }
            seconds = secondsSince(start);
        }
        const long sent = overTcp ? count + 1 : count + (count + 63) / 64;
        std::printf("%s: %ld messages sent in %.3f s: %.0f a second carried out (%.2f of the "
                    "baseline); relay %s\n",
                    overTcp ? "TCP" : "UDP", sent, seconds, static_cast<double>(sent) / seconds,
                    static_cast<double>(sent) / seconds / baseline, counts(relay).c_str());
    }
    wl::channel::close(held);
    return 0;
}
