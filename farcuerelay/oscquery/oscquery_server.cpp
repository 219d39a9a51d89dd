/*
 * Serves OSCQuery over TCP. Each accepted connection passes the relay's gate, then reads HTTP
 * requests that AddressSpace answers, or upgrades to a WebSocket whose text commands go to
 * ListenStreams and whose pushes come back through toClient. Impl is shared, and each asynchronous
 * handler holds it and its Connection, so a handler that runs after the server is gone finds its
 * connection closed and returns. One timer per connection is the request deadline, and after an
 * upgrade the ping clock. start sets the relay that every check goes through and only accepts on
 * the acceptors open bound.
 */
#include "farcuerelay/oscquery/oscquery_server.h"

#include <asio.hpp>
#include <cctype>
#include <chrono>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "farcuerelay/http/http_replies.h"
#include "farcuerelay/http/http_request.h"
#include "farcuerelay/limits.h"
#include "farcuerelay/oscquery/listen_streams.h"
#include "farcuerelay/oscquery/websocket.h"
#include "farcuerelay/sockets/listeners.h"
#include "farcuerelay/sockets/send_queue.h"
#include "farcuerelay/sockets/socket_words.h"
#include "text/json_tree.h"

namespace wl::relay {
namespace {

using asio::ip::tcp;

std::string lower(std::string text) {
    // Goes through unsigned char, because std::tolower is undefined for negative char values.
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Whether a comma-separated header value holds `token` (without case).
bool hasToken(const std::string &value, const std::string &token) {
    size_t start = 0;
    // The bound is <= so that an empty last item is still looked at; after the last item, start is
    // size + 1 and the loop ends.
    while (start <= value.size()) {
        size_t end = value.find(',', start);
        if (end == std::string::npos)
            end = value.size();
        std::string item = value.substr(start, end - start);
        const size_t first = item.find_first_not_of(" \t");
        const size_t last = item.find_last_not_of(" \t");
        // Items are trimmed and lowered before the compare, so `token` must be given in lower
        // case. For example, "keep-alive, Upgrade" matches "upgrade" on its second item; an item
        // of blanks is skipped.
        if (first != std::string::npos && lower(item.substr(first, last - first + 1)) == token)
            return true;
        start = end + 1;
    }
    return false;
}

// Names and hosts may hold any bytes; JSON carries what is not UTF-8 as U+FFFD.
std::string errorBody(const std::string &why) {
    return text::jsonTreeText(nlohmann::json{{"error", why}});
}

} // namespace

// Handlers hold shared_from_this(), so Impl lives while any of them is pending. It is also the
// ClientTransport that ListenStreams sends through.
struct OscQueryServer::Impl : std::enable_shared_from_this<OscQueryServer::Impl>, ClientTransport {
    struct Connection {
        Connection(Impl &owner, tcp::socket s)
            : socket(std::move(s)), deadline(owner.io),
              reader(kMaxOscQueryHeaderBytes, 0, kMaxOscQueryHeaderBytes + 1024),
              out(socket, [&owner, this](const asio::error_code &e, bool drained) {
                  if (e || (drained && closing))
                      owner.close(*this);
              }) {}
        tcp::socket socket;
        asio::steady_timer deadline;
        RequestReader reader;
        // Whether this holds a reader is what marks a connection as a WebSocket; serve,
        // armDeadline and close test it.
        std::optional<websocket::FrameReader> frames; // once it is a WebSocket
        Source source;
        std::string localHost; // the address it came to, as a Host names it
        std::string in;
        std::array<char, 4096> buffer{};
        SendQueue out;
        bool closing = false, closed = false;
        // Set by the upgrade and by every frame received, and cleared at each ping.
        bool heard = false; // a WebSocket's client said something since the last ping
        uint64_t id = 0;    // its client's, for ListenStreams
    };
    using Link = std::shared_ptr<Connection>;

    Impl(asio::io_context &context, LiveWatch &w, DecisionLog &l, OscQuerySettings s)
        : io(context), watch(w), log(l), settings(std::move(s)),
          pingSeconds(settings.pingSeconds > 0 ? settings.pingSeconds : kWebSocketPingSeconds),
          space(settings.info, [this](const std::string &name) { return relay->permits(name); }),
          streams(std::make_unique<ListenStreams>(watch, space, *this)) {
        // Lowered once here, so that hostIsOurs can compare against the lowered Host.
        for (std::string &n : settings.hostNames)
            n = lower(n);
    }

    asio::io_context &io;
    LiveWatch &watch;
    DecisionLog &log;
    OscQuerySettings settings;
    double pingSeconds;
    Relay *relay = nullptr;
    AddressSpace space;
    Listeners listeners;
    // Owns every open connection, keyed by its address; erasing an entry may destroy the
    // Connection.
    std::map<Connection *, Link> connections;
    // WebSocket connections only, by the id ListenStreams knows them by.
    std::map<uint64_t, Link> clients;
    // Ids start at 1 and are never reused.
    uint64_t clientsOpened = 0;
    std::unique_ptr<ListenStreams> streams; // until the OscQueryServer goes

    void accept(tcp::acceptor &acceptor) {
        acceptor.async_accept(
            [self = shared_from_this(), &acceptor](const asio::error_code &e, tcp::socket socket) {
                // Aborted when the destructor closes the acceptor; any other error only skips that
                // connection, and accepting goes on.
                if (e == asio::error::operation_aborted)
                    return;
                if (!e)
                    self->accepted(std::move(socket));
                self->accept(acceptor);
            });
    }

    // A new connection, through the gate: held, or closed at once.
    void accepted(tcp::socket socket) {
        // It has no token: the names and states of this user's events are
        // for this user's programs (and --allow's machines) alone.
        Source s;
        std::string localText;
        // With no relay (the server is going) or no readable source, the socket is dropped, and
        // destroying it closes it.
        if (relay == nullptr ||
            !connectionSource(socket, Source::Transport::OscQuery, "oscquery", s, localText))
            return;
        asio::error_code e;
        // A connection the relay will not let in is closed before anything is read.
        if (!relay->enter(s, Place::OscQueryConnection)) {
            socket.close(e);
            log.flush();
            return;
        }
        auto c = std::make_shared<Connection>(*this, std::move(socket));
        c->source = s;
        c->localHost = localText;
        c->socket.set_option(tcp::no_delay(true), e);
        // Registered before the first read, so close() can find and end it.
        connections.emplace(c.get(), c);
        armDeadline(c);
        read(c);
    }

    // A WebSocket's client must answer a ping, or say anything, between two.
    void armPing(const Link &c) {
        // The timer takes its own duration type, so the double seconds are converted.
        c->deadline.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(pingSeconds)));
        c->deadline.async_wait([self = shared_from_this(), c](const asio::error_code &e) {
            // An error means the wait was cancelled or replaced.
            if (e || c->closed)
                return;
            // heard is cleared at each tick as a ping goes out, so a client silent for a whole
            // period after a ping is closed.
            if (!c->heard) {
                self->relay->drop(c->source, "no answer to two WebSocket pings: closed");
                self->close(*c);
                self->log.flush();
                return;
            }
            c->heard = false;
            self->send(c, websocket::frame(websocket::Opcode::Ping, ""));
            self->armPing(c);
        });
    }

    // A request must arrive whole within the time; a WebSocket has none.
    void armDeadline(const Link &c) {
        c->deadline.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(settings.requestSeconds)));
        c->deadline.async_wait([self = shared_from_this(), c](const asio::error_code &e) {
            // After an upgrade, armPing reuses this timer, and this handler returns if it still
            // runs.
            if (e || c->closed || c->frames)
                return;
            // An idle keep-alive connection is closed without a log entry; only a request left
            // half sent is logged.
            if (!c->in.empty() || c->reader.started())
                self->relay->drop(c->source, "no whole request in time: closed");
            self->close(*c);
            self->log.flush();
        });
    }

    void close(Connection &c) {
        // Idempotent: a second call, such as from the send queue's callback, does nothing.
        if (c.closed)
            return;
        c.closed = true;
        asio::error_code e;
        // Cancelled so that a pending timer handler returns without acting.
        c.deadline.cancel();
        c.socket.close(e);
        if (c.frames) {
            clients.erase(c.id);
            // streams is null once the destructor has begun.
            if (streams)
                streams->close(c.id);
        }
        if (relay != nullptr)
            relay->leave(c.source, Place::OscQueryConnection);
        connections.erase(&c); // may end `c`
    }

    // Read, serve, flush the log, read again, until the connection closes.
    void read(const Link &c) {
        c->socket.async_read_some(
            asio::buffer(c->buffer),
            [self = shared_from_this(), c](const asio::error_code &e, size_t n) {
                // A read still pending when the connection closed completes here and is ignored.
                if (c->closed)
                    return;
                if (e) {
                    self->close(*c);
                    return;
                }
                c->in.append(c->buffer.data(), n);
                self->serve(c);
                self->log.flush();
                // Not re-armed once closed; the last handler's Link then lets the Connection go.
                if (!c->closed)
                    self->read(c);
            });
    }

    void serve(const Link &c) {
        // Once closing is set, bytes still buffered are not served.
        while (!c->closed && !c->closing && !c->in.empty()) {
            if (c->frames) {
                if (!message(c))
                    return;
                continue;
            }
            const RequestReader::State state = c->reader.feed(c->in);
            if (state == RequestReader::State::NeedMore)
                return;
            if (state == RequestReader::State::Error) {
                // A request that cannot be parsed gets the reader's status, with keepAlive false,
                // so the connection closes after the answer.
                relay->malformed(c->source, "OSCQuery: " + c->reader.error());
                respond(c, c->reader.errorStatus(), errorBody("a bad request"), false);
                return;
            }
            // Read before reset(), which starts the reader over.
            const bool keep = c->reader.keepAlive();
            // Every request through the gate first, whatever it asks.
            if (!relay->pass(c->source)) {
                // A request over the rate gets 429 but keeps the connection, as the request asked.
                respond(c, 429, errorBody("over the rate limit"), keep);
            } else {
                relay->charge(c->source, 1);
                handle(c, keep);
            }
            c->reader.reset();
            // Each new request on a keep-alive connection gets a fresh deadline; an upgraded
            // connection runs on pings instead.
            if (!c->frames && !c->closed)
                armDeadline(c);
        }
    }

    void respond(const Link &c, int status, const std::string &body, bool keepAlive,
                 bool head = false, const std::string &extra = "") {
        std::string text =
            "HTTP/1.1 " + std::to_string(status) + " " + statusReason(status) + "\r\n";
        // A 204 carries neither Content-Type nor Content-Length nor a body.
        if (status != 204)
            text +=
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
        text += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n" + extra;
        text += keepAlive ? "" : "Connection: close\r\n";
        text += "\r\n";
        // A HEAD answer keeps the Content-Length of the body it leaves out.
        if (!head && status != 204)
            text += body;
        send(c, std::move(text));
        // The send queue's callback closes the connection once this answer has been drained.
        if (!keepAlive)
            c->closing = true;
    }

    void send(const Link &c, std::string bytes) {
        if (c->closed)
            return;
        // An answer goes out whole however large the tree; what a client
        // leaves unread on top of it is bounded.
        if (c->out.queued() > 0 && c->out.queued() + bytes.size() > kMaxQueuedOscQueryBytes) {
            relay->drop(c->source, "does not read its OSCQuery connection: closed");
            close(*c);
            return;
        }
        c->out.push(std::move(bytes), c);
    }

    // Whether the Host names this relay: the address the connection came
    // to, or this machine's names, with this port or none. Anything else may
    // be a hostile name rebound to this machine.
    bool hostIsOurs(const Connection &c, const std::string &host) const {
        const std::string h = lower(host);
        // A Host equal to the address the connection came to is accepted as it is.
        if (h == c.localHost)
            return true;
        std::string name = h;
        const std::string port = ":" + std::to_string(listeners.port);
        // A trailing ":" plus this relay's port is removed. For example, "studio.local:9000" on
        // port 9000 becomes "studio.local".
        if (name.size() > port.size() &&
            name.compare(name.size() - port.size(), port.size(), port) == 0)
            name.resize(name.size() - port.size());
        // Also accepted is the address the connection came to, named without a port or with this
        // relay's.
        if (c.localHost.compare(0, name.size() + 1, name + ":") == 0)
            return true;
        for (const std::string &ours : settings.hostNames)
            if (name == ours || name == ours + ".")
                return true;
        // "localhost" counts only from a loopback peer.
        return name == "localhost" && isLoopback(c.source.address);
    }

    // A browser names the page that opens a WebSocket: only one of this
    // relay's own may.
    static bool sameOrigin(const std::string &origin, const std::string &host) {
        const size_t scheme = origin.find("://");
        return scheme != std::string::npos && !host.empty() &&
               lower(origin.substr(scheme + 3)) == lower(host);
    }

    void refuse(const Link &c, const std::string &what, int status, const std::string &why,
                bool keep, const std::string &extra = "") {
        // The refusal goes to the relay's log before the answer is sent.
        relay->refuse(c->source, what, why);
        respond(c, status, errorBody(why), keep, false, extra);
    }

    void handle(const Link &c, bool keep) {
        const std::string method = c->reader.method();
        const std::string target = c->reader.target();
        // The log names the method and the path without its query.
        const std::string what = "OSCQuery " + method + " " + target.substr(0, target.find('?'));
        size_t hosts = 0;
        // hosts counts the Host fields, so duplicates are caught.
        const std::string host = c->reader.field("Host", &hosts);
        if (method != "GET" && method != "HEAD")
            return refuse(c, what, 405, "GET only: OSCQuery only reads (sets go to the OSC port)",
                          keep, "Allow: GET\r\n");
        // Two Host fields, or one that does not name this relay, get 421; a request with no Host
        // at all passes.
        if (hosts > 1 || (hosts == 1 && !hostIsOurs(*c, host)))
            return refuse(c, what, 421, "Host " + host + " is not this relay", keep);
        // Any Upgrade field makes the request a handshake to check, not a tree read.
        if (!c->reader.field("Upgrade").empty())
            return upgrade(c, what, host, keep);
        const AddressSpace::Answer a = space.get(target, watch.current());
        // The tree is answered from the watch's current live events; HEAD drops the body.
        respond(c, a.status, a.body, keep, method == "HEAD");
    }

    void upgrade(const Link &c, const std::string &what, const std::string &host, bool keep) {
        size_t origins = 0;
        const std::string origin = c->reader.field("Origin", &origins);
        const std::string key = c->reader.field("Sec-WebSocket-Key");
        // Upgrade must be "websocket" in any case, Connection must list "upgrade", and the key
        // must be valid; otherwise the answer is 400.
        if (lower(c->reader.field("Upgrade")) != "websocket" ||
            !hasToken(c->reader.field("Connection"), "upgrade") || !websocket::validKey(key))
            return refuse(c, what, 400, "not a WebSocket handshake", keep);
        if (c->reader.field("Sec-WebSocket-Version") != "13")
            return refuse(c, what, 426, "WebSocket version 13 only", keep,
                          "Sec-WebSocket-Version: 13\r\n");
        // A request with no Origin is accepted; two Origins, or one not matching the Host, are
        // refused.
        if (origins > 1 || (origins == 1 && !sameOrigin(origin, host)))
            return refuse(c, what, 403, "a WebSocket from another site's page", keep);
        send(c, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                "Upgrade\r\nSec-WebSocket-Accept: " +
                    websocket::acceptKey(key) + "\r\n\r\n");
        c->frames.emplace(kMaxWebSocketMessageBytes, true);
        // Counts as heard, so the first ping tick sends a ping instead of closing.
        c->heard = true;
        // Replaces the request deadline on the same timer.
        armPing(c);
        c->id = ++clientsOpened;
        clients.emplace(c->id, c);
        // The first client to connect makes the streams catch up on the live nodes.
        streams->open(c->id);
    }

    // One WebSocket message from the front of c->in; false when more bytes
    // are needed or the connection ends.
    bool message(const Link &c) {
        websocket::Message m;
        switch (c->frames->next(c->in, m)) {
        case websocket::FrameReader::State::NeedMore:
            return false;
        case websocket::FrameReader::State::Error:
            relay->malformed(c->source, "OSCQuery WebSocket: " + c->frames->error());
            // A framing error answers with the reader's close code, then the connection closes
            // once that has gone out.
            send(c, websocket::closeFrame(c->frames->closeCode()));
            c->closing = true;
            return false;
        case websocket::FrameReader::State::Message:
            break;
        }
        // Any complete message, a pong included, counts as an answer to the pings.
        c->heard = true;
        switch (m.opcode) {
        case websocket::Opcode::Text: {
            std::string why;
            // Each command through the gate, as a request is.
            if (!relay->pass(c->source))
                break;
            relay->charge(c->source, 1);
            // A refused command is logged, and the connection stays open.
            if (!streams->command(c->id, m.payload, why))
                relay->drop(c->source, "OSCQuery WebSocket: " + why);
            break;
        }
        case websocket::Opcode::Binary:
            // Binary frames are logged and dropped, and the connection stays open.
            relay->drop(c->source, "OSC over the OSCQuery WebSocket is not carried out: send it "
                                   "to the OSC port");
            break;
        case websocket::Opcode::Ping:
            // A ping's payload comes back in the pong.
            send(c, websocket::frame(websocket::Opcode::Pong, m.payload));
            break;
        case websocket::Opcode::Close:
            // A close is answered with a normal close, and the connection ends once that has been
            // sent.
            send(c, websocket::closeFrame(websocket::kCloseNormal));
            c->closing = true;
            return false;
        default:
            // Pongs and any other opcodes only count as heard.
            break;
        }
        return true;
    }

    void toClient(uint64_t client, bool binary, const std::string &bytes) override {
        const auto c = clients.find(client);
        // Messages for a client that is gone or closing are dropped.
        if (c != clients.end() && !c->second->closing)
            send(c->second,
                 websocket::frame(binary ? websocket::Opcode::Binary : websocket::Opcode::Text,
                                  bytes));
    }
};

OscQueryServer::OscQueryServer(asio::io_context &io, LiveWatch &watch, DecisionLog &log,
                               OscQuerySettings settings)
    : impl_(std::make_shared<Impl>(io, watch, log, std::move(settings))) {}

OscQueryServer::~OscQueryServer() {
    asio::error_code e;
    // Closing the acceptors ends their pending accepts with operation_aborted, so accept() is not
    // re-armed.
    for (auto &a : impl_->listeners.tcp)
        a->close(e);
    // Handlers that outlive this find their connections closed: nothing
    // reaches the streams or the relay after.
    impl_->streams.reset();
    // With no relay, accepted() drops any new socket, and close() makes no leave() call.
    impl_->relay = nullptr;
    // Links are copied first, because close() erases from connections while the loop runs.
    std::vector<Impl::Link> open;
    for (const auto &c : impl_->connections)
        open.push_back(c.second);
    for (const Impl::Link &c : open)
        impl_->close(*c);
}

bool OscQueryServer::open(const std::vector<std::string> &addresses, unsigned short port,
                          std::string &why) {
    // Binds this server's listeners and port; start() then accepts on whatever acceptors this
    // bound.
    return openListeners(impl_->io, addresses, port, false, "OSCQuery", impl_->listeners, why);
}

std::vector<std::string> OscQueryServer::listening() const { return impl_->listeners.bound; }
unsigned short OscQueryServer::port() const { return impl_->listeners.port; }

void OscQueryServer::start(Relay &relay) {
    // Set before the first accept, because every connection's checks go through it.
    impl_->relay = &relay;
    for (auto &a : impl_->listeners.tcp)
        impl_->accept(*a);
}

} // namespace wl::relay
