// The relay's HTTP side (--http): the API and the remote page, on standalone
// Asio in the relay's own thread, so it touches the Relay as the OSC side
// does. Every request needs the token (token.h) and a Host that names this
// relay; nothing grants cross-site access.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "channel/tool_side.h"
#include "farcuerelay/live/live_watch.h"
#include "farcuerelay/relay.h"

namespace asio {
class io_context;
}

namespace wl::relay {

struct HttpSettings {
    std::string token;
    std::vector<std::string> hosts; // --http-host names, besides the addresses
    std::string page;               // the remote page's HTML
    double requestSeconds;          // a request must arrive whole within this
};

class HttpServer {
  public:
    // The event streams are served by `watch`'s looks (it outlives this).
    HttpServer(asio::io_context &io, channel::ToolSide &side, LiveWatch &watch, DecisionLog &log,
               HttpSettings settings);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // As OscServer::open: every address on `port`, or nothing and why.
    bool open(const std::vector<std::string> &addresses, unsigned short port, std::string &why);
    std::vector<std::string> listening() const;
    unsigned short port() const;
    void start(Relay &relay);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// "a%20b" -> "a b"; false on a broken escape.
bool percentDecode(const std::string &text, std::string &out);

} // namespace wl::relay
