/*
 * Drives LiveWatch on the io_context: each tick looks at the events at the monotonic clock,
 * flushes the log, then sets one steady_timer for kWatchSeconds, so ticks follow one another on
 * the relay's thread.
 */
#include "farcuerelay/live/watch_timer.h"

#include <asio.hpp>
#include <chrono>

#include "clock/clock.h"

namespace wl::relay {

struct WatchTimer::Impl {
    Impl(asio::io_context &io, LiveWatch &w, DecisionLog &l) : watch(w), log(l), timer(io) {}

    LiveWatch &watch;
    DecisionLog &log;
    asio::steady_timer timer;

    // The timer is set again only after the look and flush, so a slow look delays the next one
    // instead of piling waits up; a wait that ends with an error, as a cancelled one does, ends
    // the chain.
    void tick() {
        watch.tick(clock::monotonicSeconds());
        log.flush();
        timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(kWatchSeconds)));
        timer.async_wait([this](const asio::error_code &e) {
            if (!e)
                tick();
        });
    }
};

WatchTimer::WatchTimer(asio::io_context &io, LiveWatch &watch, DecisionLog &log)
    : impl_(std::make_unique<Impl>(io, watch, log)) {}

WatchTimer::~WatchTimer() { impl_->timer.cancel(); }

void WatchTimer::start() { impl_->tick(); }

} // namespace wl::relay
