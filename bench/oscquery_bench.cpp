// The relay's OSCQuery side, self-timed.
//
// delay FARCUERELAY [COUNT]: a relay started with --oscquery and --feedback
// to a UDP socket of this program, and a WebSocket of this program that
// LISTENs to an event held here. The event is set here, as farcuesend sets
// it, at a random phase against the relay's looks, and the time to the
// LISTEN frame is taken beside the time to the feedback packet for the very
// same set (the baseline, same run): median and p99 of each.
//
// hold N: holds N events (oqcpu0...) and sets or resets one of them every
// 1/N s, so each changes once a second, until standard input closes.
// listeners PORT N EVENTS: N WebSockets to the OSCQuery port, each LISTENing
// to oqcpu0 ... oqcpu<EVENTS-1>, read until standard input closes; then the
// frames they got a second. (For bench/oscquery_cpu.sh.)
//
//   oscquery_bench delay FARCUERELAY [COUNT]
//   oscquery_bench hold N
//   oscquery_bench listeners PORT N EVENTS
#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel/event_channel.h"
#include "clock/clock.h"
#include "farcuerelay/oscquery/websocket.h"
#include "osc/packet.h"
#include "subprocess/subprocess.h"

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
using asio::ip::udp;
namespace ch = wl::channel;
namespace ws = wl::relay::websocket;

const uint8_t kMask[4] = {0x11, 0x22, 0x33, 0x44};

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string objectName(const std::string &user) {
    char name[ch::kNameCapacity];
    ch::makeChannelName(user.c_str(), name);
    return name;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string oscOf(const std::string &address, int value) {
    wl::osc::Bytes b;
    wl::osc::encode(wl::osc::Message{address, {wl::osc::Argument::int32(value)}}, b);
    return std::string(b.begin(), b.end());
}

// A WebSocket to the relay's OSCQuery port, read without blocking.
class Listener {
  public:
    Listener(asio::io_context &io, unsigned short port) : socket_(io), reader_(1 << 20, false) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
        socket_.set_option(tcp::no_delay(true));
        const std::string hello = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                  "Sec-WebSocket-Version: 13\r\n\r\n";
        asio::write(socket_, asio::buffer(hello));
        while (in_.find("\r\n\r\n") == std::string::npos) {
            char chunk[1024];
            in_.append(chunk, socket_.read_some(asio::buffer(chunk)));
        }
        in_.erase(0, in_.find("\r\n\r\n") + 4);
        socket_.non_blocking(true);
    }
    void listen(const std::string &path) {
        asio::write(socket_, asio::buffer(ws::frame(
                                 ws::Opcode::Text,
                                 "{\"COMMAND\":\"LISTEN\",\"DATA\":\"" + path + "\"}", kMask)));
    }
    // The binary frames that have come, each as its bytes.
    std::vector<std::string> frames() {
        char chunk[65536];
        asio::error_code e;
        for (;;) {
            const size_t n = socket_.read_some(asio::buffer(chunk), e);
            if (e)
                break;
            in_.append(chunk, n);
        }
        std::vector<std::string> out;
        ws::Message m;
        while (reader_.next(in_, m) == ws::FrameReader::State::Message)
            if (m.opcode == ws::Opcode::Binary)
                out.push_back(m.payload);
        return out;
    }
    tcp::socket &socket() { return socket_; }

  private:
    tcp::socket socket_;
    ws::FrameReader reader_;
    std::string in_;
};

int delay(const std::string &relayPath, int count) {
    const std::string name = "oqdelay" + std::to_string(wl::clock::monotonicSeconds());
    ch::ChannelHandle held = ch::createOrJoin(objectName(name).c_str());
    asio::io_context io;
    udp::socket surface(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    wl::subprocess::Options o;
    o.mergeStderr = true;
    wl::subprocess::Child relay({relayPath, "listen", "--port", "0", "--quiet", "--rate",
                                 "10000000", "--oscquery", "--oscquery-port", "0", "--feedback",
                                 "127.0.0.1:" + std::to_string(surface.local_endpoint().port())},
                                o);
    if (held == nullptr || !relay.waitForOutput("LISTEN over a WebSocket)", 30)) {
        std::fprintf(stderr, "no relay or no event\n");
        return 1;
    }
    const std::string &out = relay.output();
    const auto port = static_cast<unsigned short>(
        std::stoi(out.substr(out.find(':', out.find("OSCQuery on 127.0.0.1")) + 1)));
    Listener listener(io, port);
    listener.listen("/farcue/" + name);
    surface.non_blocking(true);
    std::vector<char> buffer(65536);
    const std::string on = oscOf("/farcue/" + name, 1), off = oscOf("/farcue/" + name, 0);
    // Waits for `wanted` on both; the ms to each from `t`, or -1 after a second.
    auto arrive = [&](const std::string &wanted, Clock::time_point t, double &viaFeedback,
                      double &viaListen) {
        viaFeedback = viaListen = -1;
        while ((viaFeedback < 0 || viaListen < 0) && msSince(t) < 1000) {
            asio::error_code e;
            const size_t n = surface.receive(asio::buffer(buffer), 0, e);
            if (!e && viaFeedback < 0 && std::string(buffer.data(), n) == wanted)
                viaFeedback = msSince(t);
            if (viaListen < 0)
                for (const std::string &f : listener.frames())
                    if (f == wanted)
                        viaListen = msSince(t);
        }
        return viaFeedback >= 0 && viaListen >= 0;
    };
    double f = 0, l = 0;
    arrive(off, Clock::now(), f, l); // the value at once, and the start's snapshot
    std::vector<double> feedback, listened;
    for (int i = 0; i < count; ++i) {
        ch::reset(held);
        arrive(off, Clock::now(), f, l);
        // A random phase against the relay's looks.
        wl::clock::sleepSeconds(0.001 * (std::rand() % 20));
        const auto t = Clock::now();
        ch::set(held);
        if (!arrive(on, t, f, l)) {
            std::fprintf(stderr,
                         "a set reached the feedback after %.1f ms, the LISTEN after "
                         "%.1f ms (-1: never)\n",
                         f, l);
            return 1;
        }
        feedback.push_back(f);
        listened.push_back(l);
    }
    relay.kill();
    ch::close(held);
    std::printf("OSCQuery LISTEN, set to frame:  median %.2f ms, p99 %.2f ms (%d sets; looks "
                "every 20 ms)\n"
                "feedback, set to packet:        median %.2f ms, p99 %.2f ms (baseline: the same "
                "sets)\n"
                "ratio of medians %.2f, of p99 %.2f\n",
                percentile(listened, 0.5), percentile(listened, 0.99), count,
                percentile(feedback, 0.5), percentile(feedback, 0.99),
                percentile(listened, 0.5) / percentile(feedback, 0.5),
                percentile(listened, 0.99) / percentile(feedback, 0.99));
    return 0;
}

// Whether standard input is still open, read on a thread of its own.
std::atomic<bool> g_open{true};
void watchInput() {
    std::thread([] {
        while (std::getchar() != EOF) {
        }
        g_open = false;
    }).detach();
}

int hold(int n) {
    std::vector<ch::ChannelHandle> held;
    for (int i = 0; i < n; ++i) {
        held.push_back(ch::createOrJoin(objectName("oqcpu" + std::to_string(i)).c_str()));
        if (held.back() == nullptr) {
            std::fprintf(stderr, "could not hold %d events\n", n);
            return 1;
        }
    }
    std::printf("holding %d\n", n);
    std::fflush(stdout);
    watchInput();
    for (long step = 0; g_open; ++step) {
        ch::ChannelHandle h = held[static_cast<size_t>(step % n)];
        (step / n) % 2 == 0 ? ch::set(h) : ch::reset(h);
        wl::clock::sleepSeconds(1.0 / n);
    }
    for (ch::ChannelHandle h : held)
        ch::close(h);
    return 0;
}

int listeners(unsigned short port, int n, int events) {
    asio::io_context io;
    std::vector<std::unique_ptr<Listener>> all;
    for (int i = 0; i < n; ++i) {
        all.push_back(std::make_unique<Listener>(io, port));
        for (int e = 0; e < events; ++e)
            all.back()->listen("/farcue/oqcpu" + std::to_string(e));
    }
    std::printf("listening %d\n", n);
    std::fflush(stdout);
    watchInput();
    long frames = 0;
    const auto start = Clock::now();
    while (g_open) {
        for (auto &l : all)
            frames += static_cast<long>(l->frames().size());
        wl::clock::sleepSeconds(0.005);
    }
    std::printf("%.0f frames a second to %d listeners\n",
                static_cast<double>(frames) / (msSince(start) / 1000), n);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "delay" && argc > 2)
        return delay(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 200);
    if (mode == "hold" && argc > 2)
        return hold(std::max(1, std::atoi(argv[2])));
    if (mode == "listeners" && argc > 4)
        return listeners(static_cast<unsigned short>(std::atoi(argv[2])), std::atoi(argv[3]),
                         std::atoi(argv[4]));
    std::fprintf(stderr, "usage: oscquery_bench delay FARCUERELAY [COUNT] | hold N | listeners "
                         "PORT N EVENTS\n");
    return 2;
}
