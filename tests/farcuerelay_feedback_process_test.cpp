// The built farcuerelay's feedback on real sockets: a UDP target, a TCP
// subscriber, liblo's oscdump as a surface nobody here wrote, /farcue/sync, a
// subscriber that does not read, and targets refused at start.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <memory>
#include <string>
#include <vector>

#include "osc/packet.h"
#include "osc/stream_framing.h"
#include "subprocess/subprocess.h"
#include "tests/support/held_channel.h"
#include "tests/support/running_relay.h"
#include "tests/support/timing.h"
#include "tests/support/unique_name.h"

namespace {

using asio::ip::tcp;
using asio::ip::udp;
using wl::osc::Bytes;

const std::string kRelay = WL_FARCUERELAY_PATH;
const std::string kOscdump = WL_OSCDUMP_PATH;

// A relay with these listen options on a free port, until the test ends.
struct FeedbackRelay : wl::test::RunningRelay {
    explicit FeedbackRelay(const std::vector<std::string> &options)
        : wl::test::RunningRelay(kRelay, options) {}
};

// "/farcue/NAME i1", "/1/toggle f1": the messages this test looks for.
std::string text(const Bytes &packet) {
    const wl::osc::DecodeResult d = wl::osc::decode(packet);
    if (!d.ok() || d.packet.kind != wl::osc::Packet::Kind::Message)
        return "";
    std::string out = d.packet.message.address;
    for (const wl::osc::Argument &a : d.packet.message.arguments) {
        if (a.type == wl::osc::Type::Int32)
            out += " i" + std::to_string(std::get<int32_t>(a.value));
        else if (a.type == wl::osc::Type::Float32)
            out += " f" + std::to_string(static_cast<int>(std::get<float>(a.value)));
        else if (a.type == wl::osc::Type::String)
            out += " " + std::get<std::string>(a.value);
    }
    return out;
}

// Reads datagrams until one reads `wanted`; false after `seconds`.
bool udpSees(udp::socket &s, const std::string &wanted, double seconds) {
    const double end = wl::test::monotonicMs() + seconds * 1000;
    Bytes buffer(65536);
    while (wl::test::monotonicMs() < end) {
        asio::error_code e;
        const size_t n = s.available(e) > 0 ? s.receive(asio::buffer(buffer), 0, e) : 0;
        if (n == 0) {
            wl::test::sleepMs(1);
            continue;
        }
        if (text(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(n))) == wanted)
            return true;
    }
    return false;
}

// The same over a length-prefixed TCP stream.
bool tcpSees(tcp::socket &s, const std::string &wanted, double seconds) {
    const double end = wl::test::monotonicMs() + seconds * 1000;
    wl::osc::Deframer deframer(1 << 20);
    uint8_t buffer[4096];
    while (wl::test::monotonicMs() < end) {
        asio::error_code e;
        const size_t n = s.available(e) > 0 ? s.read_some(asio::buffer(buffer), e) : 0;
        if (e)
            return false;
        if (n == 0) {
            wl::test::sleepMs(1);
            continue;
        }
        const uint8_t *data = buffer;
        size_t size = n;
        while (deframer.next(data, size) == wl::osc::Deframer::Step::Packet) {
            const Bytes p(deframer.packetData(), deframer.packetData() + deframer.packetSize());
            if (text(p) == wanted)
                return true;
        }
    }
    return false;
}

void sendFramed(tcp::socket &s, const std::string &address) {
    Bytes packet, framed;
    ASSERT_TRUE(wl::osc::encode(wl::osc::Message{address, {}}, packet));
    ASSERT_TRUE(wl::osc::appendFramed(wl::osc::Framing::LengthPrefixed, packet, framed));
    asio::write(s, asio::buffer(framed));
}

// Set and reset outside the relay (as farcuesend or the patch would) reach a
// UDP target, with the mapped address, and a TCP subscriber, and so does a
// take; /farcue/sync brings the whole picture again.
TEST(FarcuerelayFeedbackProcess, ChangesReachTargetAndSubscriber) {
    const std::string name = wl::test::uniqueName("fb");
    wl::test::HeldChannel held(name);
    asio::io_context io;
    udp::socket surface(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    FeedbackRelay relay({"--feedback",
                         "127.0.0.1:" + std::to_string(surface.local_endpoint().port()), "--map",
                         "/1/toggle=" + name});
    ASSERT_NE(relay.port, 0);
    EXPECT_TRUE(udpSees(surface, "/1/toggle f0", 10)) << "the snapshot at start";
    tcp::socket subscriber(io);
    subscriber.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port));
    sendFramed(subscriber, "/farcue/subscribe");
    EXPECT_TRUE(tcpSees(subscriber, "/farcue/" + name + " i0", 10));

    for (const bool set : {true, false}) {
        const std::string value = set ? "1" : "0";
        set ? held.set() : held.reset();
        EXPECT_TRUE(udpSees(surface, "/farcue/" + name + " i" + value, 10)) << value;
        EXPECT_TRUE(udpSees(surface, "/1/toggle f" + value, 10)) << value;
        EXPECT_TRUE(tcpSees(subscriber, "/farcue/" + name + " i" + value, 10)) << value;
    }
    // A set taken between two looks, as an instance with a Check Delay of 0
    // takes it within a block: no look sees it set, yet each tells it fired.
    ASSERT_TRUE(wl::channel::hold(held.handle, wl::channel::HolderMode::pulsed));
    held.set();
    held.reset();
    wl::channel::counters(held.handle).countTake();
    EXPECT_TRUE(udpSees(surface, "/farcue/fired " + name + " i1", 10));
    EXPECT_TRUE(tcpSees(subscriber, "/farcue/fired " + name + " i1", 10));

    // An echo of the light changes nothing: the event is already so.
    udp::socket echo(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Bytes packet;
    ASSERT_TRUE(
        wl::osc::encode(wl::osc::Message{"/1/toggle", {wl::osc::Argument::float32(0.0f)}}, packet));
    echo.send_to(asio::buffer(packet),
                 udp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port));
    EXPECT_TRUE(relay.child().waitForOutput("\"/1/toggle\" reset \"" + name + "\": done", 10));

    const std::string appeared = "/farcue/live " + name + "2";
    auto second = std::make_unique<wl::test::HeldChannel>(name + "2");
    EXPECT_TRUE(udpSees(surface, appeared, 10));
    second.reset();
    EXPECT_TRUE(udpSees(surface, "/farcue/gone " + name + "2", 10));

    echo.send_to(asio::buffer(Bytes{'/', 'f', 'a', 'r', 'c', 'u', 'e', '/', 's', 'y',
                                    'n', 'c', 0,   0,   0,   0,   ',', 0,   0,   0}),
                 udp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port));
    EXPECT_TRUE(udpSees(surface, "/1/toggle f0", 2)) << "a snapshot on /farcue/sync";
}

// liblo's oscdump as the surface: it reads what the relay sends.
TEST(FarcuerelayFeedbackProcess, OscdumpReceivesTheFeedback) {
    if (kOscdump.empty())
        GTEST_SKIP() << "no oscdump (liblo-tools)";
    const std::string name = wl::test::uniqueName("dump");
    wl::test::HeldChannel held(name);
    // A free port for oscdump, found by binding and letting go.
    asio::io_context io;
    unsigned short port = 0;
    {
        udp::socket probe(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = probe.local_endpoint().port();
    }
    wl::subprocess::Child dump({kOscdump, "-L", std::to_string(port)});
    wl::test::sleepMs(300); // its socket open
    FeedbackRelay relay({"--feedback", "127.0.0.1:" + std::to_string(port)});
    held.set();
    EXPECT_TRUE(dump.waitForOutput("/farcue/" + name + " i 1", 10)) << dump.output();
    dump.kill();
}

// A subscriber that asks and never reads is closed, and the relay goes on.
TEST(FarcuerelayFeedbackProcess, ASubscriberThatDoesNotReadIsDropped) {
    std::vector<std::unique_ptr<wl::test::HeldChannel>> held;
    const std::string base = wl::test::uniqueName("slow");
    for (int i = 0; i < 100; ++i)
        held.push_back(std::make_unique<wl::test::HeldChannel>(base + std::to_string(i)));
    FeedbackRelay relay({"--rate", "10000000"});
    asio::io_context io;
    tcp::socket slow(io);
    slow.open(tcp::v4());
    slow.set_option(asio::socket_base::receive_buffer_size(4096));
    slow.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port));
    Bytes packet, requests;
    ASSERT_TRUE(wl::osc::encode(wl::osc::Message{"/farcue/subscribe", {}}, packet));
    ASSERT_TRUE(wl::osc::appendFramed(wl::osc::Framing::LengthPrefixed, packet, requests));
    packet.clear();
    ASSERT_TRUE(wl::osc::encode(wl::osc::Message{"/farcue/list", {}}, packet));
    for (int i = 0; i < 5000; ++i)
        ASSERT_TRUE(wl::osc::appendFramed(wl::osc::Framing::LengthPrefixed, packet, requests));
    asio::error_code e;
    asio::write(slow, asio::buffer(requests), e);
    EXPECT_TRUE(relay.child().waitForOutput("does not read what it subscribed to: closed", 30))
        << relay.child().output().substr(0, 2000);
    // Still serving.
    tcp::socket next(io);
    next.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port));
    sendFramed(next, "/farcue/list");
    asio::error_code ignored;
    for (int i = 0; i < 1000 && next.available(ignored) == 0; ++i)
        wl::test::sleepMs(10);
    EXPECT_GT(next.available(ignored), 0u) << "no answer after the drop";
}

TEST(FarcuerelayFeedbackProcess, TargetsThatAreNotAnAddressAndPortAreRefused) {
    for (const char *target :
         {"", "127.0.0.1", "localhost:9000", "127.0.0.1:0", "127.0.0.1:x", "[::1]", "::1"}) {
        wl::subprocess::Options o;
        o.mergeStderr = true;
        const wl::subprocess::Result r =
            wl::subprocess::run({kRelay, "listen", "--port", "0", "--feedback", target}, 30, o);
        EXPECT_EQ(r.exitCode, 2) << target << ": " << r.output;
        EXPECT_NE(r.output.find(std::string("--feedback ") + target + ":"), std::string::npos)
            << r.output;
    }
}

} // namespace
