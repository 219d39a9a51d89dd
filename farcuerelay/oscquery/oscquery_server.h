// The relay's OSCQuery side (--oscquery): HTTP GETs of its tree and
// HOST_INFO, and WebSockets for LISTEN, on standalone Asio in the relay's own
// thread, on a port of its own. OSCQuery has no token: only senders that
// --allow admits are served, each request and WebSocket message charged to
// the sender's rate like a message. It only reads; sets go through OSC.
// A Host must name this relay and a WebSocket's Origin (a browser's page)
// must be this relay too, so that no web page the user opens reads it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "farcuerelay/live/live_watch.h"
#include "farcuerelay/oscquery/address_space.h"
#include "farcuerelay/relay.h"

namespace asio {
class io_context;
}

namespace wl::relay {

struct OscQuerySettings {
    HostInfo info;
    // Names a Host may give besides the addresses (this machine's name and
    // its Zeroconf name, NAME.local); compared without case.
    std::vector<std::string> hostNames;
    double requestSeconds;  // a request must arrive whole within this
    double pingSeconds = 0; // 0: kWebSocketPingSeconds (tests shorten it)
};

class OscQueryServer {
  public:
    // The tree is read from `watch` (it outlives this).
    OscQueryServer(asio::io_context &io, LiveWatch &watch, DecisionLog &log,
                   OscQuerySettings settings);
    ~OscQueryServer();
    OscQueryServer(const OscQueryServer &) = delete;
    OscQueryServer &operator=(const OscQueryServer &) = delete;

    // As OscServer::open: every address on `port`, or nothing and why.
    bool open(const std::vector<std::string> &addresses, unsigned short port, std::string &why);
    std::vector<std::string> listening() const;
    unsigned short port() const;
    void start(Relay &relay);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace wl::relay
