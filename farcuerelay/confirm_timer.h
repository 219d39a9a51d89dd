// The relay's confirmed sets looked at on its thread: every
// kConfirmLookSeconds while any waits, and not at all while none does.
#pragma once

#include <memory>

#include "farcuerelay/log/decision_log.h"
#include "farcuerelay/relay.h"

namespace asio {
class io_context;
}

namespace wl::relay {

class ConfirmTimer {
  public:
    // Wakes when `relay` (which outlives this) starts a confirmed set.
    ConfirmTimer(asio::io_context &io, Relay &relay, DecisionLog &log);
    ~ConfirmTimer();
    ConfirmTimer(const ConfirmTimer &) = delete;
    ConfirmTimer &operator=(const ConfirmTimer &) = delete;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace wl::relay
