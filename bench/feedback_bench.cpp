// The listing and the relay's feedback, self-timed (it builds for every
// target, so the listing is measured under wine too).
//
// listing: ms per listing of the caller's live events with 10, 100 and 1000
// of them held by this process, beside the baseline measured in the same run
// the same way: opening one existing event and closing it (what a trigger
// costs the tool), as the ratio listing / (N opens).
//
// delay FARCUERELAY [COUNT]: a relay started with --feedback to a UDP socket
// of this program; the event is set and reset here (as farcuesend would) and
// the time to the feedback packet is taken, median and p99. Beside it, in
// the same run, the relay's own latency the other way: a /farcue/NAME message
// to the relay until this program sees the event set. The relay also serves
// HTTP: the same sets timed to their event on the HTTP stream
// (GET /api/events/stream), and POST /api/events/NAME/set requests a second
// on one kept-alive connection, 32 in flight (the relay is one thread: one
// core), beside OSC messages answered over TCP the same way.
//
// hold N: holds N events, every other one set, until standard input closes
// (for bench/feedback_cpu.sh).
//
// fired FARCUERELAY FARCUESEND NAME [COUNT]: an instance holds NAME, Pulsed
// with a Check Delay of 0, so it clears each set within a block, faster than
// the relay looks (bench/fired_delay.sh starts it in a host). A relay with
// --feedback to this program; COUNT times, at a random phase against its
// looks, `farcuesend NAME s` runs, and the time from its start to the
// /farcue/fired packet is taken, beside farcuesend's own run (the baseline,
// same run); and every take counted by the packets against the sets made.
//
//   feedback_bench listing
//   feedback_bench delay FARCUERELAY [COUNT]
//   feedback_bench hold N
//   feedback_bench fired FARCUERELAY FARCUESEND NAME [COUNT]
#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "channel/event_channel.h"
#include "clock/clock.h"
#include "osc/packet.h"
#include "osc/stream_framing.h"
#include "subprocess/subprocess.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace ch = wl::channel;

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string objectName(const std::string &user) {
    char name[ch::kNameCapacity];
    ch::makeChannelName(user.c_str(), name);
    return name;
}

int listing() {
    const std::string stem = "bench" + std::to_string(wl::clock::monotonicSeconds());
    std::vector<ch::ChannelHandle> held;
    for (const size_t n : {10u, 100u, 1000u}) {
        while (held.size() < n)
            held.push_back(
                ch::createOrJoin(objectName(stem + std::to_string(held.size())).c_str()));
        if (std::count(held.begin(), held.end(), nullptr) > 0) {
            std::fprintf(stderr, "could not hold %zu events\n", n);
            return 1;
        }
        std::vector<ch::LiveEvent> live;
        const int rounds = n >= 1000 ? 20 : 200;
        auto t = Clock::now();
        for (int i = 0; i < rounds; ++i)
            ch::listLive(live);
        const double listMs = msSince(t) / rounds;
        const std::string first = objectName(stem + "0");
        t = Clock::now();
        for (int i = 0; i < rounds * 10; ++i)
            ch::close(ch::openExisting(first.c_str()));
        const double openMs = msSince(t) / (rounds * 10);
        std::printf("%5zu live: %8.3f ms a listing (%zu listed); one open+close %.4f ms; "
                    "listing / (N opens) %.2f\n",
                    n, listMs, live.size(), openMs, listMs / (openMs * static_cast<double>(n)));
    }
    for (ch::ChannelHandle h : held)
        ch::close(h);
    return 0;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Requests a second on one kept-alive connection, kInFlight sent ahead of
// their answers, each answer known by `answered` in it, for about 2 seconds.
double perSecond(const asio::ip::tcp::endpoint &to, const std::string &request,
                 const std::string &answered) {
    constexpr int kInFlight = 32;
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect(to);
    s.set_option(asio::ip::tcp::no_delay(true));
    std::string batch;
    for (int i = 0; i < kInFlight; ++i)
        batch += request;
    std::string got;
    long done = 0;
    const auto start = Clock::now();
    while (msSince(start) < 2000) {
        asio::write(s, asio::buffer(batch));
        long answers = 0;
        while (answers < kInFlight) {
            char chunk[65536];
            got.append(chunk, s.read_some(asio::buffer(chunk)));
            for (size_t at; (at = got.find(answered)) != std::string::npos;) {
                got.erase(0, at + answered.size());
                ++answers;
            }
        }
        done += answers;
    }
    return static_cast<double>(done) / (msSince(start) / 1000);
}

int delay(const std::string &relayPath, int count) {
    using asio::ip::udp;
    const std::string name = "fbdelay" + std::to_string(wl::clock::monotonicSeconds());
    ch::ChannelHandle held = ch::createOrJoin(objectName(name).c_str());
    asio::io_context io;
    udp::socket surface(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    wl::subprocess::Options o;
    o.mergeStderr = true;
    wl::subprocess::Child relay({relayPath, "listen", "--port", "0", "--quiet", "--reply", "--rate",
                                 "10000000", "--http", "--http-port", "0", "--feedback",
                                 "127.0.0.1:" + std::to_string(surface.local_endpoint().port())},
                                o);
    if (held == nullptr || !relay.waitForOutput("keep it to yourself)", 30)) {
        std::fprintf(stderr, "no relay or no event\n");
        return 1;
    }
    const std::string &out = relay.output();
    const auto port = static_cast<unsigned short>(
        std::stoi(out.substr(out.find(':', out.find("listening on 127.0.0.1")) + 1)));
    const udp::endpoint relayAt(asio::ip::make_address("127.0.0.1"), port);
    surface.non_blocking(true);
    std::vector<uint8_t> buffer(65536);
    auto drain = [&] {
        asio::error_code e;
        while (surface.receive(asio::buffer(buffer), 0, e) > 0 && !e) {
        }
    };
    // Waits for /farcue/NAME ,i value; false after a second.
    wl::osc::Bytes wanted;
    auto arrives = [&](int value) {
        wanted.clear();
        wl::osc::encode(wl::osc::Message{"/farcue/" + name, {wl::osc::Argument::int32(value)}},
                        wanted);
        const auto start = Clock::now();
        while (msSince(start) < 1000) {
            asio::error_code e;
            const size_t n = surface.receive(asio::buffer(buffer), 0, e);
            if (!e && n == wanted.size() &&
                std::equal(wanted.begin(), wanted.end(), buffer.begin()))
                return true;
        }
        return false;
    };
    arrives(0); // the snapshot at start
    // The HTTP side: its port and token from the start line, and a stream.
    const size_t page = out.find("http://127.0.0.1:") + 17;
    const auto httpPort = static_cast<unsigned short>(std::stoi(out.substr(page)));
    const std::string token = out.substr(out.find('#', page) + 1, 40);
    const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(httpPort) +
                             "\r\nAuthorization: Bearer " + token + "\r\nContent-Length: 0\r\n\r\n";
    const asio::ip::tcp::endpoint httpAt(asio::ip::make_address("127.0.0.1"), httpPort);
    asio::ip::tcp::socket stream(io);
    stream.connect(httpAt);
    asio::write(stream, asio::buffer("GET /api/events/stream" + head));
    stream.non_blocking(true);
    std::string streamed;
    // Waits for the stream to tell the event's state; false after a second.
    auto streamSays = [&](bool set) {
        const std::string state =
            "\"name\":\"" + name + "\",\"set\":" + (set ? "true" : "false") + ",";
        const auto start = Clock::now();
        while (msSince(start) < 1000) {
            char chunk[4096];
            asio::error_code e;
            const size_t n = stream.read_some(asio::buffer(chunk), e);
            streamed.append(chunk, e ? 0 : n);
            const size_t at = streamed.find(state);
            if (at != std::string::npos) {
                streamed.erase(0, at + state.size());
                return true;
            }
        }
        return false;
    };
    streamSays(false); // the snapshot
    std::vector<double> feedback, relayed, streamDelay;
    wl::osc::Bytes message;
    wl::osc::encode(wl::osc::Message{"/farcue/" + name, {}}, message);
    for (int i = 0; i < count; ++i) {
        ch::reset(held);
        arrives(0);
        // A random phase against the relay's looks.
        wl::clock::sleepSeconds(0.001 * (std::rand() % 20));
        drain();
        auto t = Clock::now();
        ch::set(held);
        if (!arrives(1)) {
            std::fprintf(stderr, "no feedback for a set\n");
            return 1;
        }
        feedback.push_back(msSince(t));
        ch::reset(held);
        arrives(0);
        streamSays(false);
        wl::clock::sleepSeconds(0.001 * (std::rand() % 20));
        t = Clock::now();
        ch::set(held);
        if (!streamSays(true)) {
            std::fprintf(stderr, "no stream event for a set\n");
            return 1;
        }
        streamDelay.push_back(msSince(t));
        ch::reset(held);
        arrives(0);
        streamSays(false);
        t = Clock::now();
        surface.send_to(asio::buffer(message), relayAt);
        while (!ch::test(held) && msSince(t) < 1000) {
        }
        relayed.push_back(msSince(t));
    }
    const double http =
        perSecond(httpAt, "POST /api/events/" + name + "/set" + head, "HTTP/1.1 200");
    wl::osc::Bytes framed;
    wl::osc::appendFramed(wl::osc::Framing::LengthPrefixed, message, framed);
    const double osc = perSecond(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                 std::string(framed.begin(), framed.end()), "/farcue/done");
    relay.kill();
    ch::close(held);
    std::printf("HTTP stream, set to event: median %.2f ms, p99 %.2f ms (%d sets; goal within "
                "one look, 20 ms)\n"
                "HTTP POST set: %.0f requests a second, OSC over TCP with answers %.0f a second "
                "(baseline, same run), ratio %.2f\n",
                percentile(streamDelay, 0.5), percentile(streamDelay, 0.99), count, http, osc,
                http / osc);
    std::printf(
        "feedback, set to packet: median %.2f ms, p99 %.2f ms (%d sets; looks every 20 ms)\n"
        "relay, message to set:   median %.2f ms, p99 %.2f ms (baseline, same run)\n"
        "ratio of medians %.1f\n",
        percentile(feedback, 0.5), percentile(feedback, 0.99), count, percentile(relayed, 0.5),
        percentile(relayed, 0.99), percentile(feedback, 0.5) / percentile(relayed, 0.5));
    return 0;
}

int fired(const std::string &relayPath, const std::string &sendPath, const std::string &name,
          int count) {
    using asio::ip::udp;
    asio::io_context io;
    udp::socket surface(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    wl::subprocess::Options o;
    o.mergeStderr = true;
    wl::subprocess::Child relay({relayPath, "listen", "--port", "0", "--feedback",
                                 "127.0.0.1:" + std::to_string(surface.local_endpoint().port())},
                                o);
    if (!relay.waitForOutput("listening on", 30)) {
        std::fprintf(stderr, "no relay\n");
        return 1;
    }
    surface.non_blocking(true);
    std::vector<uint8_t> buffer(65536);
    // The takes told by /farcue/fired NAME packets that arrive within
    // `seconds`; stops at the first one when `first`.
    auto firedWithin = [&](double seconds, bool first) {
        long takes = 0;
        const auto start = Clock::now();
        while (msSince(start) < seconds * 1000) {
            asio::error_code e;
            const size_t n = surface.receive(asio::buffer(buffer), 0, e);
            if (e)
                continue;
            const wl::osc::DecodeResult d = wl::osc::decode(
                wl::osc::Bytes(buffer.begin(), buffer.begin() + static_cast<long>(n)));
            const auto &args = d.packet.message.arguments;
            if (!d.ok() || d.packet.message.address != "/farcue/fired" || args.size() != 2 ||
                args[0].type != wl::osc::Type::String ||
                std::get<std::string>(args[0].value) != name)
                continue;
            takes += std::get<int32_t>(args[1].value);
            if (first)
                break;
        }
        return takes;
    };
    firedWithin(0.5, false); // the start's snapshot and whatever came before
    std::vector<double> toPacket, sendRun;
    long takes = 0;
    for (int i = 0; i < count; ++i) {
        wl::clock::sleepSeconds(0.001 * (std::rand() % 20));
        const auto t = Clock::now();
        const wl::subprocess::Result sent = wl::subprocess::run({sendPath, name, "s"}, 10);
        sendRun.push_back(msSince(t));
        if (sent.exitCode != 0) {
            std::fprintf(stderr, "farcuesend %s s: status %d\n", name.c_str(), sent.exitCode);
            return 1;
        }
        const long told = firedWithin(1.0, true);
        if (told == 0) {
            std::fprintf(stderr, "no /farcue/fired for a set\n");
            return 1;
        }
        toPacket.push_back(msSince(t));
        takes += told;
    }
    takes += firedWithin(0.1, false);
    relay.kill();
    std::printf("fired, farcuesend start to /farcue/fired: median %.2f ms, p99 %.2f ms (%d sets, "
                "%ld takes told; looks every 20 ms)\n"
                "farcuesend, start to exit:               median %.2f ms, p99 %.2f ms (baseline, "
                "same run)\n"
                "difference of medians %.2f ms\n",
                percentile(toPacket, 0.5), percentile(toPacket, 0.99), count, takes,
                percentile(sendRun, 0.5), percentile(sendRun, 0.99),
                percentile(toPacket, 0.5) - percentile(sendRun, 0.5));
    return 0;
}

int hold(int n) {
    std::vector<ch::ChannelHandle> held;
    for (int i = 0; i < n; ++i) {
        held.push_back(ch::createOrJoin(objectName("benchcpu" + std::to_string(i)).c_str()));
        if (i % 2 == 0)
            ch::set(held.back());
    }
    std::printf("holding %d\n", n);
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    for (ch::ChannelHandle h : held)
        ch::close(h);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "listing")
        return listing();
    if (mode == "hold" && argc > 2)
        return hold(std::atoi(argv[2]));
    if (mode == "delay" && argc > 2)
        return delay(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 200);
    if (mode == "fired" && argc > 4)
        return fired(argv[2], argv[3], argv[4], argc > 5 ? std::max(1, std::atoi(argv[5])) : 100);
    std::fprintf(stderr, "usage: feedback_bench listing | delay FARCUERELAY [COUNT] | hold N | "
                         "fired FARCUERELAY FARCUESEND NAME [COUNT]\n");
    return 2;
}
