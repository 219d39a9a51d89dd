// Whether an event's instances run, as a watcher that reads its report again
// and again tells it: running when their process calls advanced within the
// last second. A count alone cannot tell it (a host stopped a minute ago left
// the same kind of number as one running now), so it takes two looks at
// least; a one-shot listing looks until each event has shown it or a second
// has passed, the relay's watch keeps one per event as it looks every 20 ms.
#pragma once

#include <cstdint>

#include "channel/event_channel.h"

namespace wl::channel {

class RunningWatch {
  public:
    enum class State { unknown, running, stopped };
    // The window: calls that advanced within it mean the audio runs.
    static constexpr double kWindowSeconds = 1.0;

    // A look at the report at `now` (seconds, from a monotonic clock). A
    // count seen for the first time (the first look, a report that could
    // not be read before, one made anew whose count went back) is where
    // the watch starts: no advance yet.
    void look(const Report &report, double now) {
        const bool anew =
            !looked_ || !known_ || !report.known || static_cast<int32_t>(report.calls - calls_) < 0;
        if (anew) {
            looked_ = true;
            first_ = now;
            hasAdvanced_ = false;
        } else if (report.calls != calls_) {
            advanced_ = now;
            hasAdvanced_ = true;
        }
        known_ = report.known;
        held_ = report.holders > 0;
        calls_ = report.calls;
    }

    // What the looks so far tell at `now`. Nobody holding the event makes no
    // process call, so that is "stopped" at once.
    State state(double now) const {
        if (!looked_ || !known_)
            return State::unknown;
        if (!held_)
            return State::stopped;
        if (hasAdvanced_ && now - advanced_ <= kWindowSeconds)
            return State::running;
        if (now - first_ >= kWindowSeconds)
            return State::stopped;
        return State::unknown;
    }

    // Whether more looks can tell more: not for a report that cannot be read.
    bool decided(double now) const { return !known_ || state(now) != State::unknown; }

    // Seconds the calls have stood still as far as the looks tell (from the
    // last advance seen, or from the first look).
    double stillFor(double now) const { return now - (hasAdvanced_ ? advanced_ : first_); }

  private:
    bool looked_ = false, known_ = false, held_ = false, hasAdvanced_ = false;
    uint32_t calls_ = 0;
    double first_ = 0, advanced_ = 0;
};

} // namespace wl::channel
