#include "farcuerelay/rules/local_users.h"

#include <algorithm>
#include <asio.hpp>
#include <cstring>

namespace wl::relay {
namespace {

Endpoint endpointOf(const asio::ip::address &a, unsigned short port) {
    Endpoint e;
    e.address = a.is_v6() ? a.to_v6().to_bytes()
                          : asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
    e.port = port;
    return e;
}

// How a socket of the relay's own came back, when not as its own.
std::string cameBack(const SocketOwner &found) {
    switch (found.kind) {
    case SocketOwner::Kind::Ours:
        return "as its own";
    case SocketOwner::Kind::Other:
        return "as another user's (" + found.who + ")";
    case SocketOwner::Kind::Gone:
        return "without an owner";
    case SocketOwner::Kind::Failed:
        break;
    }
    return "with no answer (" + found.who + ")";
}

// A socket of the relay's own, looked up as a sender would be: false with why
// unless the system finds it and calls it ours.
bool findsOwn(SocketOwners &owners, std::string &why) {
    asio::io_context io;
    asio::error_code e;
    const asio::ip::address loopback = asio::ip::make_address("127.0.0.1");
    asio::ip::udp::socket udp(io);
    udp.open(asio::ip::udp::v4(), e);
    if (!e)
        udp.bind({loopback, 0}, e);
    asio::ip::tcp::acceptor listener(io);
    asio::ip::tcp::socket client(io);
    if (!e)
        listener.open(asio::ip::tcp::v4(), e);
    if (!e)
        listener.bind({loopback, 0}, e);
    if (!e)
        listener.listen(1, e);
    // Loopback connections complete in the kernel, before any accept.
    if (!e)
        client.connect(listener.local_endpoint(), e);
    if (e) {
        why = "no socket on 127.0.0.1 to try it with: " + e.message();
        return false;
    }
    const Endpoint to = endpointOf(loopback, listener.local_endpoint().port());
    const SocketOwner u =
        owners.owner(Transport::Udp, endpointOf(loopback, udp.local_endpoint().port()), to);
    const SocketOwner t =
        owners.owner(Transport::Tcp, endpointOf(loopback, client.local_endpoint().port()), to);
    if (u.kind != SocketOwner::Kind::Ours || t.kind != SocketOwner::Kind::Ours) {
        const std::string udpWay = cameBack(u), tcpWay = cameBack(t);
        why = udpWay == tcpWay ? "the relay's own sockets came back " + udpWay
                               : "the relay's own sockets came back " + udpWay + " (UDP) and " +
                                     tcpWay + " (TCP)";
        return false;
    }
    return true;
}

} // namespace

std::unique_ptr<SocketOwners> checkedSocketOwners(std::string &why) {
    std::unique_ptr<SocketOwners> owners = systemSocketOwners(why);
    if (owners != nullptr && !findsOwn(*owners, why))
        owners.reset();
    return owners;
}

bool LocalUsers::Key::operator==(const Key &other) const {
    return from == other.from && to == other.to && fromPort == other.fromPort &&
           toPort == other.toPort;
}

size_t LocalUsers::KeyHash::operator()(const Key &key) const {
    // FNV-1a over the parts that differ between senders.
    uint64_t h = 1469598103934665603ull;
    const auto mix = [&h](const uint8_t *bytes, size_t size) {
        for (size_t i = 0; i < size; ++i)
            h = (h ^ bytes[i]) * 1099511628211ull;
    };
    mix(key.from.data() + 12, 4);
    if (!isIpv4Mapped(key.from))
        mix(key.from.data(), 12);
    const uint8_t port[2] = {static_cast<uint8_t>(key.fromPort >> 8),
                             static_cast<uint8_t>(key.fromPort)};
    mix(port, 2);
    return static_cast<size_t>(h);
}

LocalUsers::LocalUsers(std::unique_ptr<SocketOwners> owners, double rememberSeconds,
                       size_t remembered)
    : owners_(std::move(owners)), seconds_(rememberSeconds), max_(std::max<size_t>(remembered, 1)) {
}

bool LocalUsers::local(const AddressBytes &address, double now) {
    if (isLoopback(address))
        return true;
    // This machine's addresses change (DHCP, a network joined): asked again
    // after as long as an owner is remembered.
    if (machineAt_ < 0 || now - machineAt_ >= seconds_ || now < machineAt_) {
        machine_ = owners_->machineAddresses();
        machineAt_ = now;
    }
    return std::find(machine_.begin(), machine_.end(), address) != machine_.end();
}

bool LocalUsers::latest(const Record &record,
                        std::unordered_map<Key, Entry, KeyHash>::iterator &found) {
    found = entries_.find(record.key);
    return found != entries_.end() && found->second.serial == record.serial;
}

void LocalUsers::dropOldest() {
    auto found = entries_.end();
    if (latest(order_.front(), found))
        entries_.erase(found);
    order_.pop_front();
}

void LocalUsers::forgetOld(double now) {
    while (!order_.empty() && (now - order_.front().at >= seconds_ || now < order_.front().at))
        dropOldest();
}

void LocalUsers::remember(const Key &key, Entry entry) {
    if (entries_.find(key) == entries_.end()) {
        while (entries_.size() >= max_ && !order_.empty())
            dropOldest();
    }
    entry.serial = ++serial_;
    entries_[key] = entry;
    order_.push_back(Record{entry.at, entry.serial, key});
    // Records of keys looked up again are dropped in one pass now and then,
    // so a sender whose socket keeps changing cannot grow them without end.
    if (order_.size() > 2 * max_) {
        std::deque<Record> kept;
        auto found = entries_.end();
        for (const Record &record : order_) {
            if (latest(record, found))
                kept.push_back(record);
        }
        order_.swap(kept);
    }
}

std::string LocalUsers::refusal(Transport transport, const Endpoint &from, const Endpoint &to,
                                double now) {
    const SocketOwner found =
        transport == Transport::Tcp ? connectionOwner(from, to, now) : datagramOwner(from, to, now);
    switch (found.kind) {
    case SocketOwner::Kind::Ours:
        return {};
    case SocketOwner::Kind::Other:
        return "sent by another user of this machine (" + found.who + ")";
    case SocketOwner::Kind::Gone:
        return "sent by another user of this machine, or by a socket closed before its user "
               "could be told";
    case SocketOwner::Kind::Failed:
        break;
    }
    return "the sender's user could not be told (" + found.who + ")";
}

SocketOwner LocalUsers::connectionOwner(const Endpoint &from, const Endpoint &to, double now) {
    // Once for each connection, when it opens: nothing to remember.
    if (!local(from.address, now))
        return {SocketOwner::Kind::Ours, {}, 0};
    ++lookups_;
    return owners_->owner(Transport::Tcp, from, to);
}

SocketOwner LocalUsers::datagramOwner(const Endpoint &from, const Endpoint &to, double now) {
    forgetOld(now);
    const Key key{from.address, to.address, from.port, to.port};
    const auto known = entries_.find(key);
    if (known != entries_.end()) {
        if (known->second.remote)
            return {SocketOwner::Kind::Ours, {}, 0};
        // Still the socket looked up (or the system cannot tell cheaply):
        // what was found stands. Another socket there is looked up afresh.
        const std::optional<uint64_t> socket = owners_->current(from, to);
        if (!socket || *socket == known->second.owner.socket)
            return known->second.owner;
        entries_.erase(known);
    }
    if (!local(from.address, now)) {
        remember(key, Entry{now, true, {}, 0});
        return {SocketOwner::Kind::Ours, {}, 0};
    }
    ++lookups_;
    SocketOwner found = owners_->owner(Transport::Udp, from, to);
    // Gone and failed are asked again: the next message may tell.
    if (found.kind == SocketOwner::Kind::Ours || found.kind == SocketOwner::Kind::Other)
        remember(key, Entry{now, false, found, 0});
    return found;
}

} // namespace wl::relay
