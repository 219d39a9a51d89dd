/*
 * Writes queued strings to one TCP socket in order, one async_write at a time: push appends and
 * starts writing when idle, and each completion pops the front and starts the next, so writing_
 * prevents overlapping writes and queued_ counts bytes until their write completes.
 */
#include "farcuerelay/sockets/send_queue.h"

namespace wl::relay {

void SendQueue::push(std::string bytes, const std::shared_ptr<void> &keep) {
    queued_ += bytes.size();
    out_.push_back(std::move(bytes));
    if (!writing_)
        writeFront(keep);
}

void SendQueue::writeFront(const std::shared_ptr<void> &keep) {
    writing_ = true;
    // The buffer refers into out_.front(); push_back on a deque keeps references to existing
    // elements valid, so pushes made during the write do not move it.
    asio::async_write(socket_, asio::buffer(out_.front()),
                      [this, keep](const asio::error_code &e, size_t) {
                          writing_ = false;
                          if (e) {
                              written_(e, false);
                              return;
                          }
                          // Reached only on success; after an error the front string stays in out_
                          // and is still counted in queued_.
                          queued_ -= out_.front().size();
                          out_.pop_front();
                          if (!out_.empty())
                              writeFront(keep);
                          else
                              written_(e, true);
                      });
}

} // namespace wl::relay
