#include "farcuerelay/http/http_routes.h"

#include <cctype>
#include <cmath>

#include "farcuerelay/http/event_streams.h"
#include "farcuerelay/http/token.h"
#include "text/json_text.h"
#include "text/markup_text.h"
#include "text/readable_text.h"

namespace wl::relay {
namespace {

// "Bearer TOKEN" -> TOKEN; empty when the header is anything else.
std::string bearer(const std::string &authorization) {
    const std::string scheme = "Bearer ";
    if (authorization.size() <= scheme.size())
        return {};
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(authorization[i])) !=
            std::tolower(static_cast<unsigned char>(scheme[i])))
            return {};
    return authorization.substr(scheme.size());
}

std::string lower(std::string text) {
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

Reply only(const char *method) {
    return errorReply(405, std::string(method) + " only", std::string("Allow: ") + method + "\r\n");
}

// A refusal before any event is reached, answered and logged.
Reply refused(int status, const std::string &why, std::string extra = "") {
    Reply r = errorReply(status, why, std::move(extra));
    r.refused = why;
    return r;
}

// The query's confirm=MS: 0 when absent, -1 when it is not a whole number
// from 1 to kMaxConfirmMs given once.
int32_t confirmOf(const std::string &target) {
    const size_t mark = target.find('?');
    if (mark == std::string::npos)
        return 0;
    const std::string query = target.substr(mark + 1);
    int32_t ms = 0;
    for (size_t at = 0; at <= query.size();) {
        size_t end = query.find('&', at);
        if (end == std::string::npos)
            end = query.size();
        const std::string pair = query.substr(at, end - at);
        at = end + 1;
        if (pair.rfind("confirm=", 0) != 0 && pair != "confirm")
            continue;
        const std::string digits = pair.substr(std::min(pair.size(), sizeof "confirm=" - 1));
        if (ms != 0 || digits.empty() || digits.size() > 6 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return -1;
        ms = std::stoi(digits);
        if (ms < 1 || ms > channel::kMaxConfirmMs)
            return -1;
    }
    return ms;
}

// Text from outside for an HTML page: on one line as the log shows it, the
// characters HTML reads as markup escaped.
std::string htmlText(const std::string &bytes) {
    return text::markupText(text::readableText(bytes));
}

// A browser that opened the page by a name the relay does not answer to
// (its address bar asks for HTML; an API client gets JSON): what to do
// instead, in words. The relay's addresses are not listed: a page of a
// hostile site that rebound its name to this machine reads this too.
Reply foreignHostPage(const std::string &host, const std::string &why) {
    // "showpc.local:24682" -> "showpc.local", "[fd00::1]:24682" -> "[fd00::1]".
    const size_t end = !host.empty() && host[0] == '[' ? host.find(']') : host.find(':');
    const std::string name =
        host.substr(0, end == std::string::npos ? end : end + (host[0] == '[' ? 1 : 0));
    Reply r;
    r.status = 421;
    r.type = "text/html; charset=utf-8";
    r.extra = "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
              "frame-ancestors 'none'; form-action 'none'\r\n";
    r.refused = why;
    r.body = "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
             "<title>Farcue relay: open it by another name</title>"
             "<style>body{font:16px/1.5 system-ui,sans-serif;margin:1.5em;max-width:38em}"
             "code{overflow-wrap:anywhere}</style></head><body>"
             "<h1>Open the page by another name</h1>"
             "<p>This relay does not answer to <code>" +
             htmlText(host.empty() ? std::string("(no name)") : host) +
             "</code>: a name it does not know could be another site's, pointed at this "
             "machine.</p><p>Open the page by this machine's address, its own name or "
             "<code>localhost</code> on the machine itself. On the relay's machine, "
             "<code>farcuerelay link</code> prints the whole link for a phone, token "
             "included.</p><p>To open it by this name, start the relay with "
             "<code>--http-host " +
             htmlText(name.empty() ? std::string("NAME") : name) +
             "</code> as well.</p></body></html>\n";
    return r;
}

} // namespace

Reply verdictReply(const channel::ConfirmVerdict &v, const std::string &name) {
    using Outcome = channel::ConfirmVerdict::Outcome;
    Reply r;
    if (v.outcome == Outcome::taken) {
        r.body = text::JsonObject()
                     .boolean("taken", true)
                     .number("ms", std::lround(v.seconds * 1000))
                     .string("name", name)
                     .text() +
                 "\n";
        return r;
    }
    r.status = v.outcome == Outcome::cannotConfirm ? 424 : 409;
    r.body =
        text::JsonObject()
            .boolean("taken", false)
            .boolean("withdrawn", v.withdrawal == channel::ConfirmVerdict::Withdrawal::withdrawn)
            .string("reason", channel::whyWord(v.why))
            .string("why", v.text(text::quotedText(name)))
            .string("name", name)
            .text() +
        "\n";
    return r;
}

std::string requestWhat(const RequestReader &request) {
    const std::string target = request.target();
    return request.method() + " " + target.substr(0, target.find('?'));
}

bool percentDecode(const std::string &text, std::string &out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        auto digit = [](char c) {
            return c >= '0' && c <= '9'   ? c - '0'
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
        };
        if (i + 2 >= text.size())
            return false;
        const int high = digit(text[i + 1]), low = digit(text[i + 2]);
        if (high < 0 || low < 0)
            return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// Whether the Host names this relay: the address the connection came to, or
// a --http-host name, with this port or none. Anything else may be a hostile
// name rebound to this machine.
bool HttpRoutes::hostIsOurs(const HttpConnection &c, const std::string &host,
                            unsigned short port) const {
    const std::string suffix = ":" + std::to_string(port);
    const std::string h = lower(host);
    if (h == c.localHost())
        return true;
    std::string name = h;
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.resize(name.size() - suffix.size());
    for (const std::string &allowed : settings_.hosts)
        if (name == lower(allowed))
            return true;
    return name == "localhost" && isLoopback(c.source().address);
}

Reply HttpRoutes::route(const HttpConnection &c, unsigned short port, Relay &relay,
                        LaterReply later) {
    const RequestReader &request = c.request();
    const std::string method = request.method();
    const std::string target = request.target();
    const std::string path = target.substr(0, target.find('?'));
    size_t hosts = 0;
    const std::string host = request.field("Host", &hosts);
    // A preflight asks leave for a cross-site request: never given.
    if (method == "OPTIONS")
        return refused(403, "cross-site requests are not allowed");
    if (hosts != 1 || !hostIsOurs(c, host, port)) {
        const std::string why = "Host " + host + " is not this relay (see --http-host)";
        if (request.field("Accept").find("text/html") != std::string::npos)
            return foreignHostPage(host, why);
        return refused(421, why);
    }
    if (path == "/") {
        if (method != "GET" && method != "HEAD")
            return only("GET");
        // The page holds no secret: it reads the token from its address.
        Reply page;
        page.body = method == "HEAD" ? std::string() : settings_.page;
        page.type = "text/html; charset=utf-8";
        page.extra = "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; "
                     "style-src 'unsafe-inline'; connect-src 'self'; img-src data:; "
                     "frame-ancestors 'none'; form-action 'none'\r\n";
        return page;
    }
    if (path.rfind("/api/", 0) != 0)
        return errorReply(404, "no such page");
    size_t authorizations = 0;
    const std::string given = bearer(request.field("Authorization", &authorizations));
    if (authorizations != 1 || !sameToken(given, settings_.token)) {
        std::string why = given.empty() ? "no token" : "wrong token";
        if (target.find("token=") != std::string::npos)
            why += " (a token in the address is not read: send Authorization: Bearer TOKEN)";
        return refused(401, why, "WWW-Authenticate: Bearer\r\n");
    }
    const Permits permits = [&relay](const std::string &name) { return relay.permits(name); };
    if (path == "/api/events") {
        if (method != "GET")
            return only("GET");
        std::vector<channel::LiveEvent> live;
        if (!side_.list(live))
            return errorReply(503, "the live events cannot be listed");
        Reply r;
        r.body = eventsJson(live, permits) + "\n";
        return r;
    }
    if (path == "/api/link") {
        if (method != "GET")
            return only("GET");
        return phoneLinks(port);
    }
    if (path == "/api/events/stream") {
        if (method != "GET")
            return only("GET");
        Reply r;
        r.stream = true;
        return r;
    }
    return action(c, path, relay, std::move(later));
}

// The page's addresses for a phone, the token left for the page to add.
Reply HttpRoutes::phoneLinks(unsigned short port) const {
    std::string links;
    for (const std::string &host : settings_.phone.hosts)
        links += (links.empty() ? "" : ",") + text::jsonString(pageAddress(host, port));
    Reply r;
    r.body = text::JsonObject()
                 .json("links", "[" + links + "]")
                 .string("why", settings_.phone.why)
                 .text() +
             "\n";
    return r;
}

Reply HttpRoutes::action(const HttpConnection &c, const std::string &path, Relay &relay,
                         LaterReply later) {
    const std::string prefix = "/api/events/";
    if (path.rfind(prefix, 0) != 0)
        return errorReply(404, "no such API");
    // NAME alone reads the event; NAME/VERB acts on it. A name holding a
    // slash comes escaped (%2F); one named "stream" is read as %73tream.
    const std::string rest = path.substr(prefix.size());
    const size_t slash = rest.rfind('/');
    const std::string verb = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    if (slash != std::string::npos && verb != "set" && verb != "reset" && verb != "toggle")
        return errorReply(404, "no such API");
    const std::string method = c.request().method();
    // A link or a prefetch must never trigger.
    if (verb.empty() ? method != "GET" : method != "POST")
        return only(verb.empty() ? "GET" : "POST");
    // A NUL would end the name early at the channel: another event.
    std::string name;
    if (!percentDecode(rest.substr(0, slash), name) || name.empty() ||
        name.find('\0') != std::string::npos)
        return refused(400, "a bad event name in the path");
    if (verb.empty())
        return oneEvent(name, relay);
    const int32_t confirm = confirmOf(c.request().target());
    if (confirm < 0)
        return refused(400, "confirm takes the milliseconds to wait, a whole number from 1 to " +
                                std::to_string(channel::kMaxConfirmMs));
    if (confirm > 0 && (verb != "set" || !later))
        return refused(400, "confirm is for a set only");
    Target target;
    target.name = name;
    target.action = verb == "reset" ? Action::Reset : Action::Set;
    // A toggle is carried out as a toggle mapping's press: set or reset as
    // the relay finds the event.
    if (verb == "toggle")
        target.trigger = Trigger::Toggle;
    ConfirmAnswer answer;
    if (confirm > 0)
        answer = [later = std::move(later), opened = openedName(name)](
                     const channel::ConfirmVerdict &v) { later(verdictReply(v, opened)); };
    const ActOutcome o =
        relay.act(c.source(), requestWhat(c.request()), target, confirm, std::move(answer));
    if (confirm > 0 && o.verdict.done() &&
        o.verdict.outcome != channel::ConfirmVerdict::Outcome::setFailed)
        return verdictReply(o.verdict, o.name);
    if (confirm > 0 && o.result == Result::Done) {
        Reply r;
        r.waits = true;
        return r;
    }
    if (o.full)
        return errorReply(503, o.why);
    switch (o.result) {
    case Result::Done: {
        Reply r;
        r.body =
            text::JsonObject().string("done", actionWord(o.action)).string("name", o.name).text() +
            "\n";
        return r;
    }
    case Result::NoSuchEvent:
        return errorReply(404, "no such event" + (o.hint.empty() ? "" : " " + o.hint));
    case Result::Refused:
        return errorReply(403, o.why);
    default:
        return errorReply(500, o.why);
    }
}

// One event, as the listing shows each: its instances' report ("mode",
// "holders", "takes", each null when the event has no report to read), and
// "running" null, which one read cannot tell.
Reply HttpRoutes::oneEvent(const std::string &name, Relay &relay) const {
    channel::LiveEvent e;
    std::string hint;
    if (!relay.look(name, e, hint))
        return errorReply(404, "no such event" + (hint.empty() ? "" : " " + hint));
    Reply r;
    r.body = eventJson(e, Running::unknown,
                       [&relay](const std::string &n) { return relay.permits(n); }) +
             "\n";
    return r;
}

} // namespace wl::relay
