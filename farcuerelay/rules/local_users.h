// Which user of this machine sent a message: the owner of the socket it came
// from, as the system tells it (Linux: the kernel's socket diagnostics;
// Windows: the process that owns the endpoint, and that process's user). The
// relay carries out messages from this machine only when its own user's
// programs sent them: another user's programs must not reach that user's
// events through it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "farcuerelay/rules/allow_list.h"

namespace wl::relay {

enum class Transport { Udp, Tcp };

struct Endpoint {
    AddressBytes address{}; // IPv4 as ::ffff:a.b.c.d, as everywhere in the relay
    unsigned short port = 0;
};

// What the system says about the socket that sent a message.
struct SocketOwner {
    enum class Kind {
        Ours,   // this user's, and no other user's socket could have sent it
        Other,  // another user's (`who` says whose)
        Gone,   // no socket sends from there any more: closed before it was looked up
        Failed, // the system did not answer (`who` says why)
    };
    Kind kind = Kind::Gone;
    std::string who; // "uid 65534", "account STUDIO\\bob"
    // The system's name for the socket found (Linux: its cookie, never
    // reused), so a remembered owner can be checked cheaply; 0: none.
    uint64_t socket = 0;
};

// The platform's part: one implementation a system, and stand-ins in tests.
class SocketOwners {
  public:
    virtual ~SocketOwners() = default;
    // The owner of the socket that sent from `from` to `to` (the relay's
    // socket). UDP: every socket that could have sent from there counts (two
    // may share a port), and all must be this user's for Ours. TCP: the one
    // connected socket.
    virtual SocketOwner owner(Transport transport, const Endpoint &from, const Endpoint &to) = 0;
    // UDP: the name of the socket that would send from `from` to `to` now,
    // found cheaply (Linux: one kernel query), 0 when there is none; nullopt
    // where the system has no cheap way (Windows), and a remembered owner then
    // stands for its time.
    virtual std::optional<uint64_t> current(const Endpoint &from, const Endpoint &to) = 0;
    // This machine's own addresses, loopback aside: a sender there is local.
    virtual std::vector<AddressBytes> machineAddresses() = 0;
};

// The system's look-up, or null with why where the system cannot tell who
// owns a socket (wine, say). Not yet tried: checkedSocketOwners() tries it.
std::unique_ptr<SocketOwners> systemSocketOwners(std::string &why);
// systemSocketOwners(), tried on a UDP and a TCP socket of the relay's own on
// loopback, which it must find and call ours; null with why when it does not.
std::unique_ptr<SocketOwners> checkedSocketOwners(std::string &why);

// The check, with what it has looked up remembered for a short while (see
// limits.h): per UDP sender address and port; TCP connections are looked up
// once each, when they open.
class LocalUsers {
  public:
    LocalUsers(std::unique_ptr<SocketOwners> owners, double rememberSeconds, size_t remembered);

    // Empty when the message from `from`, which arrived at `to`, may be
    // carried out (this user's program, or another machine's, which --allow
    // judges); otherwise why not, as a refusal's detail: "sent by another user
    // of this machine (uid 65534)". `now`: monotonic seconds.
    std::string refusal(Transport transport, const Endpoint &from, const Endpoint &to, double now);

    size_t remembered() const { return entries_.size(); }
    // Records of when each was looked up: at most twice as many.
    size_t records() const { return order_.size(); }
    // Look-ups made of the system, for tests.
    uint64_t lookups() const { return lookups_; }

  private:
    struct Key {
        AddressBytes from;
        AddressBytes to;
        unsigned short fromPort, toPort;
        bool operator==(const Key &other) const;
    };
    struct KeyHash {
        size_t operator()(const Key &key) const;
    };
    struct Entry {
        double at;
        bool remote; // another machine's sender
        SocketOwner owner;
        uint64_t serial = 0; // of its record in order_
    };
    struct Record {
        double at;
        uint64_t serial;
        Key key;
    };
    // Whether `record` is its key's latest (a key looked up again has a
    // later record of its own); then `found` points at the entry.
    bool latest(const Record &record, std::unordered_map<Key, Entry, KeyHash>::iterator &found);
    void dropOldest();

    SocketOwner connectionOwner(const Endpoint &from, const Endpoint &to, double now);
    SocketOwner datagramOwner(const Endpoint &from, const Endpoint &to, double now);
    bool local(const AddressBytes &address, double now);
    void forgetOld(double now);
    void remember(const Key &key, Entry entry);

    std::unique_ptr<SocketOwners> owners_;
    double seconds_;
    size_t max_;
    std::unordered_map<Key, Entry, KeyHash> entries_;
    // Oldest first: all are kept equally long, so this is also their order of
    // expiry.
    std::deque<Record> order_;
    uint64_t serial_ = 0;
    std::vector<AddressBytes> machine_;
    double machineAt_ = -1;
    uint64_t lookups_ = 0;
};

} // namespace wl::relay
