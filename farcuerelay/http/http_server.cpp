#include "farcuerelay/http/http_server.h"

#include <asio.hpp>
#include <cctype>
#include <chrono>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "farcuerelay/http/event_streams.h"
#include "farcuerelay/http/http_request.h"
#include "farcuerelay/http/token.h"
#include "farcuerelay/limits.h"
#include "farcuerelay/live/live_hint.h"
#include "farcuerelay/platform.h"
#include "farcuerelay/sockets/socket_words.h"

namespace wl::relay {
namespace {

using asio::ip::tcp;
using nlohmann::json;

const char *reason(int status) {
    switch (status) {
    case 200:
        return "OK";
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
    case 421:
        return "Misdirected Request";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

// Names may hold any bytes; JSON carries what is not UTF-8 as U+FFFD.
std::string jsonText(const json &j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string errorBody(const std::string &why) { return jsonText(json{{"error", why}}) + "\n"; }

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

} // namespace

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

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl>, StreamTransport {
    struct Connection {
        explicit Connection(asio::io_context &io, tcp::socket s)
            : socket(std::move(s)), deadline(io), reader(kMaxHttpHeaderBytes, kMaxHttpBodyBytes) {}
        tcp::socket socket;
        asio::steady_timer deadline;
        RequestReader reader;
        Source source;
        std::string localHost; // the address it came to, as a Host names it
        std::string in;
        std::array<char, 4096> buffer{};
        std::deque<std::string> out;
        size_t queued = 0;
        bool writing = false, closing = false, stream = false, closed = false;
        uint64_t id = 0; // its stream's, for EventStreams
    };
    using Link = std::shared_ptr<Connection>;

    Impl(asio::io_context &context, channel::ToolSide &s, LiveWatch &watch, DecisionLog &l,
         HttpSettings w)
        : io(context), side(s), log(l), settings(std::move(w)),
          permits([this](const std::string &name) { return relay->permits(name); }),
          eventStreams(std::make_unique<EventStreams>(watch, *this, permits)) {}

    asio::io_context &io;
    channel::ToolSide &side;
    DecisionLog &log;
    HttpSettings settings;
    Relay *relay = nullptr;
    Permits permits; // the relay's --names
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::vector<std::string> bound;
    unsigned short boundPort = 0;
    std::set<Link> connections;
    std::map<uint64_t, Link> streams;
    uint64_t streamsOpened = 0;
    std::unique_ptr<EventStreams> eventStreams; // until the HttpServer goes

    bool bindAll(const std::vector<asio::ip::address> &addresses, unsigned short port,
                 std::string &why) {
        acceptors.clear();
        bound.clear();
        for (const asio::ip::address &a : addresses) {
            asio::error_code e;
            auto t = std::make_unique<tcp::acceptor>(io);
            const tcp::endpoint te(a, port);
            openListener(*t, te, e);
            if (e) {
                why = endpointText(te) + " (HTTP): " + bindProblem(e);
                return false;
            }
            port = t->local_endpoint().port();
            bound.push_back(endpointText(t->local_endpoint()));
            acceptors.push_back(std::move(t));
        }
        boundPort = port;
        return true;
    }

    void accept(tcp::acceptor &acceptor) {
        acceptor.async_accept(
            [self = shared_from_this(), &acceptor](const asio::error_code &e, tcp::socket socket) {
                if (e == asio::error::operation_aborted)
                    return;
                if (!e)
                    self->admit(std::move(socket));
                self->accept(acceptor);
            });
    }

    void admit(tcp::socket socket) {
        asio::error_code e;
        const tcp::endpoint peer = socket.remote_endpoint(e);
        const tcp::endpoint local = socket.local_endpoint(e);
        if (e)
            return;
        auto c = std::make_shared<Connection>(io, std::move(socket));
        c->source.address = bytesOf(peer.address());
        c->source.text = "http " + endpointText(peer);
        c->source.ipv6Socket = peer.protocol() == tcp::v6();
        c->localHost = endpointText(local);
        if (!relay->allows(c->source)) {
            relay->refuseSender(c->source);
            c->socket.close(e);
            log.flush();
            return;
        }
        if (connections.size() >= kMaxHttpConnections) {
            relay->drop(c->source, "more than " + std::to_string(kMaxHttpConnections) +
                                       " HTTP connections: closed");
            c->socket.close(e);
            log.flush();
            return;
        }
        // Answers go out at once: with Nagle's wait, a kept-alive client's
        // next answer waits for its acknowledgement of the last.
        c->socket.set_option(tcp::no_delay(true), e);
        connections.insert(c);
        armDeadline(c);
        read(c);
    }

    // A request must arrive whole within the time, however slowly it trickles.
    void armDeadline(const Link &c) {
        c->deadline.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(settings.requestSeconds)));
        c->deadline.async_wait([self = shared_from_this(), c](const asio::error_code &e) {
            if (e || c->closed || c->stream)
                return;
            if (!c->in.empty())
                self->relay->drop(c->source, "no whole request in time: closed");
            self->close(c);
            self->log.flush();
        });
    }

    void close(const Link &c) {
        if (c->closed)
            return;
        c->closed = true;
        asio::error_code e;
        c->deadline.cancel();
        c->socket.close(e);
        connections.erase(c);
        if (c->stream) {
            streams.erase(c->id);
            if (eventStreams)
                eventStreams->close(c->id);
        }
    }

    void read(const Link &c) {
        c->socket.async_read_some(
            asio::buffer(c->buffer),
            [self = shared_from_this(), c](const asio::error_code &e, size_t n) {
                if (c->closed)
                    return;
                if (e) {
                    self->close(c);
                    return;
                }
                if (c->stream)
                    return self->read(c); // what a stream's client sends is not read
                c->in.append(c->buffer.data(), n);
                self->serve(c);
                self->log.flush();
                if (!c->closed)
                    self->read(c);
            });
    }

    void serve(const Link &c) {
        while (!c->closed && !c->closing && !c->stream && !c->in.empty()) {
            const RequestReader::State state = c->reader.feed(c->in);
            if (state == RequestReader::State::NeedMore)
                return;
            if (state == RequestReader::State::Error) {
                relay->malformed(c->source, "HTTP: " + c->reader.error());
                respond(c, c->reader.errorStatus(), errorBody(c->reader.error()), false);
                return;
            }
            const bool keep = c->reader.keepAlive();
            handle(c, keep);
            c->reader.reset();
            if (!c->stream && !c->closed)
                armDeadline(c);
        }
    }

    void respond(const Link &c, int status, const std::string &body, bool keepAlive,
                 const std::string &type = "application/json; charset=utf-8",
                 const std::string &extra = "") {
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
        head += "Content-Type: " + type + "\r\n";
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        head += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                "Referrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n";
        head += extra;
        head += keepAlive ? "" : "Connection: close\r\n";
        send(c, head + "\r\n" + body);
        if (!keepAlive)
            c->closing = true;
    }

    void send(const Link &c, std::string bytes) {
        if (c->closed)
            return;
        if (c->queued + bytes.size() > kMaxQueuedHttpBytes) {
            relay->drop(c->source, "does not read its stream: closed");
            close(c);
            return;
        }
        c->queued += bytes.size();
        c->out.push_back(std::move(bytes));
        if (!c->writing)
            write(c);
    }

    void write(const Link &c) {
        c->writing = true;
        asio::async_write(c->socket, asio::buffer(c->out.front()),
                          [self = shared_from_this(), c](const asio::error_code &e, size_t) {
                              c->writing = false;
                              if (c->closed)
                                  return;
                              if (e) {
                                  self->close(c);
                                  return;
                              }
                              c->queued -= c->out.front().size();
                              c->out.pop_front();
                              if (!c->out.empty())
                                  self->write(c);
                              else if (c->closing)
                                  self->close(c);
                          });
    }

    // Whether the Host names this relay: the address the connection came
    // to, or a --http-host name, with this port or none. Anything else may
    // be a hostile name rebound to this machine.
    bool hostIsOurs(const Connection &c, const std::string &host) const {
        const std::string port = ":" + std::to_string(boundPort);
        const std::string h = lower(host);
        if (h == c.localHost)
            return true;
        std::string name = h;
        if (name.size() > port.size() &&
            name.compare(name.size() - port.size(), port.size(), port) == 0)
            name.resize(name.size() - port.size());
        for (const std::string &allowed : settings.hosts)
            if (name == lower(allowed))
                return true;
        return name == "localhost" && isLoopback(c.source.address);
    }

    void handle(const Link &c, bool keep) {
        const std::string method = c->reader.method();
        const std::string target = c->reader.target();
        const std::string path = target.substr(0, target.find('?'));
        const std::string what = method + " " + path;
        size_t hosts = 0;
        const std::string host = c->reader.field("Host", &hosts);
        // A preflight asks leave for a cross-site request: never given.
        if (method == "OPTIONS") {
            refuse(c, what, 403, "cross-site requests are not allowed", keep);
            return;
        }
        if (hosts != 1 || !hostIsOurs(*c, host)) {
            refuse(c, what, 421, "Host " + host + " is not this relay (see --http-host)", keep);
            return;
        }
        if (path == "/") {
            if (method != "GET" && method != "HEAD")
                return respond(c, 405, errorBody("GET only"), keep, "application/json",
                               "Allow: GET\r\n");
            // The page holds no secret: it reads the token from its address.
            respond(c, 200, method == "HEAD" ? std::string() : settings.page, keep,
                    "text/html; charset=utf-8",
                    "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; "
                    "style-src 'unsafe-inline'; connect-src 'self'; img-src data:; "
                    "frame-ancestors 'none'; form-action 'none'\r\n");
            return;
        }
        if (path.rfind("/api/", 0) != 0) {
            respond(c, 404, errorBody("no such page"), keep);
            return;
        }
        size_t authorizations = 0;
        const std::string given = bearer(c->reader.field("Authorization", &authorizations));
        if (authorizations != 1 || !sameToken(given, settings.token)) {
            std::string why = given.empty() ? "no token" : "wrong token";
            if (target.find("token=") != std::string::npos)
                why += " (a token in the address is not read: send Authorization: Bearer TOKEN)";
            refuse(c, what, 401, why, keep, "WWW-Authenticate: Bearer\r\n");
            return;
        }
        if (path == "/api/events" || path == "/api/events/stream") {
            if (method != "GET")
                return respond(c, 405, errorBody("GET only"), keep, "application/json",
                               "Allow: GET\r\n");
            if (!relay->admit(c->source))
                return respond(c, 429, errorBody("over the rate limit"), keep);
            if (path == "/api/events")
                return listing(c, keep);
            return subscribe(c);
        }
        const std::string prefix = "/api/events/";
        const size_t slash = path.rfind('/');
        const std::string verb = path.substr(slash + 1);
        if (path.rfind(prefix, 0) != 0 || slash < prefix.size() ||
            (verb != "set" && verb != "reset"))
            return respond(c, 404, errorBody("no such API"), keep);
        // A link or a prefetch must never trigger.
        if (method != "POST")
            return respond(c, 405, errorBody("POST only"), keep, "application/json",
                           "Allow: POST\r\n");
        // A NUL would end the name early at the channel: another event.
        std::string name;
        if (!percentDecode(path.substr(prefix.size(), slash - prefix.size()), name) ||
            name.empty() || name.find('\0') != std::string::npos) {
            refuse(c, what, 400, "a bad event name in the path", keep);
            return;
        }
        std::string hint;
        const Action action = verb == "set" ? Action::Set : Action::Reset;
        switch (relay->act(c->source, what, name, action, hint)) {
        case Relay::ActResult::Done:
            return respond(c, 200, jsonText(json{{"name", name}, {"done", verb}}) + "\n", keep);
        case Relay::ActResult::NoSuchEvent:
            return respond(c, 404, errorBody("no such event" + (hint.empty() ? "" : " " + hint)),
                           keep);
        case Relay::ActResult::NotPermitted:
            return respond(c, 403, errorBody("not among --names"), keep);
        case Relay::ActResult::OverRate:
            return respond(c, 429, errorBody("over the rate limit"), keep);
        case Relay::ActResult::Failed:
            return respond(c, 500, errorBody("the " + verb + " call failed"), keep);
        }
    }

    void refuse(const Link &c, const std::string &what, int status, const std::string &why,
                bool keep, const std::string &extra = "") {
        if (!relay->refuse(c->source, what, why))
            return respond(c, 429, errorBody("over the rate limit"), keep);
        respond(c, status, errorBody(why), keep, "application/json; charset=utf-8", extra);
    }

    void listing(const Link &c, bool keep) {
        std::vector<channel::LiveEvent> live;
        if (!side.list(live))
            return respond(c, 503, errorBody("the live events cannot be listed"), keep);
        respond(c, 200, eventsJson(live, permits) + "\n", keep);
    }

    void subscribe(const Link &c) {
        if (streams.size() >= kMaxHttpStreams) {
            respond(c, 503, errorBody("already " + std::to_string(kMaxHttpStreams) + " streams"),
                    false);
            return;
        }
        c->stream = true;
        c->id = ++streamsOpened;
        c->deadline.cancel();
        streams.emplace(c->id, c);
        send(c, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                "X-Content-Type-Options: nosniff\r\nConnection: keep-alive\r\n\r\n");
        eventStreams->open(c->id);
    }

    void toStream(uint64_t stream, const std::string &text) override {
        const auto s = streams.find(stream);
        if (s != streams.end())
            send(s->second, text);
    }
};

HttpServer::HttpServer(asio::io_context &io, channel::ToolSide &side, LiveWatch &watch,
                       DecisionLog &log, HttpSettings settings)
    : impl_(std::make_shared<Impl>(io, side, watch, log, std::move(settings))) {}

HttpServer::~HttpServer() {
    asio::error_code e;
    for (auto &a : impl_->acceptors)
        a->close(e);
    for (const auto &c : std::set<Impl::Link>(impl_->connections))
        impl_->close(c);
    // Handlers that outlive this find their connections closed: nothing
    // reaches the streams after.
    impl_->eventStreams.reset();
}

bool HttpServer::open(const std::vector<std::string> &addresses, unsigned short port,
                      std::string &why) {
    std::vector<asio::ip::address> parsed;
    for (const std::string &text : addresses) {
        asio::error_code e;
        parsed.push_back(asio::ip::make_address(text, e));
        if (e) {
            why = text + ": not an IPv4 or IPv6 address";
            return false;
        }
    }
    for (int attempt = 0; attempt < (port == 0 ? 20 : 1); ++attempt)
        if (impl_->bindAll(parsed, port, why))
            return true;
    impl_->acceptors.clear();
    return false;
}

std::vector<std::string> HttpServer::listening() const { return impl_->bound; }
unsigned short HttpServer::port() const { return impl_->boundPort; }

void HttpServer::start(Relay &relay) {
    impl_->relay = &relay;
    for (auto &a : impl_->acceptors)
        impl_->accept(*a);
}

} // namespace wl::relay
