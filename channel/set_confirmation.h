// One set that waits for an instance to take it: the rule that farcuesend
// --confirm and the relay's confirmed sets share. It is driven by looks, so
// a program that naps between them (farcuesend) and one that looks on a
// timer among other work (the relay) come to the same verdict. A take
// counts when the takes advance past the count read just before the set, so
// a set that another sender makes at the same moment neither confirms this
// one (its take comes before) nor withdraws it (a withdrawal only follows
// our own deadline, and only of a set that was ours alone).
#pragma once

#include <cstdint>
#include <string>

#include "channel/event_channel.h"
#include "channel/running_watch.h"
#include "channel/tool_side.h"

namespace wl::channel {

// The most a confirmed set waits, in milliseconds (and the least, 1).
inline constexpr int32_t kMaxConfirmMs = 300000;

// How a confirmed set ended, and the words for a person.
struct ConfirmVerdict {
    enum class Outcome : uint8_t {
        waiting,       // no verdict yet
        taken,         // an instance took it
        notTaken,      // none took it within the time
        cannotConfirm, // nothing reports on the event (see `why`)
        setFailed,     // the set call failed: as without a confirm
    };
    // Why it was not taken, or cannot be confirmed.
    enum class Why : uint8_t {
        none,
        noHolder,     // no instance holds the event
        audioStopped, // their process calls stood still
        alreadySet,   // Continuous instances, and the event was set before
        noLook,       // they run, but none looked at the event in time
        cleared,      // cleared by something that does not report (cannot confirm)
        noReport,     // the event has no report; nothing was set (cannot confirm)
    };
    // What became of a set nobody took.
    enum class Withdrawal : uint8_t {
        none,      // nothing to withdraw (taken, cleared, never set)
        withdrawn, // reset: it can never fire late
        failed,    // the reset call failed
        leftSet,   // the event was set before: not ours alone, so left as it was
    };

    Outcome outcome = Outcome::waiting;
    Why why = Why::none;
    Withdrawal withdrawal = Withdrawal::none;
    int32_t ms = 0;      // the time it was given
    double seconds = 0;  // from the set to the verdict
    double stillFor = 0; // Why::audioStopped: seconds without a process call
    bool done() const { return outcome != Outcome::waiting; }

    // For notTaken and cannotConfirm: why, with what became of the set, for
    // the event `quotedName` as the program shows names ("\"GO\"").
    std::string text(const std::string &quotedName) const;
};

// One word for each Why and Withdrawal ("no-holder", "withdrawn"), as an
// answer that carries a verdict names them; false for an unknown word.
const char *whyWord(ConfirmVerdict::Why why);
const char *withdrawalWord(ConfirmVerdict::Withdrawal withdrawal);
bool whyOfWord(const std::string &word, ConfirmVerdict::Why &out);
bool withdrawalOfWord(const std::string &word, ConfirmVerdict::Withdrawal &out);

class SetConfirmation {
  public:
    // For the open event `handle` (which stays the caller's to close), a
    // set given `ms` milliseconds, 1 to kMaxConfirmMs.
    SetConfirmation(ToolSide &side, ChannelHandle handle, int32_t ms)
        : side_(side), handle_(handle) {
        verdict_.ms = ms;
    }

    // Reads the report and the event's state, makes the set and looks once.
    // An event with no report is not set at all (cannot confirm).
    const ConfirmVerdict &start(double now);
    // A look at `now` (monotonic seconds): taken, still waiting, or, once
    // the time is over, the verdict (the set withdrawn when it was ours
    // alone). Looks after a verdict change nothing.
    const ConfirmVerdict &look(double now);
    // The verdict at once, as if the time were over (the program stops).
    const ConfirmVerdict &finish(double now);
    const ConfirmVerdict &verdict() const { return verdict_; }

  private:
    bool takenSince(double now);
    void decide(double now);

    ToolSide &side_;
    ChannelHandle handle_;
    ConfirmVerdict verdict_;
    Report report_;
    RunningWatch watch_;
    uint32_t before_ = 0;
    bool wasSet_ = false;
    double start_ = 0;
};

} // namespace wl::channel
