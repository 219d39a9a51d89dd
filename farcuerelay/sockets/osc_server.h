// The relay's sockets (standalone Asio): one UDP socket and one TCP listener
// per listening address, all on one port, served by one thread. Packets go to
// the Relay; its replies come back here to be sent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "farcuerelay/limits.h"
#include "farcuerelay/relay.h"

namespace asio {
class io_context;
}

namespace wl::relay {

// The addresses listened on when none is named: the loopback ones.
const std::vector<std::string> &defaultListenAddresses();

class OscServer {
  public:
    // `packetSeconds`: how long a TCP connection may go without a whole
    // packet before it is closed (tests shorten it).
    OscServer(asio::io_context &io, DecisionLog &log, double packetSeconds = kTcpIdleSeconds);
    ~OscServer();
    OscServer(const OscServer &) = delete;
    OscServer &operator=(const OscServer &) = delete;

    // Binds every address on `port` (0: one free port, the same for all),
    // UDP and TCP. False with why ("127.0.0.1:24681: address in use") when
    // any of them fails; then nothing listens.
    bool open(const std::vector<std::string> &addresses, unsigned short port, std::string &why);
    // "127.0.0.1:24681", "[::1]:24681": what open() bound.
    std::vector<std::string> listening() const;
    unsigned short port() const;

    // Starts serving `relay` (which answers through this server).
    void start(Relay &relay);
    // The HTTP side's port (0: none), which the log names when a browser
    // opens this port instead.
    void setHttpPort(unsigned short port);
    // The reply side, for the Relay's constructor.
    ReplySink &replies();
    // One packet pushed to a TCP connection unasked (feedback). False when it
    // is gone, or has just been closed for leaving kMaxQueuedPushBytes unread.
    bool push(uint64_t connection, const osc::Bytes &packet);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace wl::relay
