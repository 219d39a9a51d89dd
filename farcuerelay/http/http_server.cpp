/*
 * Accepts HTTP connections on the bound listeners, admits each through the relay's gate and
 * answers its requests through the routes, turning some connections into event streams. Impl owns
 * every open connection in a map keyed by its address, and each stream a second time by stream
 * number; closed() is where both entries go. Async handlers hold Impl by shared or weak pointer,
 * so it can outlive the HttpServer. The destructor clears relay and eventStreams, and several
 * callbacks check these before using them. start() must follow open(), since it arms an accept on
 * each listener that open() bound.
 */
#include "farcuerelay/http/http_server.h"

#include <asio.hpp>
#include <map>
#include <set>

#include "farcuerelay/http/event_streams.h"
#include "farcuerelay/http/http_connection.h"
#include "farcuerelay/sockets/listeners.h"
#include "farcuerelay/sockets/socket_words.h"

namespace wl::relay {

using asio::ip::tcp;

// Serves both as the connections' HttpHandler and as EventStreams' StreamTransport; being shared,
// it is kept alive by pending accept handlers after the HttpServer goes.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl>,
                          HttpHandler,
                          StreamTransport {
    using Link = std::shared_ptr<HttpConnection>;

    Impl(asio::io_context &context, channel::ToolSide &side, LiveWatch &watch, DecisionLog &l,
         HttpSettings s)
        : io(context), log(l), settings(std::move(s)), routes(settings, side),
          eventStreams(std::make_unique<EventStreams>(
              watch, *this, [this](const std::string &name) { return relay->permits(name); })) {}

    asio::io_context &io;
    DecisionLog &log;
    HttpSettings settings;
    HttpRoutes routes;
    Relay *relay = nullptr;
    Listeners listeners;
    // Owns each open connection; the raw pointer key lets callbacks that receive only a reference
    // find and erase it.
    std::map<HttpConnection *, Link> connections;
    // Stream number to connection, a second owner beside connections, looked up by toStream.
    std::map<uint64_t, Link> streams;
    // Counts streams ever opened; it is pre-incremented, so the first id is 1 and no id is reused.
    uint64_t streamsOpened = 0;
    std::unique_ptr<EventStreams> eventStreams; // until the HttpServer goes

    // Each completion arms the next accept, so one accept stays pending per acceptor until that
    // acceptor is closed.
    void accept(tcp::acceptor &acceptor) {
        acceptor.async_accept(
            [self = shared_from_this(), &acceptor](const asio::error_code &e, tcp::socket socket) {
                // Closing the acceptor cancels the pending accept with this error; returning here
                // ends the loop.
                if (e == asio::error::operation_aborted)
                    return;
                if (!e)
                    self->accepted(std::move(socket));
                // A failed accept is skipped and the loop goes on.
                self->accept(acceptor);
            });
    }

    // A new connection, through the gate: held, or closed at once.
    void accepted(tcp::socket socket) {
        Source s;
        std::string localText;
        // relay is null before start() and after the destructor; returning lets the socket's
        // destructor close it, as happens when no source can be read from it.
        if (relay == nullptr ||
            !connectionSource(socket, Source::Transport::Http, "http", s, localText))
            return;
        asio::error_code e;
        // Refused by the gate: the socket is closed before any byte is read, and the log is
        // flushed.
        if (!relay->enter(s, Place::HttpConnection)) {
            socket.close(e);
            log.flush();
            return;
        }
        auto c = std::make_shared<HttpConnection>(std::move(socket), s, localText,
                                                  settings.requestSeconds, *this);
        // The map's copy keeps the connection alive once c goes out of scope, until closed()
        // erases it.
        connections.emplace(c.get(), c);
        c->start();
    }

    // ---- HttpHandler

    void request(HttpConnection &c, bool readable) override {
        const RequestReader &r = c.request();
        // An unreadable request is reported with the reader's own status and reason, and the
        // connection is not kept alive.
        if (!readable) {
            relay->malformed(c.source(), "HTTP: " + r.error());
            c.reply(errorReply(r.errorStatus(), r.error()), false);
        } else if (!relay->pass(c.source())) {
            c.reply(errorReply(429, "over the rate limit"), r.keepAlive());
        } else {
            // Each admitted request costs one against its source's rate.
            relay->charge(c.source(), 1);
            // later() gives a route that must wait a way to hand back its reply afterwards.
            const Reply reply = routes.route(c, listeners.port, *relay, later(c, r.keepAlive()));
            std::string full;
            if (!reply.refused.empty())
                relay->refuse(c.source(), requestWhat(r), reply.refused);
            // A waiting reply leaves the connection held until later()'s callback resumes it. A
            // stream must pass the gate again as a stream; a refusal's reason, filled into full,
            // becomes a 503 that closes the connection.
            if (reply.waits)
                c.hold();
            else if (!reply.stream)
                c.reply(reply, r.keepAlive());
            else if (!relay->enter(c.source(), Place::HttpStream, &full))
                c.reply(errorReply(503, full), false);
            else
                openStream(c);
        }
        // Flushed once per request, whichever branch was taken.
        log.flush();
    }

    // A confirmed set's reply on `c`, when it is decided; nothing when the
    // connection (or the server) has gone by then.
    LaterReply later(HttpConnection &c, bool keepAlive) {
        // A connection missing from the map gets no callback, so a late decision has nothing to
        // reply to.
        const auto found = connections.find(&c);
        if (found == connections.end())
            return nullptr;
        // Weak pointers: a pending decision keeps neither the connection nor the server alive;
        // both are checked when the reply arrives.
        std::weak_ptr<HttpConnection> link = found->second;
        std::weak_ptr<Impl> server = shared_from_this();
        return [link, server, keepAlive](const Reply &reply) {
            const Link waiting = link.lock();
            const std::shared_ptr<Impl> self = server.lock();
            // A null relay means the HttpServer has been destroyed, so the reply is dropped.
            if (waiting && self && self->relay != nullptr)
                waiting->resume(reply, keepAlive);
        };
    }

    void openStream(HttpConnection &c) {
        const auto found = connections.find(&c);
        // The id is assigned even if the connection is not found; only a found one is registered
        // for toStream, but EventStreams is told either way.
        c.becomeStream(++streamsOpened);
        if (found != connections.end())
            streams.emplace(c.streamId(), found->second);
        eventStreams->open(c.streamId());
    }

    void drop(const HttpConnection &c, const std::string &why) override {
        if (relay != nullptr)
            relay->drop(c.source(), why);
        log.flush();
    }

    // Undoes what accepted() and openStream() did: a stream leaves its stream place before the
    // connection leaves its connection place, and each step is skipped for whatever the destructor
    // already cleared.
    void closed(HttpConnection &c) override {
        if (c.isStream()) {
            streams.erase(c.streamId());
            if (eventStreams)
                eventStreams->close(c.streamId());
            if (relay != nullptr)
                relay->leave(c.source(), Place::HttpStream);
        }
        if (relay != nullptr)
            relay->leave(c.source(), Place::HttpConnection);
        connections.erase(&c); // may end `c`
    }

    // ---- StreamTransport

    void toStream(uint64_t stream, const std::string &text) override {
        // An id with no open stream, such as one already closed, is ignored.
        const auto s = streams.find(stream);
        if (s != streams.end())
            s->second->send(text);
    }
};

HttpServer::HttpServer(asio::io_context &io, channel::ToolSide &side, LiveWatch &watch,
                       DecisionLog &log, HttpSettings settings)
    : impl_(std::make_shared<Impl>(io, side, watch, log, std::move(settings))) {}

// Stops new work first: closing the acceptors ends the accept loop, then streams and relay are cut
// off so callbacks still running on Impl do nothing further.
HttpServer::~HttpServer() {
    asio::error_code e;
    for (auto &a : impl_->listeners.tcp)
        a->close(e);
    // Handlers that outlive this find their connections closed: nothing
    // reaches the streams or the relay after.
    impl_->eventStreams.reset();
    impl_->relay = nullptr;
    // Copied first, so the loop does not walk the map while closing connections changes it.
    std::vector<Impl::Link> open;
    for (const auto &c : impl_->connections)
        open.push_back(c.second);
    for (const Impl::Link &c : open)
        c->close();
}

bool HttpServer::open(const std::vector<std::string> &addresses, unsigned short port,
                      std::string &why) {
    // Binds into Impl's listeners, whose port and bound addresses port() and listening() report.
    return openListeners(impl_->io, addresses, port, false, "HTTP", impl_->listeners, why);
}

std::vector<std::string> HttpServer::listening() const { return impl_->listeners.bound; }
unsigned short HttpServer::port() const { return impl_->listeners.port; }

void HttpServer::start(Relay &relay) {
    // Set before arming accepts, since accepted() returns at once while relay is null.
    impl_->relay = &relay;
    for (auto &a : impl_->listeners.tcp)
        impl_->accept(*a);
}

} // namespace wl::relay
