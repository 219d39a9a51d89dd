/*
 * Turns a Reply into HTTP/1.1 bytes and supplies status words and the JSON error body; every reply
 * built by replyBytes carries the same caching, sniffing, referrer and framing headers.
 */
#include "farcuerelay/http/http_replies.h"

#include "text/json_text.h"

namespace wl::relay {

const char *statusReason(int status) {
    switch (status) {
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Content Too Large";
    case 409:
        return "Conflict";
    case 421:
        return "Misdirected Request";
    case 424:
        return "Failed Dependency";
    case 426:
        return "Upgrade Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    default:
        // Statuses not listed still get a word, so the status line always has one.
        return "Error";
    }
}

namespace {} // namespace

Reply errorReply(int status, const std::string &why, std::string extra) {
    Reply r;
    r.status = status;
    // why goes through text::jsonString, so the body is one JSON object followed by a newline.
    r.body = "{\"error\":" + text::jsonString(why) + "}\n";
    r.extra = std::move(extra);
    return r;
}

std::string replyBytes(const Reply &reply, bool keepAlive) {
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + statusReason(reply.status) + "\r\n";
    head += "Content-Type: " + reply.type + "\r\n";
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    head += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
            "Referrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n";
    // extra is appended as it stands, so each of its lines must already end in CRLF; the empty
    // line added below ends the head.
    head += reply.extra;
    head += keepAlive ? "" : "Connection: close\r\n";
    return head + "\r\n" + reply.body;
}

std::string streamHead() {
    // No Content-Length is sent, since the stream's events keep following for as long as the
    // connection stays open.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
           "X-Content-Type-Options: nosniff\r\nConnection: keep-alive\r\n\r\n";
}

} // namespace wl::relay
