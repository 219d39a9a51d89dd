// farcuerelay send: farcuesend's action language (s, r, dN; the first letter
// counts, in either case) sent as OSC to a relay, each set or reset answered
// before the next action runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "farcuerelay/host_port.h"
#include "farcuerelay/number_options.h"

namespace wl::relay {

// farcuesend's statuses, plus one for a relay that did not answer.
enum SendStatus : int {
    kSendDone = 0,
    kSendNoSuchEvent = 1, // the relay has no such event, or may not touch it; nothing ran
    kSendUsage = 2,
    kSendActionFailed = 3,  // a set or reset failed at the relay; the rest still ran
    kSendNoAnswer = 4,      // the relay could not be reached or did not answer in time
    kSendCannotConfirm = 5, // --confirm: the event has no report, or the relay is too old
    kSendNotTaken = 6,      // --confirm: no instance took a set in time; the rest did not run
};

struct SendOptions {
    std::string host; // HOST[:PORT], [IPv6]:PORT
    std::string name;
    std::vector<std::string> actions;
    bool tcp = false;
    // --confirm MS: each set waits at the relay until an instance takes it,
    // as farcuesend --confirm does; 0 for none.
    int32_t confirmMs = 0;
    double timeoutSeconds = kSendTimeoutOption.defaultValue;
};

// Carries out the actions; every error is one line on `err`.
int runSend(const SendOptions &options, std::string &err);

} // namespace wl::relay
