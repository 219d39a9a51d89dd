// Linux: the kernel's socket diagnostics (NETLINK_SOCK_DIAG), which tell any
// process the user of every TCP and UDP socket, as `ss -e` shows it.
#include "farcuerelay/rules/local_users.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace wl::relay {
namespace {

// A socket as the kernel describes it, addresses in the relay's form.
struct KernelSocket {
    uint8_t family = 0;
    uint8_t state = 0;
    AddressBytes local{}, remote{};
    unsigned short localPort = 0, remotePort = 0;
    uint32_t uid = 0;
    uint32_t inode = 0; // 0: no longer any program's (closed, waiting out its time)
    uint64_t cookie = 0;
    bool v6only = false;
};

const AddressBytes kAnyIpv4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
const AddressBytes kAnyIpv6{};

AddressBytes fromKernel(uint8_t family, const uint32_t (&words)[4]) {
    AddressBytes a = kAnyIpv4;
    if (family == AF_INET6)
        std::memcpy(a.data(), words, 16);
    else
        std::memcpy(a.data() + 12, words, 4);
    return a;
}

void toKernel(const AddressBytes &a, uint32_t (&words)[4]) {
    std::memset(words, 0, sizeof words);
    if (isIpv4Mapped(a))
        std::memcpy(words, a.data() + 12, 4);
    else
        std::memcpy(words, a.data(), 16);
}

// Whether `s` could have sent a datagram from `from` to `to`: bound to that
// port, to that address or to any of its family (an IPv6 socket that also
// speaks IPv4 included), and not connected elsewhere.
bool couldHaveSent(const KernelSocket &s, const Endpoint &from, const Endpoint &to) {
    if (s.localPort != from.port)
        return false;
    const bool v4 = isIpv4Mapped(from.address);
    bool bound = s.local == from.address;
    if (s.family == AF_INET)
        bound = bound || (v4 && s.local == kAnyIpv4);
    else
        bound = bound || (v4 ? s.local == kAnyIpv4 || (s.local == kAnyIpv6 && !s.v6only)
                             : s.local == kAnyIpv6);
    return bound && (s.remotePort == 0 || (s.remote == to.address && s.remotePort == to.port));
}

class KernelSocketOwners final : public SocketOwners {
  public:
    explicit KernelSocketOwners(int socket) : fd_(socket), uid_(geteuid()), buffer_(32768) {}
    ~KernelSocketOwners() override { close(fd_); }
    KernelSocketOwners(const KernelSocketOwners &) = delete;
    KernelSocketOwners &operator=(const KernelSocketOwners &) = delete;

    SocketOwner owner(Transport transport, const Endpoint &from, const Endpoint &to) override {
        return transport == Transport::Tcp ? connectionOwner(from, to) : datagramOwner(from, to);
    }

    std::optional<uint64_t> current(const Endpoint &from, const Endpoint &to) override {
        std::vector<KernelSocket> found;
        std::string why;
        if (!sender(from, to, found, why) || found.empty())
            return 0;
        return found.front().cookie;
    }

    std::vector<AddressBytes> machineAddresses() override {
        std::vector<AddressBytes> out;
        ifaddrs *list = nullptr;
        if (getifaddrs(&list) != 0)
            return out;
        for (const ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
            if (i->ifa_addr == nullptr)
                continue;
            AddressBytes a = kAnyIpv4;
            if (i->ifa_addr->sa_family == AF_INET) {
                const auto *v4 = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
                std::memcpy(a.data() + 12, &v4->sin_addr, 4);
            } else if (i->ifa_addr->sa_family == AF_INET6) {
                const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr);
                std::memcpy(a.data(), &v6->sin6_addr, 16);
            } else {
                continue;
            }
            out.push_back(a);
        }
        freeifaddrs(list);
        return out;
    }

  private:
    SocketOwner ofUser(const KernelSocket &s) const {
        // A socket no program holds any more (closed, or waiting out its
        // time after a close) is reported with no inode, and in its waiting
        // time with uid 0, whoever had it.
        if (s.inode == 0)
            return {SocketOwner::Kind::Gone, {}, 0};
        if (s.uid != uid_)
            return {SocketOwner::Kind::Other, "uid " + std::to_string(s.uid), s.cookie};
        return {SocketOwner::Kind::Ours, {}, s.cookie};
    }

    // The socket that would take a datagram sent to `from` from `to`: the
    // one sending from there, as the kernel's own receive look-up finds it
    // (an unconnected socket bound to any address included).
    bool sender(const Endpoint &from, const Endpoint &to, std::vector<KernelSocket> &found,
                std::string &why) {
        inet_diag_sockid id{};
        // The datagram look-up takes the remote end as its source.
        toKernel(to.address, id.idiag_src);
        id.idiag_sport = htons(to.port);
        toKernel(from.address, id.idiag_dst);
        id.idiag_dport = htons(from.port);
        return ask(familyOf(from), IPPROTO_UDP, false, id, found, why);
    }

    SocketOwner datagramOwner(const Endpoint &from, const Endpoint &to) {
        std::vector<KernelSocket> found;
        std::string why;
        if (!sender(from, to, found, why))
            return {SocketOwner::Kind::Failed, why, 0};
        if (found.empty())
            return {};
        const SocketOwner first = ofUser(found.front());
        if (first.kind != SocketOwner::Kind::Ours)
            return first;
        // Two sockets may share a port (each with SO_REUSEADDR), and another
        // user's may send from it while the look-up above finds ours: every
        // socket on the port that could have sent must be ours. An IPv4
        // sender may be an IPv6 socket that speaks both.
        found.clear();
        inet_diag_sockid id{};
        id.idiag_sport = htons(from.port);
        if (!ask(AF_INET6, IPPROTO_UDP, true, id, found, why) ||
            (isIpv4Mapped(from.address) && !ask(AF_INET, IPPROTO_UDP, true, id, found, why)))
            return {SocketOwner::Kind::Failed, why, 0};
        for (const KernelSocket &s : found) {
            if (!couldHaveSent(s, from, to))
                continue;
            SocketOwner other = ofUser(s);
            if (other.kind != SocketOwner::Kind::Ours) {
                other.socket = first.socket; // what current() compares with
                return other;
            }
        }
        return first;
    }

    SocketOwner connectionOwner(const Endpoint &from, const Endpoint &to) {
        inet_diag_sockid id{};
        toKernel(from.address, id.idiag_src);
        id.idiag_sport = htons(from.port);
        toKernel(to.address, id.idiag_dst);
        id.idiag_dport = htons(to.port);
        std::vector<KernelSocket> found;
        std::string why;
        if (!ask(familyOf(from), IPPROTO_TCP, false, id, found, why))
            return {SocketOwner::Kind::Failed, why, 0};
        // The look-up falls back to a listener on the sender's port: only the
        // connection itself will do.
        if (found.empty() || found.front().local != from.address ||
            found.front().localPort != from.port || found.front().remote != to.address ||
            found.front().remotePort != to.port)
            return {};
        return ofUser(found.front());
    }

    static int familyOf(const Endpoint &e) { return isIpv4Mapped(e.address) ? AF_INET : AF_INET6; }

    // One request: a socket looked up by `id` (none found is no failure), or
    // all sockets of the family on id's source port (`dump`).
    bool ask(int family, int protocol, bool dump, const inet_diag_sockid &id,
             std::vector<KernelSocket> &found, std::string &why) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 body;
        } request{};
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        request.header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
        request.header.nlmsg_seq = ++sequence_;
        request.body.sdiag_family = static_cast<uint8_t>(family);
        request.body.sdiag_protocol = static_cast<uint8_t>(protocol);
        request.body.idiag_states = ~0u;
        request.body.id = id;
        if (!dump)
            request.body.id.idiag_cookie[0] = request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        ssize_t sent;
        do {
            sent = sendto(fd_, &request, sizeof request, 0, reinterpret_cast<sockaddr *>(&kernel),
                          sizeof kernel);
        } while (sent < 0 && errno == EINTR);
        if (sent != static_cast<ssize_t>(sizeof request)) {
            why = std::string("socket diagnostics: ") + std::strerror(errno);
            return false;
        }
        for (;;) {
            const ssize_t n = recv(fd_, buffer_.data(), buffer_.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                why = std::string("socket diagnostics: ") +
                      (n == 0 ? "no answer" : std::strerror(errno));
                return false;
            }
            auto left = static_cast<unsigned>(n);
            for (auto *h = reinterpret_cast<nlmsghdr *>(buffer_.data()); NLMSG_OK(h, left);
                 h = NLMSG_NEXT(h, left)) {
                // An answer to an earlier request, left when it timed out.
                if (h->nlmsg_seq != sequence_)
                    continue;
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    int error = 0;
                    if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(int)))
                        std::memcpy(&error, NLMSG_DATA(h), sizeof error);
                    if (error < 0 && error != -ENOENT) {
                        why = std::string("socket diagnostics: ") + std::strerror(-error);
                        return false;
                    }
                    return true;
                }
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                    h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    continue;
                found.push_back(read(h));
                if (!dump)
                    return true;
            }
        }
    }

    static KernelSocket read(const nlmsghdr *h) {
        const auto *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
        KernelSocket s;
        s.family = m->idiag_family;
        s.state = m->idiag_state;
        s.local = fromKernel(s.family, m->id.idiag_src);
        s.remote = fromKernel(s.family, m->id.idiag_dst);
        s.localPort = ntohs(m->id.idiag_sport);
        s.remotePort = ntohs(m->id.idiag_dport);
        s.uid = m->idiag_uid;
        s.inode = m->idiag_inode;
        s.cookie = m->id.idiag_cookie[0] | uint64_t{m->id.idiag_cookie[1]} << 32;
        // The attributes after it: whether an IPv6 socket hears IPv6 only.
        const auto *at = reinterpret_cast<const uint8_t *>(m) + NLMSG_ALIGN(sizeof *m);
        const uint8_t *end = reinterpret_cast<const uint8_t *>(h) + h->nlmsg_len;
        while (at + sizeof(nlattr) <= end) {
            nlattr a;
            std::memcpy(&a, at, sizeof a);
            if (a.nla_len < sizeof a || at + a.nla_len > end)
                break;
            if (a.nla_type == INET_DIAG_SKV6ONLY && a.nla_len > sizeof a)
                s.v6only = at[sizeof a] != 0;
            at += NLA_ALIGN(a.nla_len);
        }
        return s;
    }

    int fd_;
    uid_t uid_;
    uint32_t sequence_ = 0;
    std::vector<uint8_t> buffer_;
};

// Whether the relay runs in a user namespace as the user that stands there
// for every user the namespace does not map: another user's socket would
// then show as ours.
bool overflowUser(std::string &why) {
    std::ifstream map("/proc/self/uid_map");
    unsigned long inside = 0, outside = 0, count = 0;
    if (!(map >> inside >> outside >> count) ||
        (inside == 0 && outside == 0 && count == 4294967295ul))
        return false;
    unsigned long overflow = 65534;
    std::ifstream("/proc/sys/kernel/overflowuid") >> overflow;
    if (geteuid() != overflow)
        return false;
    why = "it runs in a user namespace as uid " + std::to_string(overflow) +
          ", the uid every user the namespace does not know shows as";
    return true;
}

} // namespace

std::unique_ptr<SocketOwners> systemSocketOwners(std::string &why) {
    if (overflowUser(why))
        return nullptr;
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        why = std::string("no socket diagnostics from the kernel: ") + std::strerror(errno);
        return nullptr;
    }
    // The kernel answers at once; a second is for a system in trouble, which
    // then refuses what it cannot judge rather than stall the relay.
    timeval wait{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return std::make_unique<KernelSocketOwners>(fd);
}

} // namespace wl::relay
