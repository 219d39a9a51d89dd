// One HTTP connection: its socket, the request being read (within its bytes
// and its time), and what it has yet to send. Whole requests go to its
// server (HttpHandler); an event stream keeps the connection for itself.
#pragma once

#include <array>
#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "farcuerelay/http/http_replies.h"
#include "farcuerelay/http/http_request.h"
#include "farcuerelay/rules/source.h"
#include "farcuerelay/sockets/send_queue.h"

namespace wl::relay {

class HttpConnection;

// What a connection asks of the server that holds it.
class HttpHandler {
  public:
    virtual ~HttpHandler() = default;
    // A whole request (c.request()), or one that cannot be read (`readable`
    // false: c.request().error()). The handler replies.
    virtual void request(HttpConnection &c, bool readable) = 0;
    // Turned away unread (gone silent, not reading): for the log.
    virtual void drop(const HttpConnection &c, const std::string &why) = 0;
    // The connection closed, by either side; told once.
    virtual void closed(HttpConnection &c) = 0;
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
  public:
    HttpConnection(asio::ip::tcp::socket socket, Source source, std::string localHost,
                   double requestSeconds, HttpHandler &handler);
    HttpConnection(const HttpConnection &) = delete;
    HttpConnection &operator=(const HttpConnection &) = delete;

    // Reads requests until it closes.
    void start();
    void reply(const Reply &reply, bool keepAlive);
    // The request's reply comes later (a confirmed set waits): until
    // resume(), no later request is read (their replies keep their order)
    // and no deadline holds; a client that sends more than a request's
    // bytes meanwhile is closed.
    void hold();
    void resume(const Reply &reply, bool keepAlive);
    // From now on an event stream: what the client sends is not read, and
    // no deadline holds. `id`: the stream's.
    void becomeStream(uint64_t id);
    // Text to the stream; a client that leaves kMaxQueuedHttpBytes unread
    // is closed.
    void send(std::string bytes);
    void close();

    const Source &source() const { return source_; }
    // The address it came to, as a Host names it ("127.0.0.1:24682").
    const std::string &localHost() const { return localHost_; }
    const RequestReader &request() const { return reader_; }
    bool isStream() const { return stream_; }
    uint64_t streamId() const { return streamId_; }
    bool closed() const { return closed_; }

  private:
    void armDeadline();
    void read();
    void serve();

    asio::ip::tcp::socket socket_;
    asio::steady_timer deadline_;
    Source source_;
    std::string localHost_;
    double requestSeconds_;
    HttpHandler &handler_;
    RequestReader reader_;
    std::string in_;
    std::array<char, 4096> buffer_{};
    SendQueue out_;
    bool closing_ = false, stream_ = false, closed_ = false, held_ = false;
    uint64_t streamId_ = 0;
};

} // namespace wl::relay
