// The built farcuerelay as its own process: clients nobody here wrote
// (liblo's oscsend over UDP and TCP, the npm osc package's timed bundles),
// both TCP framings cut and joined across reads, the allow list on real
// sockets, a port in use, and send's exit statuses against a real relay
// (answering from each of two addresses it listens on) and a stand-in one.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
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
using wl::osc::Argument;
using wl::osc::Bytes;
using wl::osc::Message;
using wl::osc::Packet;

const std::string kRelay = WL_FARCUERELAY_PATH;
const std::string kOscsend = WL_OSCSEND_PATH;
const std::string kNode = WL_NODE_PATH;
const std::string kInterop = WL_INTEROP_DIR;

// A relay on a free port of its own, until the test ends.
class RunningRelay : public wl::test::RunningRelay {
  public:
    explicit RunningRelay(const std::vector<std::string> &options = {})
        : wl::test::RunningRelay(kRelay, options) {}
};

Bytes encoded(const Packet &p) {
    Bytes out;
    EXPECT_TRUE(wl::osc::encode(p, out));
    return out;
}

int run(const std::vector<std::string> &argv, std::string *output = nullptr) {
    wl::subprocess::Options o;
    o.mergeStderr = true;
    const wl::subprocess::Result r = wl::subprocess::run(argv, 30, o);
    if (output != nullptr)
        *output = r.output;
    return r.kind == wl::subprocess::Result::Kind::Exited ? r.exitCode : -1;
}

TEST(FarcuerelayInterop, OscsendOverUdpAndTcpSetsAndResets) {
    ASSERT_FALSE(kOscsend.empty()) << "oscsend is missing: apt-get install liblo-tools";
    const std::string name = wl::test::uniqueName("relay");
    wl::test::HeldChannel held(name);
    // oscsend closes its socket as soon as it has sent, often before the
    // relay reads: whose it was can then no longer be told, and the relay
    // would refuse it (FarcuerelayLocalUsers). What is tried here is the
    // protocol.
    RunningRelay relay({"--allow-local-users"});
    const std::string port = std::to_string(relay.port);
    ASSERT_EQ(run({kOscsend, "localhost", port, "/farcue/" + name}), 0);
    ASSERT_TRUE(relay.saw("set \"" + name + "\": done")) << relay.output();
    EXPECT_TRUE(held.isSet());
    ASSERT_EQ(run({kOscsend, "osc.tcp://localhost:" + port, "/farcue/" + name, "i", "0"}), 0);
    ASSERT_TRUE(relay.saw("reset \"" + name + "\": done")) << relay.output();
    EXPECT_FALSE(held.isSet());
    // A name no address can hold, by string; over TCP with a float.
    ASSERT_EQ(run({kOscsend, "127.0.0.1", port, "/farcue/set", "s", name}), 0);
    ASSERT_TRUE(relay.saw("udp 127.0.0.1:")) << relay.output();
    EXPECT_TRUE(wl::test::monotonicMs() > 0);
    ASSERT_EQ(run({kOscsend, "osc.tcp://127.0.0.1:" + port, "/farcue/" + name, "f", "0.0"}), 0);
    ASSERT_TRUE(relay.saw("tcp 127.0.0.1:")) << relay.output();
    EXPECT_EQ(run({kOscsend, "localhost", port, "/farcue/NOSUCH" + name}), 0);
    EXPECT_TRUE(relay.saw("\"NOSUCH" + name + "\": no such event")) << relay.output();
}

TEST(FarcuerelayInterop, NpmOscTimedBundleIsCarriedOutAtItsTime) {
    ASSERT_FALSE(kNode.empty()) << "node is missing: apt-get install nodejs";
    const std::string a = wl::test::uniqueName("early"), b = wl::test::uniqueName("late");
    wl::test::HeldChannel heldA(a), heldB(b);
    RunningRelay relay({"--json"});
    std::string due;
    ASSERT_EQ(run({kNode, kInterop + "/timed_bundle.js", std::to_string(relay.port), "0.4",
                   "/farcue/" + a, "/farcue/" + b},
                  &due),
              0)
        << due << " (npm ci in " << kInterop << ": scripts/setup.sh does)";
    ASSERT_TRUE(relay.saw("\"name\":\"" + b + "\",\"result\":\"done\"")) << relay.output();
    // The log's times against the one the bundle named: never before, and
    // within a small tolerance after.
    const double dueAt = std::atof(due.c_str());
    const std::string &out = relay.output();
    const size_t doneA = out.find("\"name\":\"" + a + "\",\"result\":\"done\"");
    const size_t doneB = out.find("\"name\":\"" + b + "\",\"result\":\"done\"");
    ASSERT_NE(doneA, std::string::npos);
    EXPECT_LT(doneA, doneB) << "in the bundle's order";
    EXPECT_NE(out.find("\"result\":\"held\""), std::string::npos);
    const size_t line = out.rfind("{\"time\":\"", doneB);
    const std::string stamp = out.substr(line + 9, 24); // 2027-01-15T08:00:00.123Z
    std::tm t{};
    t.tm_year = std::atoi(stamp.c_str()) - 1900;
    t.tm_mon = std::atoi(stamp.c_str() + 5) - 1;
    t.tm_mday = std::atoi(stamp.c_str() + 8);
    t.tm_hour = std::atoi(stamp.c_str() + 11);
    t.tm_min = std::atoi(stamp.c_str() + 14);
    const double seconds = std::atof(stamp.c_str() + 17);
    // Days since 1970 of the date, by the civil calendar.
    const int y = t.tm_year + 1900 - (t.tm_mon < 2 ? 1 : 0);
    const int era = y / 400, yoe = y - era * 400;
    const int doy = (153 * (t.tm_mon + (t.tm_mon < 2 ? 10 : -2)) + 2) / 5 + t.tm_mday - 1;
    const long days = era * 146097L + yoe * 365L + yoe / 4 - yoe / 100 + doy - 719468L;
    const double doneAt =
        static_cast<double>(days) * 86400.0 + t.tm_hour * 3600.0 + t.tm_min * 60.0 + seconds;
    EXPECT_GE(doneAt, dueAt - 0.002) << stamp;
    EXPECT_LE(doneAt, dueAt + 0.1) << stamp;
}

// Both TCP framings, each with packets cut across writes and several in one.
TEST(FarcuerelayTcp, BothFramingsSplitAndJoined) {
    const std::string name = wl::test::uniqueName("tcp");
    wl::test::HeldChannel held(name);
    RunningRelay relay;
    for (const auto framing : {wl::osc::Framing::LengthPrefixed, wl::osc::Framing::Slip}) {
        Bytes stream;
        for (int value : {1, 0, 1}) {
            const Bytes p =
                encoded(Packet::of(Message{"/farcue/" + name, {Argument::int32(value)}}));
            ASSERT_TRUE(wl::osc::appendFramed(framing, p, stream));
        }
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port));
        // The first packet byte by byte, the second and third in one write.
        const size_t firstEnd = stream.size() / 3;
        for (size_t i = 0; i < firstEnd; ++i) {
            asio::write(s, asio::buffer(&stream[i], 1));
            wl::test::sleepMs(1);
        }
        asio::write(s, asio::buffer(stream.data() + firstEnd, stream.size() - firstEnd));
        s.close();
    }
    // Six decisions, all done: set, reset, set, twice over.
    const std::string done = "\"" + name + "\": done";
    auto count = [&] {
        size_t n = 0;
        for (size_t at = relay.output().find(done); at != std::string::npos;
             at = relay.output().find(done, at + 1))
            ++n;
        return n;
    };
    for (int i = 0; i < 100 && count() < 6; ++i)
        relay.saw("(more output)", 0.1);
    EXPECT_EQ(count(), 6u) << relay.output();
    EXPECT_TRUE(held.isSet());
    EXPECT_EQ(relay.output().find("malformed"), std::string::npos) << relay.output();
}

TEST(FarcuerelaySenders, OutsideTheAllowedAddressIsDropped) {
    const std::string name = wl::test::uniqueName("allow");
    wl::test::HeldChannel held(name);
    RunningRelay relay({"--allow", "127.0.0.1/32"});
    const Bytes p = encoded(Packet::of(Message{"/farcue/" + name, {}}));
    asio::io_context io;
    udp::socket from2(io, udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    from2.send_to(asio::buffer(p), udp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port));
    ASSERT_TRUE(relay.saw("udp 127.0.0.2:")) << relay.output();
    EXPECT_NE(relay.output().find("dropped: the sender is outside the allowed addresses"),
              std::string::npos);
    EXPECT_FALSE(held.isSet());
    udp::socket from1(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    from1.send_to(asio::buffer(p), udp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port));
    ASSERT_TRUE(relay.saw("\"" + name + "\": done")) << relay.output();
    EXPECT_TRUE(held.isSet());
}

TEST(FarcuerelayOptions, PortInUseAndNonLoopbackAreRefusedAtStart) {
    RunningRelay first;
    std::string out;
    EXPECT_EQ(run({kRelay, "listen", "--port", std::to_string(first.port)}, &out), 2);
    EXPECT_NE(out.find("farcuerelay listen: 127.0.0.1:" + std::to_string(first.port)),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("listening"), std::string::npos) << out;
    // In the system's words (not "asio.system error"), with the likely cause.
    EXPECT_NE(out.find("address already in use; is another relay running?"), std::string::npos)
        << out;
    // The first line says what the relay will do.
    EXPECT_NE(first.output().find("senders allowed: this machine only; other users' programs on "
                                  "this machine: refused; names: any; 0 mappings; answers "
                                  "farcuerelay send only (no --reply)"),
              std::string::npos)
        << first.output();
    EXPECT_EQ(run({kRelay, "listen", "--address", "::"}, &out), 2);
    EXPECT_NE(out.find("--allow"), std::string::npos) << out;
    // A FIFO as the map file: refused, not waited on for a writer.
    const std::string fifo = testing::TempDir() + wl::test::uniqueName("map");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(run({kRelay, "listen", "--port", "0", "--map-file", fifo}, &out), 2);
    EXPECT_NE(out.find("is a pipe or a device"), std::string::npos) << out;
    unlink(fifo.c_str());
}

TEST(FarcuerelaySend, ExitStatusesAgainstARealRelay) {
    const std::string name = wl::test::uniqueName("send");
    wl::test::HeldChannel held(name);
    RunningRelay relay({"--reply", "--names", name + "*"});
    const std::string at = "127.0.0.1:" + std::to_string(relay.port);
    std::string out;
    EXPECT_EQ(run({kRelay, "send", at, name, "s"}, &out), 0) << out;
    EXPECT_TRUE(held.isSet());
    EXPECT_EQ(run({kRelay, "send", "--tcp", "localhost:" + std::to_string(relay.port), name, "x",
                   "d10", "R"},
                  &out),
              0)
        << out;
    EXPECT_FALSE(held.isSet());
    EXPECT_EQ(run({kRelay, "send", at, name + "NOSUCH", "s"}, &out), 1) << out;
    EXPECT_NE(out.find("no such event"), std::string::npos) << out;
    EXPECT_EQ(run({kRelay, "send", at, "other", "s"}, &out), 1) << out; // not among --names
    EXPECT_EQ(run({kRelay, "send", at, name}, &out), 2) << out;

    // Without --reply, send's requests are answered all the same: a set
    // reported unanswered would be retried, and fire twice.
    RunningRelay quiet({"--names", name + "*"});
    for (const char *tcp : {"", "--tcp"}) {
        std::vector<std::string> argv{kRelay, "send", "--timeout", "5"};
        if (*tcp)
            argv.push_back(tcp);
        argv.insert(argv.end(), {"127.0.0.1:" + std::to_string(quiet.port), name, "s", "r"});
        EXPECT_EQ(run(argv, &out), 0) << tcp << ": " << out;
        EXPECT_FALSE(held.isSet());
    }
    // A confirmed set nobody took (the channel is held, by no instance):
    // withdrawn, with farcuesend's line and send's own status for it.
    EXPECT_EQ(run({kRelay, "send", "--confirm", "100", at, name, "s"}, &out), 6) << out;
    EXPECT_NE(out.find("Not taken - no instance holds"), std::string::npos) << out;
    EXPECT_FALSE(held.isSet());
    EXPECT_EQ(run({kRelay, "send", "--confirm", "0", at, name, "s"}, &out), 2) << out;
}

// Listening on two addresses of one family, each answers from the address
// it was asked at: send's connected socket hears nothing else.
TEST(FarcuerelaySend, AnswersComeFromTheAddressAsked) {
    const std::string name = wl::test::uniqueName("two");
    wl::test::HeldChannel held(name);
    RunningRelay relay({"--reply", "--address", "127.0.0.1", "--address", "127.0.0.2"});
    for (const auto &[address, action, set] :
         {std::tuple{"127.0.0.2", "s", true}, std::tuple{"127.0.0.1", "r", false}}) {
        std::string out;
        EXPECT_EQ(run({kRelay, "send", std::string(address) + ":" + std::to_string(relay.port),
                       name, action},
                      &out),
                  0)
            << address << ": " << out;
        EXPECT_EQ(held.isSet(), set) << address;
    }
}

// A stand-in relay that answers every set with an error, and one that is
// silent: statuses 3 and 6.
TEST(FarcuerelaySend, FailedActionsAndNoAnswer) {
    asio::io_context io;
    udp::socket fake(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const unsigned short port = fake.local_endpoint().port();
    std::thread answer([&] {
        for (int i = 0; i < 2; ++i) {
            std::array<uint8_t, 2048> buffer{};
            udp::endpoint from;
            const size_t n = fake.receive_from(asio::buffer(buffer), from);
            const auto d = wl::osc::decode(buffer.data(), n);
            std::string name = "?";
            if (d.ok())
                wl::osc::forEachMessage(d.packet, [&](const Message &m, wl::osc::TimeTag) {
                    name = std::get<std::string>(m.arguments.at(0).value);
                });
            const Bytes reply = encoded(Packet::of(
                Message{"/farcue/error", {Argument::string(name), Argument::string("failed")}}));
            fake.send_to(asio::buffer(reply), from);
        }
    });
    std::string out;
    // The first fails (3), the second runs all the same and fails too.
    EXPECT_EQ(run({kRelay, "send", "127.0.0.1:" + std::to_string(port), "GO", "s", "r"}, &out), 3)
        << out;
    answer.join();
    EXPECT_EQ(
        run({kRelay, "send", "--timeout", "0.3", "127.0.0.1:" + std::to_string(port), "GO", "s"},
            &out),
        4)
        << out;
    EXPECT_NE(out.find("no answer"), std::string::npos) << out;

    // A host that drops connection requests: a listener whose queue is full
    // (the system drops further requests). The time-out bounds the connect.
    tcp::acceptor full(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    full.listen(0);
    std::vector<std::unique_ptr<tcp::socket>> queued;
    for (int i = 0; i < 4; ++i) {
        queued.push_back(std::make_unique<tcp::socket>(io));
        queued.back()->async_connect(full.local_endpoint(), [](const asio::error_code &) {});
    }
    io.run_for(std::chrono::milliseconds(300));
    EXPECT_EQ(run({kRelay, "send", "--tcp", "--timeout", "0.5",
                   "127.0.0.1:" + std::to_string(full.local_endpoint().port()), "GO", "s"},
                  &out),
              4)
        << out;
    EXPECT_NE(out.find("cannot reach the relay"), std::string::npos) << out;
}

} // namespace
