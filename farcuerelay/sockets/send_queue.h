// What one TCP connection has yet to send, for both of the relay's sides:
// written in order, one write at a time, its bytes counted so the owner can
// bound what a peer that does not read may leave waiting.
#pragma once

#include <asio.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace wl::relay {

class SendQueue {
  public:
    // Told when a write failed (`error`), or when all queued bytes went
    // (`drained`). Called from the connection's thread, while the `keep` of
    // the last push() lives.
    using Written = std::function<void(const asio::error_code &error, bool drained)>;
    SendQueue(asio::ip::tcp::socket &socket, Written written)
        : socket_(socket), written_(std::move(written)) {}
    SendQueue(const SendQueue &) = delete;
    SendQueue &operator=(const SendQueue &) = delete;

    // Bytes waiting to be written, the one being written included.
    size_t queued() const { return queued_; }
    // Queues `bytes` behind what waits, and starts writing when idle; `keep`
    // (the connection) is held until the write ends.
    void push(std::string bytes, const std::shared_ptr<void> &keep);

  private:
    void writeFront(const std::shared_ptr<void> &keep);

    asio::ip::tcp::socket &socket_;
    Written written_;
    std::deque<std::string> out_;
    size_t queued_ = 0;
    bool writing_ = false;
};

} // namespace wl::relay
