// The relay's check of which user of this machine sent, over a stand-in for
// the system's look-up: refusals as the log, the counts and the rate see
// them, senders from other machines left to --allow, and what is remembered
// (for how long, and how many). The system's own look-ups are tried on real
// sockets by farcuerelay_local_users_process_test.cpp.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <map>
#include <memory>
#include <string>

#include "farcuerelay/limits.h"
#include "farcuerelay/relay.h"
#include "farcuerelay/rules/local_users.h"
#include "osc/packet.h"
#include "tests/support/relay_stand_ins.h"

namespace {

using wl::relay::AddressBytes;
using wl::relay::Endpoint;
using wl::relay::SocketOwner;
using wl::relay::Transport;
using Kind = SocketOwner::Kind;

AddressBytes addressOf(const std::string &text) {
    AddressBytes a{};
    EXPECT_TRUE(wl::relay::parseAddress(text, a)) << text;
    return a;
}

// Owners by the sender's port; a port not listed has no socket (gone).
class ScriptedOwners final : public wl::relay::SocketOwners {
  public:
    std::map<unsigned short, SocketOwner> byPort;
    bool cheapCheck = true; // false: as on Windows
    std::vector<AddressBytes> machine;
    int asked = 0;

    SocketOwner owner(Transport, const Endpoint &from, const Endpoint &) override {
        ++asked;
        const auto found = byPort.find(from.port);
        return found == byPort.end() ? SocketOwner{} : found->second;
    }
    std::optional<uint64_t> current(const Endpoint &from, const Endpoint &) override {
        if (!cheapCheck)
            return std::nullopt;
        const auto found = byPort.find(from.port);
        return found == byPort.end() ? 0 : found->second.socket;
    }
    std::vector<AddressBytes> machineAddresses() override { return machine; }
};

const SocketOwner kOurs{Kind::Ours, {}, 1};
const SocketOwner kNobodys{Kind::Other, "uid 65534", 2};

struct Rig {
    explicit Rig(std::vector<std::string> allowed = {}, double rate = 1e6)
        : log(clock), relay(settings(allowed, rate), channel, clock, log, &replies) {
        auto scripted = std::make_unique<ScriptedOwners>();
        owners = scripted.get();
        owners->byPort = {{5000, kOurs}, {6000, kNobodys}};
        users = std::make_unique<wl::relay::LocalUsers>(
            std::move(scripted), wl::relay::kSenderUserSeconds, wl::relay::kMaxSenderUsers);
        relay.setLocalUsers(users.get());
        channel.events = {"GO"};
    }
    static wl::relay::RelaySettings settings(const std::vector<std::string> &allowed, double rate) {
        wl::relay::RelaySettings s;
        for (const std::string &text : allowed) {
            wl::relay::Range r;
            std::string why;
            EXPECT_TRUE(wl::relay::parseRange(text, r, why)) << text;
            s.allowed.push_back(r);
        }
        s.rate = rate;
        return s;
    }
    void send(const std::string &from, unsigned short port) {
        wl::osc::Bytes bytes;
        wl::osc::encode(wl::osc::Packet::of(wl::osc::Message{"/farcue/GO", {}}), bytes);
        wl::relay::Source s;
        s.address = addressOf(from);
        s.port = port;
        s.text = "udp " + from + ":" + std::to_string(port);
        s.local = Endpoint{addressOf("127.0.0.1"), 24681};
        relay.receive(bytes.data(), bytes.size(), s);
    }
    wl::test::ManualClock clock;
    wl::test::RecordingEventChannel channel;
    wl::test::KeptReplies replies;
    wl::test::KeptLog log;
    wl::relay::Relay relay;
    ScriptedOwners *owners;
    std::unique_ptr<wl::relay::LocalUsers> users;
};

TEST(FarcuerelayLocalUsers, OtherUsersMessagesRefusedLoggedCountedAndCharged) {
    Rig rig({}, 10);
    rig.send("127.0.0.1", 5000);
    EXPECT_EQ(rig.channel.log, "set GO;");
    rig.send("127.0.0.1", 6000);
    EXPECT_EQ(rig.channel.log, "set GO;");
    EXPECT_NE(rig.log.last().find(
                  "udp 127.0.0.1:6000: refused: sent by another user of this machine (uid 65534)"),
              std::string::npos)
        << rig.log.last();
    rig.send("::1", 7000); // its socket already closed
    EXPECT_NE(rig.log.last().find("udp ::1:7000: refused: sent by another user of this machine, "
                                  "or by a socket closed before its user could be told"),
              std::string::npos)
        << rig.log.last();
    EXPECT_EQ(rig.relay.counts().refused, 2u);
    // Each refusal costs the sender's address a message: a flood is logged
    // within the rate, then dropped.
    for (int i = 0; i < 20; ++i)
        rig.send("127.0.0.1", 6000);
    EXPECT_LE(rig.relay.counts().refused, 10u);
    EXPECT_NE(rig.log.last().find("dropped: over the rate limit"), std::string::npos);
    EXPECT_EQ(rig.channel.log, "set GO;");

    // Without the check (--allow-local-users), everyone's is carried out.
    Rig open;
    open.relay.setLocalUsers(nullptr);
    open.send("127.0.0.1", 6000);
    EXPECT_EQ(open.channel.log, "set GO;");
}

TEST(FarcuerelayLocalUsers, OtherMachinesAreLeftToTheAllowList) {
    Rig rig({"192.168.1.0/24"});
    rig.owners->machine = {addressOf("192.168.1.5")};
    // Another machine's sender, whatever socket this machine has on its port.
    rig.send("192.168.1.7", 6000);
    EXPECT_EQ(rig.channel.log, "set GO;");
    EXPECT_EQ(rig.owners->asked, 0);
    // This machine's own LAN address is this machine: another user's program
    // may send from it as from loopback.
    rig.send("192.168.1.5", 6000);
    EXPECT_EQ(rig.channel.log, "set GO;");
    EXPECT_NE(rig.log.last().find("(uid 65534)"), std::string::npos) << rig.log.last();
    rig.send("192.168.1.5", 5000);
    EXPECT_EQ(rig.channel.log, "set GO;set GO;");
}

TEST(FarcuerelayLocalUsers, OwnersAreRememberedBrieflyAndBoundedly) {
    auto scripted = std::make_unique<ScriptedOwners>();
    ScriptedOwners &owners = *scripted;
    owners.byPort = {{5000, kOurs}, {6000, kNobodys}};
    const size_t bound = 64;
    wl::relay::LocalUsers users(std::move(scripted), 0.5, bound);
    const Endpoint relay{addressOf("127.0.0.1"), 24681};
    const auto refusal = [&](unsigned short port, double now, Transport t = Transport::Udp) {
        return users.refusal(t, Endpoint{addressOf("127.0.0.1"), port}, relay, now);
    };

    EXPECT_EQ(refusal(5000, 0.0), "");
    EXPECT_EQ(refusal(5000, 0.4), "");
    EXPECT_EQ(owners.asked, 1) << "within its time, a sender is looked up once";
    EXPECT_EQ(refusal(5000, 0.6), "");
    EXPECT_EQ(owners.asked, 2) << "and again after it";

    // Another socket on the port (ours closed, nobody's bound there): the
    // cheap check sees it at the next datagram.
    owners.byPort[5000] = SocketOwner{Kind::Other, "uid 65534", 3};
    EXPECT_NE(refusal(5000, 0.7), "");
    EXPECT_EQ(owners.asked, 3);

    // Where there is no cheap check (Windows), what was found stands for its
    // time, and no longer.
    owners.cheapCheck = false;
    EXPECT_NE(refusal(5000, 0.8), "");
    owners.byPort[5000] = kOurs;
    EXPECT_NE(refusal(5000, 1.1), "");
    EXPECT_EQ(refusal(5000, 1.3), "");

    // A gone socket, a failed look-up and TCP connections are asked about
    // each time.
    const int before = owners.asked;
    refusal(7000, 1.4);
    refusal(7000, 1.4);
    refusal(5000, 1.4, Transport::Tcp);
    refusal(5000, 1.4, Transport::Tcp);
    EXPECT_EQ(owners.asked, before + 4);
    owners.byPort[8000] = SocketOwner{Kind::Failed, "socket diagnostics: no answer", 0};
    EXPECT_EQ(refusal(8000, 1.5), "the sender's user could not be told (socket diagnostics: no "
                                  "answer)");

    // A flood from many ports, each seen once: never more than the bound.
    for (unsigned short port = 10000; port < 10000 + 20 * bound; ++port) {
        owners.byPort[port] = kOurs;
        refusal(port, 2.0 + port * 1e-6);
    }
    EXPECT_LE(users.remembered(), bound);
    // And a sender whose socket changes at each datagram.
    owners.cheapCheck = true;
    for (uint64_t i = 0; i < 20 * bound; ++i) {
        owners.byPort[5000] = SocketOwner{Kind::Ours, {}, 100 + i};
        EXPECT_EQ(refusal(5000, 3.0), "");
    }
    EXPECT_LE(users.remembered(), bound);
    EXPECT_LE(users.records(), 2 * bound);
}

// The system's own look-up, on sockets of this program: found and ours on
// any address of either family, none once closed. Where the system cannot
// tell (wine's tables name no owners), it says why in one line, and the
// relay goes on as before.
TEST(FarcuerelayLocalUsers, SystemFindsThisProgramsSockets) {
    std::string why;
    const std::unique_ptr<wl::relay::SocketOwners> owners = wl::relay::checkedSocketOwners(why);
    if (owners == nullptr) {
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(why.find('\n'), std::string::npos);
        GTEST_SKIP() << "this system cannot tell who owns a socket: " << why;
    }
    struct Case {
        const char *what;
        std::string bind, from;
    } cases[] = {
        {"IPv4", "127.0.0.1", "127.0.0.1"},
        {"IPv6", "::1", "::1"},
        {"any IPv4 address", "0.0.0.0", "127.0.0.1"},
        {"an IPv6 socket that also speaks IPv4", "::", "127.0.0.1"},
    };
    asio::io_context io;
    const Endpoint relay{addressOf("127.0.0.1"), 9};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const asio::ip::address bind = asio::ip::make_address(c.bind);
        asio::ip::udp::socket s(io, bind.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4());
        if (bind.is_v6())
            s.set_option(asio::ip::v6_only(c.bind != "::"));
        s.bind({bind, 0});
        const Endpoint from{addressOf(c.from), s.local_endpoint().port()};
        const SocketOwner found = owners->owner(Transport::Udp, from, relay);
        EXPECT_EQ(found.kind, Kind::Ours) << found.who;
        const std::optional<uint64_t> current = owners->current(from, relay);
        if (current) {
            EXPECT_EQ(*current, found.socket);
        }
        s.close();
        EXPECT_EQ(owners->owner(Transport::Udp, from, relay).kind, Kind::Gone);
    }
    for (const char *address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        asio::ip::tcp::acceptor listener(io, {asio::ip::make_address(address), 0});
        asio::ip::tcp::socket client(io);
        client.connect(listener.local_endpoint());
        const SocketOwner found = owners->owner(
            Transport::Tcp, Endpoint{addressOf(address), client.local_endpoint().port()},
            Endpoint{addressOf(address), listener.local_endpoint().port()});
        EXPECT_EQ(found.kind, Kind::Ours) << found.who;
    }
}

} // namespace
