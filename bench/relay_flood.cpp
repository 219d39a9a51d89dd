// farcuerelay under a flood, as one allowed sender sees it. The relay listens
// on loopback with --allow 127.0.0.0/8 --reply --quiet, pinned to one core,
// its log going to a file; this program holds the event PROBE, as an
// instance would, and sends from the other cores.
//
// The probe: every 20 ms, from 127.0.0.1, a /farcue/set PROBE (in a bundle,
// so that the answer fits), timed from sending to the relay's answer; one
// without an answer within a second is lost. Its figures alone (baseline,
// same run) and then while FLOODERS other loopback addresses (127.1.x.y, up
// to 60000, more than the relay remembers: all sent through one socket) each
// send, within the default rate of 1000 messages a second, bundles of 64
// names that no instance holds; the flood's p99 is given as a multiple of the
// baseline's. Goal: p99 under 10 ms, nothing lost, with 64 flooders and with
// 7000.
//
// Then, each on a fresh relay: the relay's memory (resident, from /proc)
// before and after 256 bundles of the heaviest kind to hold (30 messages of
// 256 T arguments, 8056 bytes, due in 50 minutes), one from each of 256
// addresses; and the probe while 256 bundles of 64 missing names fall due at
// one instant.
//
//   relay_flood FARCUERELAY [FLOODERS] [SECONDS]
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "channel/event_channel.h"
#include "clock/clock.h"
#include "osc/packet.h"
#include "osc/time_tag.h"
#include "subprocess/subprocess.h"

namespace {

using Clock = std::chrono::steady_clock;
using wl::osc::Argument;
using wl::osc::Bytes;
using wl::osc::Packet;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

sockaddr_in loopback(const std::string &address, unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// A UDP socket bound to `from` (any port), or -1.
int socketFrom(const std::string &from) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(from, 0);
    if (s >= 0 && ::bind(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

void sendTo(int s, const Bytes &b, const sockaddr_in &to) {
    ::sendto(s, b.data(), b.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to),
             sizeof to);
}

Bytes encoded(const Packet &p) {
    Bytes b;
    wl::osc::encode(p, b);
    return b;
}

// A time tag `ahead` seconds from now by the system clock.
wl::osc::TimeTag tagIn(double ahead) {
    using namespace std::chrono;
    const double at = wl::clock::wallClockSeconds() + ahead;
    return wl::osc::toTimeTag(
        system_clock::time_point(duration_cast<system_clock::duration>(duration<double>(at))));
}

// 64 names that no instance holds.
std::vector<Packet> missingNames() {
    std::vector<Packet> names;
    for (int k = 0; k < 64; ++k)
        names.push_back(Packet::of({"/farcue/MISSING_" + std::to_string(k), {}}));
    return names;
}

// `packet` once from each of 127.N.0.0 to 127.N.0.255, each socket kept
// open until the relay has read them all (a socket closed before the relay
// reads is not this user's to it).
void sendFromEach(int n, const Bytes &packet, unsigned short port, std::chrono::milliseconds gap) {
    const sockaddr_in to = loopback("127.0.0.1", port);
    std::vector<int> sockets;
    for (int i = 0; i < 256; ++i) {
        sockets.push_back(socketFrom("127." + std::to_string(n) + ".0." + std::to_string(i)));
        sendTo(sockets.back(), packet, to);
        std::this_thread::sleep_for(gap);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int s : sockets)
        if (s >= 0)
            ::close(s);
}

std::string floodAddress(int i) {
    return "127.1." + std::to_string(i / 250) + "." + std::to_string(2 + i % 250);
}

// The relay, its log in a file (a flood of lines must not block it on a pipe).
struct Relay {
    explicit Relay(const std::string &path, const std::vector<std::string> &pin)
        : log("/tmp/relay_flood." + std::to_string(::getpid()) + ".log") {
        std::vector<std::string> command{"sh", "-c", "exec \"$@\" >\"$0\" 2>&1", log};
        command.insert(command.end(), pin.begin(), pin.end());
        command.insert(command.end(), {path, "listen", "--port", "0", "--allow", "127.0.0.0/8",
                                       "--reply", "--quiet"});
        wl::subprocess::Options o;
        o.searchPath = true;
        child = std::make_unique<wl::subprocess::Child>(command, o);
        for (int i = 0; i < 200 && port == 0; ++i) {
            std::ifstream in(log);
            const std::string text((std::istreambuf_iterator<char>(in)), {});
            const size_t at = text.find("listening on 127.0.0.1:");
            if (at != std::string::npos)
                port = static_cast<unsigned short>(std::atoi(text.c_str() + at + 23));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Relay() {
        child->kill();
        std::remove(log.c_str());
    }
    // From /proc: "VmRSS" now, "VmHWM" the most it ever had; in MB.
    double memory(const char *field) const {
        std::ifstream in("/proc/" + std::to_string(child->processId()) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(field, 0) == 0)
                return std::atof(line.c_str() + line.find(':') + 1) / 1024.0;
        }
        return -1;
    }
    long logBytes() const {
        std::ifstream in(log, std::ios::ate | std::ios::binary);
        return in ? static_cast<long>(in.tellg()) : -1;
    }
    std::string log;
    std::unique_ptr<wl::subprocess::Child> child;
    unsigned short port = 0;
};

struct ProbeFigures {
    std::vector<double> ms; // answered, in order of sending
    int sent = 0;
    double quantile(double q) const {
        if (ms.empty())
            return -1;
        std::vector<double> s = ms;
        std::sort(s.begin(), s.end());
        return s[std::min(s.size() - 1, static_cast<size_t>(q * static_cast<double>(s.size())))];
    }
    void print(const char *what) const {
        std::printf("  %-34s %4d sent, %4d lost; median %7.3f ms, p99 %8.3f ms, max %8.3f ms\n",
                    what, sent, sent - static_cast<int>(ms.size()), quantile(0.5), quantile(0.99),
                    ms.empty() ? -1.0 : *std::max_element(ms.begin(), ms.end()));
    }
};

// Every 20 ms for `seconds`: a set of PROBE, timed to its answer.
ProbeFigures probe(unsigned short port, double seconds) {
    ProbeFigures f;
    const int s = socketFrom("127.0.0.1");
    const sockaddr_in relay = loopback("127.0.0.1", port);
    const Bytes ask =
        encoded(Packet::bundle(wl::osc::TimeTag::immediately(),
                               {Packet::of({"/farcue/set", {Argument::string("PROBE")}})}));
    uint8_t answer[512];
    const auto start = Clock::now();
    for (auto next = start; secondsSince(start) < seconds; next += std::chrono::milliseconds(20)) {
        std::this_thread::sleep_until(next);
        while (::recv(s, answer, sizeof answer, MSG_DONTWAIT) > 0) { // a late answer
        }
        const auto sent = Clock::now();
        sendTo(s, ask, relay);
        ++f.sent;
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 1000) == 1 && ::recv(s, answer, sizeof answer, 0) > 0)
            f.ms.push_back(secondsSince(sent) * 1000.0);
    }
    ::close(s);
    return f;
}

// `b` to `to` from the loopback address `from`, through one socket for all
// of them (IP_PKTINFO names the source): thousands of addresses need no
// socket each, nor the descriptors.
bool sendAs(int s, const Bytes &b, const sockaddr_in &to, const in_addr &from) {
    iovec data{const_cast<uint8_t *>(b.data()), b.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr m{};
    m.msg_name = const_cast<sockaddr_in *>(&to);
    m.msg_namelen = sizeof to;
    m.msg_iov = &data;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = from;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return ::sendmsg(s, &m, MSG_DONTWAIT) >= 0;
}

// Bundles of 64 missing names from each of `count` addresses, each within
// 1000 messages a second, until `stop`. Returns messages sent.
long flood(unsigned short port, int count, const std::atomic<bool> &stop) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::vector<in_addr> from(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        inet_pton(AF_INET, floodAddress(i).c_str(), &from[static_cast<size_t>(i)]);
    const Bytes bundle = encoded(Packet::bundle(wl::osc::TimeTag::immediately(), missingNames()));
    const sockaddr_in relay = loopback("127.0.0.1", port);
    // 64 messages every 64 ms per address, the addresses spread over the period.
    const auto period = std::chrono::microseconds(64000);
    const auto start = Clock::now();
    long sent = 0;
    for (long round = 0; !stop && s >= 0; ++round) {
        for (int i = 0; i < count && !stop; ++i) {
            std::this_thread::sleep_until(start + period * round + period * i / count);
            if (sendAs(s, bundle, relay, from[static_cast<size_t>(i)]))
                sent += 64;
        }
    }
    if (s >= 0)
        ::close(s);
    return sent;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: relay_flood FARCUERELAY [FLOODERS] [SECONDS]\n");
        return 2;
    }
    const int flooders = argc >= 3 ? std::atoi(argv[2]) : 64;
    const double seconds = argc >= 4 ? std::atof(argv[3]) : 10;
    if (flooders < 1 || flooders > 60000 || !(seconds >= 1 && seconds <= 3600)) {
        std::fprintf(stderr, "relay_flood: FLOODERS 1 to 60000, SECONDS 1 to 3600\n");
        return 2;
    }
    char object[wl::channel::kNameCapacity];
    wl::channel::makeChannelName("PROBE", object);
    wl::channel::ChannelHandle held = wl::channel::createOrJoin(object);
    if (held == nullptr) {
        std::fprintf(stderr, "relay_flood: cannot hold the event PROBE\n");
        return 1;
    }
    // The relay on the first core, this program on the others.
    std::vector<std::string> pin;
    cpu_set_t all{}, rest{};
    if (sched_getaffinity(0, sizeof all, &all) == 0 && CPU_COUNT(&all) > 1) {
        int first = 0;
        while (!CPU_ISSET(first, &all))
            ++first;
        rest = all;
        CPU_CLR(first, &rest);
        sched_setaffinity(0, sizeof rest, &rest);
        pin = {"taskset", "-c", std::to_string(first)};
    }
    const std::string path = argv[1];
    int status = 0;
    {
        Relay relay(path, pin);
        if (relay.port == 0) {
            std::fprintf(stderr, "relay_flood: the relay did not start\n");
            return 1;
        }
        std::printf("flood: %d addresses, %.0f s; the probe every 20 ms from 127.0.0.1\n", flooders,
                    seconds);
        const ProbeFigures quiet = probe(relay.port, std::min(seconds, 3.0));
        std::atomic<bool> stop{false};
        long floodSent = 0;
        const long logBefore = relay.logBytes();
        std::thread flooding([&] { floodSent = flood(relay.port, flooders, stop); });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const ProbeFigures flooded = probe(relay.port, seconds);
        stop = true;
        flooding.join();
        const double logMb = static_cast<double>(relay.logBytes() - logBefore) / 1e6;
        quiet.print("alone (baseline):");
        flooded.print("while flooded:");
        std::printf("  p99 while flooded: %.1fx the baseline's; flood sent %.0f messages a second; "
                    "log %.2f MB a minute; relay memory %.1f MB (peak %.1f MB)\n",
                    flooded.quantile(0.99) / quiet.quantile(0.99),
                    static_cast<double>(floodSent) / (seconds + 0.5), logMb * 60 / (seconds + 0.5),
                    relay.memory("VmRSS"), relay.memory("VmHWM"));
        if (flooded.quantile(0.99) >= 10 || flooded.ms.size() != static_cast<size_t>(flooded.sent))
            status = 1;
    }
    {
        Relay relay(path, pin);
        const double before = relay.memory("VmRSS");
        std::vector<Packet> heavy(
            30, Packet::of({"/x", std::vector<Argument>(256, Argument::boolean(true))}));
        const Bytes big = encoded(Packet::bundle(tagIn(3000), heavy));
        sendFromEach(2, big, relay.port, std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::printf("held: 256 bundles of %zu bytes (30 messages of 256 T): relay memory %.1f MB "
                    "before, %.1f MB after (peak %.1f MB)\n",
                    big.size(), before, relay.memory("VmRSS"), relay.memory("VmHWM"));
    }
    {
        Relay relay(path, pin);
        const Bytes bundle = encoded(Packet::bundle(tagIn(2), missingNames()));
        sendFromEach(3, bundle, relay.port, std::chrono::milliseconds(0));
        const ProbeFigures f = probe(relay.port, 4);
        std::printf(
            "due together: 256 bundles of 64 missing names, the probe around their moment\n");
        f.print("");
    }
    wl::channel::close(held);
    return status;
}
