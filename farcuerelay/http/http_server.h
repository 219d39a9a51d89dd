// The relay's HTTP side (--http): the API and the remote page, on standalone
// Asio in the relay's own thread, so it touches the Relay as the OSC side
// does. This is its listener: it binds, takes connections through the
// relay's gate, and holds them and their event streams; a connection
// (http_connection.h) reads requests, the routes (http_routes.h) answer
// them. Every request needs the token (token.h) and a Host that names this
// relay; nothing grants cross-site access.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "channel/tool_side.h"
#include "farcuerelay/http/http_routes.h"
#include "farcuerelay/live/live_watch.h"
#include "farcuerelay/relay.h"

namespace asio {
class io_context;
}

namespace wl::relay {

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
    // Starts serving through `relay`, which outlives this.
    void start(Relay &relay);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace wl::relay
