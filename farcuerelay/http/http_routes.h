// The HTTP side's requests, once the gate has let them in: each judged in
// one order (a cross-site preflight, the Host, the page, the token, then the
// API's routes) and turned into its reply. Every set, reset and toggle is
// the relay's one action (Relay::act), as an OSC message's is.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "channel/tool_side.h"
#include "farcuerelay/http/http_connection.h"
#include "farcuerelay/http/http_replies.h"
#include "farcuerelay/http/phone_link.h"
#include "farcuerelay/relay.h"

namespace wl::relay {

// A reply that comes after its request was routed.
using LaterReply = std::function<void(const Reply &)>;

struct HttpSettings {
    std::string token;
    std::vector<std::string> hosts; // --http-host names, besides the addresses
    std::string page;               // the remote page's HTML
    double requestSeconds;          // a request must arrive whole within this
    PhoneHosts phone;               // where a phone opens the page (GET /api/link)
};

class HttpRoutes {
  public:
    HttpRoutes(const HttpSettings &settings, channel::ToolSide &side)
        : settings_(settings), side_(side) {}

    // The reply to the whole request on `c`, which came to the relay's
    // `port`: its sets and resets carried out by `relay`. A reply with
    // `stream` set asks for an event stream; one with `refused` set turned
    // the request away before any event, and is for the log. One with
    // `waits` set is a confirmed set (POST .../set?confirm=MS), whose reply
    // goes to `later` once it is decided.
    Reply route(const HttpConnection &c, unsigned short port, Relay &relay,
                LaterReply later = nullptr);

  private:
    bool hostIsOurs(const HttpConnection &c, const std::string &host, unsigned short port) const;
    Reply phoneLinks(unsigned short port) const;
    Reply action(const HttpConnection &c, const std::string &path, Relay &relay, LaterReply later);
    Reply oneEvent(const std::string &name, Relay &relay) const;

    const HttpSettings &settings_;
    channel::ToolSide &side_;
};

// A confirmed set's reply: 200 {"taken":true,"ms":N,"name":...} when an
// instance took it; otherwise {"taken":false,"withdrawn":...,"reason":WORD,
// "why":...,"name":...}, 409 when none took it in time, 424 when it cannot
// be confirmed (nothing reports on the event).
Reply verdictReply(const channel::ConfirmVerdict &verdict, const std::string &name);

// What the log shows of a request: "POST /api/events/GO/set".
std::string requestWhat(const RequestReader &request);

// "a%20b" -> "a b"; false on a broken escape.
bool percentDecode(const std::string &text, std::string &out);

} // namespace wl::relay
