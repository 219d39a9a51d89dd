// The built farcuerelay acts for its own user only: run as root, it carries
// out what root's programs send and refuses what `nobody`'s send, over UDP and
// TCP, IPv4, IPv6 and IPv4 from an IPv6 socket that speaks both; a sender
// that closed its socket before the relay could look counts as another
// user's; a port shared with another user's socket is another user's; and
// --allow-local-users carries out everyone's. Needs root, to be two users.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "osc/packet.h"
#include "tests/support/held_channel.h"
#include "tests/support/running_relay.h"
#include "tests/support/unique_name.h"

namespace {

const std::string kRelay = WL_FARCUERELAY_PATH;
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

#define SKIP_UNLESS_ROOT()                                                                         \
    if (geteuid() != 0)                                                                            \
    GTEST_SKIP() << "needs root, to send as another user (nobody) as well as the relay's own; "    \
                    "run the tests as root (CI does)"

// A sending socket, as the case has it.
struct SocketPlan {
    bool tcp = false;
    int family = AF_INET;
    bool dualStack = false; // an IPv6 socket that also speaks IPv4
    std::string bind;       // its address; empty: any of its family
    unsigned short bindPort = 0;
    bool reuse = false;   // SO_REUSEADDR, to share a port
    bool connect = false; // UDP: connected to the relay first
};

bool toAddress(const std::string &text, int family, unsigned short port, sockaddr_storage &out,
               socklen_t &size) {
    std::memset(&out, 0, sizeof out);
    if (family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&out);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        size = sizeof *a;
        return text.empty() || inet_pton(AF_INET, text.c_str(), &a->sin_addr) == 1;
    }
    auto *a = reinterpret_cast<sockaddr_in6 *>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    size = sizeof *a;
    return text.empty() || inet_pton(AF_INET6, text.c_str(), &a->sin6_addr) == 1;
}

// A socket in a child process of its own, as `uid` (root or nobody): bound as
// planned, it sends /farcue/NAME to the relay (unless `to` is empty; or
// `payload` as it is, over TCP) and then keeps the socket until the test
// ends, or closes it at once. Its port is read back from the child.
class Sender {
  public:
    enum class After { Keep, Close };

    Sender(uid_t uid, const SocketPlan &plan, const std::string &to, unsigned short relayPort,
           const std::string &name, After after = After::Keep, const std::string &payload = {}) {
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        child_ = fork();
        if (child_ == 0) {
            close(pipeEnds[0]);
            run(uid, plan, to, relayPort, name, after, payload, pipeEnds[1]);
        }
        close(pipeEnds[1]);
        unsigned short bound = 0;
        if (child_ < 0 || read(pipeEnds[0], &bound, sizeof bound) != sizeof bound)
            ADD_FAILURE() << "the sender did not start";
        close(pipeEnds[0]);
        port = bound;
        if (after == After::Close)
            waitpid(child_, nullptr, 0), child_ = -1;
    }
    ~Sender() {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
    }
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;

    unsigned short port = 0;

  private:
    // In the child: never returns.
    [[noreturn]] static void run(uid_t uid, const SocketPlan &plan, const std::string &to,
                                 unsigned short relayPort, const std::string &name, After after,
                                 const std::string &payload, int report) {
        const auto fail = [report](const char *what) {
            std::fprintf(stderr, "sender: %s: %s\n", what, std::strerror(errno));
            const unsigned short none = 0;
            (void)!write(report, &none, sizeof none);
            _exit(1);
        };
        if (uid != 0 &&
            (setgroups(0, nullptr) != 0 || setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
             setresuid(uid, uid, uid) != 0))
            fail("becoming nobody");
        const int s = socket(plan.family, plan.tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        if (s < 0)
            fail("socket");
        const int one = 1, zero = 0;
        if (plan.reuse)
            setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (plan.family == AF_INET6)
            setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, plan.dualStack ? &zero : &one, sizeof one);
        sockaddr_storage at;
        socklen_t size;
        if (!toAddress(plan.bind, plan.family, plan.bindPort, at, size) ||
            bind(s, reinterpret_cast<sockaddr *>(&at), size) != 0)
            fail("bind");
        if (!to.empty()) {
            wl::osc::Bytes message;
            wl::osc::encode(wl::osc::Packet::of(wl::osc::Message{"/farcue/" + name, {}}), message);
            sockaddr_storage relay;
            if (!toAddress(to, plan.family, relayPort, relay, size))
                fail("the relay's address");
            const auto *where = reinterpret_cast<sockaddr *>(&relay);
            if (!payload.empty()) {
                message.assign(payload.begin(), payload.end());
            } else if (plan.tcp) {
                // Framed with its size, as liblo does.
                const uint32_t length = htonl(static_cast<uint32_t>(message.size()));
                message.insert(message.begin(), reinterpret_cast<const uint8_t *>(&length),
                               reinterpret_cast<const uint8_t *>(&length) + 4);
            }
            if (plan.tcp) {
                if (connect(s, where, size) != 0 || send(s, message.data(), message.size(), 0) !=
                                                        static_cast<ssize_t>(message.size()))
                    fail("sending over TCP");
            } else if (plan.connect) {
                if (connect(s, where, size) != 0 || send(s, message.data(), message.size(), 0) < 0)
                    fail("sending from a connected socket");
            } else if (sendto(s, message.data(), message.size(), 0, where, size) < 0) {
                fail("sending");
            }
        }
        size = sizeof at;
        getsockname(s, reinterpret_cast<sockaddr *>(&at), &size);
        const unsigned short port =
            ntohs(plan.family == AF_INET ? reinterpret_cast<sockaddr_in *>(&at)->sin_port
                                         : reinterpret_cast<sockaddr_in6 *>(&at)->sin6_port);
        if (after == After::Close)
            close(s);
        (void)!write(report, &port, sizeof port);
        if (after == After::Close)
            _exit(0);
        for (;;)
            pause();
    }

    pid_t child_ = -1;
};

// How the relay shows a sender: "udp 127.0.0.1:PORT", "tcp [::1]:PORT".
std::string sourceText(bool tcp, const std::string &to, unsigned short port) {
    const std::string address = to == "::1" ? "[::1]" : "127.0.0.1";
    return std::string(tcp ? "tcp " : "udp ") + address + ":" + std::to_string(port);
}

struct Route {
    const char *what;
    SocketPlan plan;
    std::string to; // the relay's address as the sender names it
};

const std::vector<Route> &routes() {
    static const std::vector<Route> all = [] {
        std::vector<Route> r;
        SocketPlan p;
        r.push_back({"UDP, IPv4", p, "127.0.0.1"});
        p.connect = true;
        r.push_back({"UDP, IPv4, a connected socket", p, "127.0.0.1"});
        p = {};
        p.family = AF_INET6;
        r.push_back({"UDP, IPv6", p, "::1"});
        p.dualStack = true;
        r.push_back({"UDP, IPv4 from an IPv6 socket", p, "::ffff:127.0.0.1"});
        p = {};
        p.tcp = true;
        r.push_back({"TCP, IPv4", p, "127.0.0.1"});
        p.family = AF_INET6;
        r.push_back({"TCP, IPv6", p, "::1"});
        p.dualStack = true;
        r.push_back({"TCP, IPv4 from an IPv6 socket", p, "::ffff:127.0.0.1"});
        return r;
    }();
    return all;
}

std::string doneLine(const Route &r, unsigned short port, const std::string &name) {
    return sourceText(r.plan.tcp, r.to, port) + " \"/farcue/" + name + "\" set \"" + name +
           "\": done";
}

const std::string kOtherUser = ": refused: sent by another user of this machine (uid 65534)";
const std::string kClosed = ": refused: sent by another user of this machine, or by a socket "
                            "closed before its user could be told";

TEST(FarcuerelayLocalUsers, OwnUsersProgramsCarriedOutOtherUsersRefused) {
    SKIP_UNLESS_ROOT();
    const std::string name = wl::test::uniqueName("own");
    wl::test::HeldChannel held(name);
    wl::test::RunningRelay relay(kRelay, {});
    ASSERT_TRUE(relay.saw("other users' programs on this machine: refused")) << relay.output();
    for (const Route &r : routes()) {
        SCOPED_TRACE(r.what);
        const Sender own(0, r.plan, r.to, relay.port, name);
        EXPECT_TRUE(relay.saw(doneLine(r, own.port, name))) << relay.output();
        const Sender other(kNobody, r.plan, r.to, relay.port, name);
        EXPECT_TRUE(relay.saw(sourceText(r.plan.tcp, r.to, other.port) + kOtherUser))
            << relay.output();
        EXPECT_EQ(relay.output().find(doneLine(r, other.port, name)), std::string::npos);
    }
}

TEST(FarcuerelayLocalUsers, AllowLocalUsersCarriesOutEveryonesMessages) {
    SKIP_UNLESS_ROOT();
    const std::string name = wl::test::uniqueName("anyone");
    wl::test::HeldChannel held(name);
    wl::test::RunningRelay relay(kRelay, {"--allow-local-users"});
    ASSERT_TRUE(relay.saw("other users' programs on this machine: allowed (--allow-local-users)"))
        << relay.output();
    for (const Route &r : routes()) {
        SCOPED_TRACE(r.what);
        const Sender other(kNobody, r.plan, r.to, relay.port, name);
        EXPECT_TRUE(relay.saw(doneLine(r, other.port, name))) << relay.output();
    }
}

// The relay stopped while a sender sends and closes: when it reads, the
// socket is gone, and no one can tell whose it was.
TEST(FarcuerelayLocalUsers, SenderThatClosedAtOnceCountsAsAnotherUsers) {
    SKIP_UNLESS_ROOT();
    const std::string name = wl::test::uniqueName("gone");
    wl::test::HeldChannel held(name);
    wl::test::RunningRelay relay(kRelay, {});
    ASSERT_TRUE(relay.saw("(UDP and TCP)"));
    for (const Route &r : routes()) {
        SCOPED_TRACE(r.what);
        const auto pid = static_cast<pid_t>(relay.child().processId());
        kill(pid, SIGSTOP);
        const Sender own(0, r.plan, r.to, relay.port, name, Sender::After::Close);
        kill(pid, SIGCONT);
        EXPECT_TRUE(relay.saw(sourceText(r.plan.tcp, r.to, own.port) + kClosed)) << relay.output();
    }
    EXPECT_FALSE(held.isSet());
}

// Two sockets may share a UDP port: a datagram from it may be either's. The
// relay asks about every socket that could have sent from the sender's
// address, and about no other.
TEST(FarcuerelayLocalUsers, PortsSharedWithAnotherUsersSocket) {
    SKIP_UNLESS_ROOT();
    const std::string name = wl::test::uniqueName("shared");
    wl::test::HeldChannel held(name);
    wl::test::RunningRelay relay(kRelay, {});
    ASSERT_TRUE(relay.saw("(UDP and TCP)"));
    const Route udp = routes().front();
    SocketPlan shared;
    shared.reuse = true;
    {
        // nobody's socket on any address of the port, root's beside it.
        const Sender holder(kNobody, shared, "", 0, name);
        shared.bindPort = holder.port;
        const Sender own(0, shared, udp.to, relay.port, name);
        EXPECT_TRUE(relay.saw(sourceText(false, udp.to, own.port) + kOtherUser)) << relay.output();
    }
    // The same port on another loopback address cannot send from root's.
    SocketPlan elsewhere;
    elsewhere.bind = "127.0.0.2";
    const Sender holder(kNobody, elsewhere, "", 0, name);
    SocketPlan own = elsewhere;
    own.bind = "127.0.0.1";
    own.bindPort = holder.port;
    const Sender ours(0, own, udp.to, relay.port, name);
    EXPECT_TRUE(relay.saw(doneLine(udp, ours.port, name))) << relay.output();
}

// OSCQuery has no token: only this user's programs may read the names and
// states of its events.
TEST(FarcuerelayLocalUsers, OscQueryReadOnlyByOwnUsersPrograms) {
    SKIP_UNLESS_ROOT();
    wl::test::RunningRelay relay(kRelay, {"--oscquery", "--oscquery-port", "0"});
    ASSERT_TRUE(relay.saw("OSCQuery on 127.0.0.1:")) << relay.output();
    const std::string &out = relay.output();
    const auto port = static_cast<unsigned short>(
        std::atoi(out.c_str() + out.find(':', out.find("OSCQuery on 127.0.0.1")) + 1));
    SocketPlan tcp;
    tcp.tcp = true;
    const std::string get =
        "GET /?HOST_INFO HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    const Sender own(0, tcp, "127.0.0.1", port, "", Sender::After::Keep, get);
    const Sender other(kNobody, tcp, "127.0.0.1", port, "", Sender::After::Keep, get);
    EXPECT_TRUE(relay.saw("oscquery 127.0.0.1:" + std::to_string(other.port) + kOtherUser))
        << relay.output();
    EXPECT_EQ(relay.output().find("oscquery 127.0.0.1:" + std::to_string(own.port) + ":"),
              std::string::npos)
        << relay.output();
}

} // namespace
