// The relay's watch on its thread: LiveWatch::tick every kWatchSeconds on the
// io_context, one timer for everything that shows the live events, and the
// log flushed after each tick (what the listeners sent may have logged).
#pragma once

#include <memory>

#include "farcuerelay/live/live_watch.h"
#include "farcuerelay/log/decision_log.h"

namespace asio {
class io_context;
}

namespace wl::relay {

class WatchTimer {
  public:
    WatchTimer(asio::io_context &io, LiveWatch &watch, DecisionLog &log);
    ~WatchTimer();
    WatchTimer(const WatchTimer &) = delete;
    WatchTimer &operator=(const WatchTimer &) = delete;

    // Ticks now, then every kWatchSeconds, until the io_context stops.
    void start();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace wl::relay
