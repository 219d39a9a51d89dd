/*
 * Keeps one steady timer on the relay's io_context. The relay's confirm wake arms it; on expiry it
 * has the relay look at its confirmed sets, flushes the log, and arms again while any set still
 * waits.
 */
#include "farcuerelay/confirm_timer.h"

#include <asio.hpp>
#include <chrono>

#include "farcuerelay/limits.h"

namespace wl::relay {

struct ConfirmTimer::Impl {
    Impl(asio::io_context &io, Relay &r, DecisionLog &l) : relay(r), log(l), timer(io) {}

    Relay &relay;
    DecisionLog &log;
    asio::steady_timer timer;
    bool armed = false;

    void arm() {
        // A wake during a pending wait does nothing, so at most one wait is ever outstanding.
        if (armed)
            return;
        armed = true;
        timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(kConfirmLookSeconds)));
        timer.async_wait([this](const asio::error_code &e) {
            if (e)
                return;
            armed = false;
            relay.lookAtConfirms();
            log.flush();
            if (relay.confirming() > 0)
                arm();
        });
    }
};

ConfirmTimer::ConfirmTimer(asio::io_context &io, Relay &relay, DecisionLog &log)
    : impl_(std::make_unique<Impl>(io, relay, log)) {
    relay.setConfirmWake([impl = impl_.get()] { impl->arm(); });
}

ConfirmTimer::~ConfirmTimer() {
    // The wake is cleared first so the relay can no longer reach an Impl that is about to be
    // freed.
    impl_->relay.setConfirmWake(nullptr);
    impl_->timer.cancel();
}

} // namespace wl::relay
