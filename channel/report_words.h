// The words that tell an event's report, the same in every tool that shows
// it (farcuesend --list, the relay's API and event streams).
#pragma once

#include "channel/event_channel.h"
#include "channel/running_watch.h"

namespace wl::channel {

// The holders' mode: "pulsed", "continuous", "both", "none" (nobody holds
// the event) or "unknown" (no report to read, or holders that have not said
// their mode yet).
inline const char *modeWord(const Report &report) {
    if (!report.known)
        return "unknown";
    if (report.holders == 0)
        return "none";
    if (report.pulsed > 0 && report.continuous > 0)
        return "both";
    if (report.pulsed > 0)
        return "pulsed";
    return report.continuous > 0 ? "continuous" : "unknown";
}

// "running", "stopped" or "unknown".
inline const char *runningWord(RunningWatch::State running) {
    return running == RunningWatch::State::running   ? "running"
           : running == RunningWatch::State::stopped ? "stopped"
                                                     : "unknown";
}

} // namespace wl::channel
