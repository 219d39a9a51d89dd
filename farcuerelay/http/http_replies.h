// What the HTTP side answers: a reply's status, body and headers, and the
// bytes they make, with the headers every answer carries.
#pragma once

#include <string>

namespace wl::relay {

inline constexpr char kJsonType[] = "application/json; charset=utf-8";

struct Reply {
    int status = 200;
    std::string body;
    std::string type = kJsonType;
    std::string extra;   // more header lines, each ending in CRLF
    bool stream = false; // the request opens an event stream, which follows
    bool waits = false;  // a confirmed set waits: the reply comes when it is decided
    std::string refused; // why the request was turned away, for the log
};

// The status line's words for `status` ("Not Found"), for the HTTP side
// and OSCQuery alike.
const char *statusReason(int status);
// {"error":WHY} as the reply of `status`.
Reply errorReply(int status, const std::string &why, std::string extra = "");
// The reply's bytes: status line, headers (no caching, no sniffing, no
// framing, no referrer), body; "Connection: close" unless `keepAlive`.
std::string replyBytes(const Reply &reply, bool keepAlive);
// The head of an event stream's answer.
std::string streamHead();

} // namespace wl::relay
