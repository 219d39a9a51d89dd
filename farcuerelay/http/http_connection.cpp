/*
 * Carries one HTTP connection: read() gathers socket bytes in in_, serve() feeds them to the
 * RequestReader and hands each whole or unreadable request to the HttpHandler, and replies leave
 * through the SendQueue. A timer bounds how long each request takes to arrive. The flags closing_,
 * held_, stream_ and closed_ steer every callback: close once the queue drains, pause serving,
 * ignore input, or stop.
 */
#include "farcuerelay/http/http_connection.h"

#include <chrono>

#include "farcuerelay/limits.h"

namespace wl::relay {

HttpConnection::HttpConnection(asio::ip::tcp::socket socket, Source source, std::string localHost,
                               double requestSeconds, HttpHandler &handler)
    : socket_(std::move(socket)), deadline_(socket_.get_executor()), source_(std::move(source)),
      localHost_(std::move(localHost)), requestSeconds_(requestSeconds), handler_(handler),
      reader_(kMaxHttpHeaderBytes, kMaxHttpBodyBytes, kMaxHttpRequestBytes),
      out_(socket_, [this](const asio::error_code &e, bool drained) {
          // A write error closes at once, but a reply sent without keep-alive only sets closing_,
          // so the socket closes after all its bytes have been written.
          if (e || (drained && closing_))
              close();
      }) {}

void HttpConnection::start() {
    // Answers go out at once: with Nagle's wait, a kept-alive client's next
    // answer waits for its acknowledgement of the last.
    asio::error_code e;
    socket_.set_option(asio::ip::tcp::no_delay(true), e);
    armDeadline();
    read();
}

// A request must arrive whole within the time, however slowly it trickles.
void HttpConnection::armDeadline() {
    deadline_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(requestSeconds_)));
    deadline_.async_wait([self = shared_from_this()](const asio::error_code &e) {
        // The lambda holds a shared_ptr, so the connection outlives the wait. expires_after()
        // cancels the previous wait, which then returns here with an error. Held and stream
        // connections are exempt from the deadline.
        if (e || self->closed_ || self->stream_ || self->held_)
            return;
        // A connection that is idle between requests closes quietly; only one that had begun a
        // request is reported through drop().
        if (!self->in_.empty() || self->reader_.started())
            self->handler_.drop(*self, "no whole request in time: closed");
        self->close();
    });
}

void HttpConnection::read() {
    socket_.async_read_some(asio::buffer(buffer_),
                            [self = shared_from_this()](const asio::error_code &e, size_t n) {
                                if (self->closed_)
                                    return;
                                if (e) {
                                    self->close();
                                    return;
                                }
                                if (self->stream_)
                                    return self->read(); // what a stream's client sends is not read
                                self->in_.append(self->buffer_.data(), n);
                                // While held, bytes pile up unserved in in_, so past one request's
                                // bound the client is closed rather than buffered without limit.
                                if (self->held_ && self->in_.size() > kMaxHttpRequestBytes) {
                                    self->handler_.drop(*self, "sends too much while its set "
                                                               "is confirmed: closed");
                                    return self->close();
                                }
                                self->serve();
                                if (!self->closed_)
                                    self->read();
                            });
}

void HttpConnection::serve() {
    // Pipelined requests in in_ are served in turn; the loop stops once one is held, becomes a
    // stream or ends the connection, and leaves the rest in in_.
    while (!closed_ && !closing_ && !stream_ && !held_ && !in_.empty()) {
        const RequestReader::State state = reader_.feed(in_);
        if (state == RequestReader::State::NeedMore) {
            if (reader_.takeContinue())
                send("HTTP/1.1 100 Continue\r\n\r\n");
            return;
        }
        if (state == RequestReader::State::Error) {
            handler_.request(*this, false);
            return;
        }
        handler_.request(*this, true);
        // reset() must come after the handler, which reads the request from reader_ during the
        // call.
        reader_.reset();
        if (!stream_ && !closed_ && !held_)
            armDeadline();
    }
}

void HttpConnection::reply(const Reply &r, bool keepAlive) {
    send(replyBytes(r, keepAlive));
    if (!keepAlive)
        closing_ = true;
}

void HttpConnection::hold() {
    held_ = true;
    deadline_.cancel();
}

void HttpConnection::resume(const Reply &r, bool keepAlive) {
    if (closed_ || !held_)
        return;
    held_ = false;
    reply(r, keepAlive);
    if (closing_)
        return;
    armDeadline();
    // Requests that arrived while held are waiting in in_, and serving them only now keeps their
    // replies in request order.
    serve();
}

void HttpConnection::becomeStream(uint64_t id) {
    stream_ = true;
    streamId_ = id;
    deadline_.cancel();
    send(streamHead());
}

void HttpConnection::send(std::string bytes) {
    if (closed_)
        return;
    if (out_.queued() + bytes.size() > kMaxQueuedHttpBytes) {
        handler_.drop(*this, "does not read its stream: closed");
        close();
        return;
    }
    out_.push(std::move(bytes), shared_from_this());
}

void HttpConnection::close() {
    // The deadline, a write error, send() and the handler may each call close(), but the handler
    // is told closed() only once.
    if (closed_)
        return;
    closed_ = true;
    asio::error_code e;
    deadline_.cancel();
    socket_.close(e);
    handler_.closed(*this);
}

} // namespace wl::relay
