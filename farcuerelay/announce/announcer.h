// The platform's Zeroconf responder announcing the relay: Avahi's client
// library and its daemon on Linux (announcer_posix.cpp), DnsServiceRegister
// on Windows 10 and later (announcer_win32.cpp), looked up when the relay
// starts so that it runs on where there is none. Never a responder of our
// own: two on one machine would answer for each other's names.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "farcuerelay/announce/announcement.h"

namespace asio {
class io_context;
}

namespace wl::relay {

class Announcer {
  public:
    // `told` runs on `io`'s thread with one line for the log each time the
    // announcement's state changes after start(), and whether the relay is
    // announced now.
    using Told = std::function<void(const std::string &line, bool announced)>;
    Announcer(asio::io_context &io, Told told);
    // Withdraws what was announced.
    ~Announcer();
    Announcer(const Announcer &) = delete;
    Announcer &operator=(const Announcer &) = delete;

    enum class Start {
        Announcing,  // under way: told() says when it is done or fails
        Waiting,     // the responder is not running yet; announced once it is
        Unavailable, // nothing to announce with: never announced
    };
    // Starts announcing; `why` says why not for Waiting and Unavailable.
    Start start(const Announcement &announcement, std::string &why);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace wl::relay
