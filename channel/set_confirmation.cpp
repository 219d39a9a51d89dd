/*
 * Turns a confirmation verdict's reasons into words and back, and drives one confirmed set through
 * its looks. `start` reads the report and the event's state, makes the set and looks once. Each
 * `look` rereads the report, feeds the running watch and checks whether the takes passed
 * `before_`. Once the time is over, `decide` chooses the outcome, the reason and whether to
 * withdraw. `report_`, `before_`, `wasSet_` and `watch_` carry state from one call to the next, so
 * `start` must come before `look` or `finish`.
 */
#include "channel/set_confirmation.h"

#include <cstdio>

namespace wl::channel {
namespace {

using Verdict = ConfirmVerdict;

// Whether takes advanced past `before` (counts wrap).
bool advanced(uint32_t now, uint32_t before) { return static_cast<int32_t>(now - before) > 0; }

// Rounds to one decimal for the stopped-audio message: 2.36 gives "2.4".
std::string tenths(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

struct Word {
    uint8_t value;
    const char *word;
};
// Each enum value needs a row in its table, or `wordOf` shows it as "none" and `valueOf` cannot
// read it back.
const Word kWhyWords[] = {
    {static_cast<uint8_t>(Verdict::Why::none), "none"},
    {static_cast<uint8_t>(Verdict::Why::noHolder), "no-holder"},
    {static_cast<uint8_t>(Verdict::Why::audioStopped), "audio-stopped"},
    {static_cast<uint8_t>(Verdict::Why::alreadySet), "already-set"},
    {static_cast<uint8_t>(Verdict::Why::noLook), "no-look"},
    {static_cast<uint8_t>(Verdict::Why::cleared), "cleared"},
    {static_cast<uint8_t>(Verdict::Why::noReport), "no-report"},
};
const Word kWithdrawalWords[] = {
    {static_cast<uint8_t>(Verdict::Withdrawal::none), "none"},
    {static_cast<uint8_t>(Verdict::Withdrawal::withdrawn), "withdrawn"},
    {static_cast<uint8_t>(Verdict::Withdrawal::failed), "not-withdrawn"},
    {static_cast<uint8_t>(Verdict::Withdrawal::leftSet), "left-set"},
};

// A linear scan of a few rows; a value with no row gives "none", the same word as the `none`
// entry.
template <size_t N> const char *wordOf(const Word (&words)[N], uint8_t value) {
    for (const Word &w : words)
        if (w.value == value)
            return w.word;
    return "none";
}

// The match is exact and case-sensitive; `out` is left untouched when no word matches.
template <size_t N> bool valueOf(const Word (&words)[N], const std::string &word, uint8_t &out) {
    for (const Word &w : words) {
        if (word == w.word) {
            out = w.value;
            return true;
        }
    }
    return false;
}

} // namespace

const char *whyWord(Verdict::Why why) { return wordOf(kWhyWords, static_cast<uint8_t>(why)); }

const char *withdrawalWord(Verdict::Withdrawal withdrawal) {
    return wordOf(kWithdrawalWords, static_cast<uint8_t>(withdrawal));
}

bool whyOfWord(const std::string &word, Verdict::Why &out) {
    uint8_t value = 0;
    if (!valueOf(kWhyWords, word, value))
        return false;
    out = static_cast<Verdict::Why>(value);
    return true;
}

bool withdrawalOfWord(const std::string &word, Verdict::Withdrawal &out) {
    uint8_t value = 0;
    if (!valueOf(kWithdrawalWords, word, value))
        return false;
    out = static_cast<Verdict::Withdrawal>(value);
    return true;
}

// `cleared` and `noReport` return at once, because nothing of ours was set or withdrawn. The other
// reasons build a line and then add the withdrawal clause; `none` shares the `noLook` wording.
std::string ConfirmVerdict::text(const std::string &name) const {
    std::string line;
    switch (why) {
    case Why::cleared:
        return name + " was cleared, but by nothing that reports: an instance of an older module "
                      "on the same name, or another sender's reset";
    case Why::noReport:
        return name + " has no report: the module holding it is too old to report (or another "
                      "object holds the report's name); nothing was set";
    case Why::noHolder:
        line = "no instance holds " + name;
        break;
    case Why::audioStopped:
        line = "audio stopped: no process call for " + tenths(stillFor) + " s";
        break;
    case Why::alreadySet:
        line = "the instances are Continuous and " + name +
               " was already set, so this set changed nothing (their output stays high until a "
               "reset)";
        break;
    case Why::noLook:
    case Why::none:
        line = "the instances run but none took the set within " + std::to_string(ms) +
               " ms (they look at " + name + " once every Check Delay)";
        break;
    }
    switch (withdrawal) {
    case Withdrawal::withdrawn:
        return line + "; the set was withdrawn";
    case Withdrawal::failed:
        return line + "; the set could not be withdrawn";
    case Withdrawal::leftSet:
        return line + "; " + name + " was left set, as it was before this set";
    case Withdrawal::none:
        break;
    }
    return line;
}

const ConfirmVerdict &SetConfirmation::start(double now) {
    start_ = now;
    // With no report, nothing is set, so `wasSet_` stays false and there is nothing to withdraw.
    if (!side_.report(handle_, report_)) {
        // A set that cannot be confirmed could not be withdrawn either.
        verdict_.outcome = Verdict::Outcome::cannotConfirm;
        verdict_.why = Verdict::Why::noReport;
        return verdict_;
    }
    // Read before the set: it later decides whether the set was ours alone and may be withdrawn.
    wasSet_ = side_.test(handle_);
    before_ = report_.takes;
    if (!side_.set(handle_)) {
        verdict_.outcome = Verdict::Outcome::setFailed;
        return verdict_;
    }
    // This look uses the report read before the set, so the watch starts from that call count and
    // sees no advance yet.
    watch_.look(report_, now);
    // A take between that read and the set took an earlier set; if the event
    // is set again, ours is still waiting.
    side_.report(handle_, report_);
    // Example: `before_` is 10 and another take makes it 11 before our set. If the event is still
    // set, our set is waiting, so only 12 confirms. If the event is clear, 11 counts as our take.
    if (advanced(report_.takes, before_) && side_.test(handle_))
        before_ = report_.takes;
    return look(now);
}

bool SetConfirmation::takenSince(double now) {
    // Compares wrap-aware through a signed difference: `before_` 0xFFFFFFFF and takes 0 differ by
    // 1, which counts as a take.
    if (!advanced(report_.takes, before_))
        return false;
    verdict_.outcome = Verdict::Outcome::taken;
    verdict_.seconds = now - start_;
    return true;
}

const ConfirmVerdict &SetConfirmation::look(double now) {
    if (verdict_.done())
        return verdict_;
    side_.report(handle_, report_);
    watch_.look(report_, now);
    // The deadline is `ms` in seconds: 500 ms decides at the first look 0.5 s or more after the
    // start.
    if (!takenSince(now) && now - start_ >= verdict_.ms / 1000.0)
        decide(now);
    return verdict_;
}

const ConfirmVerdict &SetConfirmation::finish(double now) {
    if (!verdict_.done())
        decide(now);
    return verdict_;
}

void SetConfirmation::decide(double now) {
    verdict_.seconds = now - start_;
    // Gone without a take: something that does not count cleared it.
    if (!wasSet_ && !side_.test(handle_)) {
        verdict_.outcome = Verdict::Outcome::cannotConfirm;
        verdict_.why = Verdict::Why::cleared;
        return;
    }
    // Withdrawn only when it is ours alone: an event set before our set is
    // another sender's set or hold, which ours did not change.
    if (wasSet_) {
        verdict_.withdrawal = Verdict::Withdrawal::leftSet;
    } else {
        verdict_.withdrawal =
            side_.reset(handle_) ? Verdict::Withdrawal::withdrawn : Verdict::Withdrawal::failed;
        // The report is read again after the reset: a take that landed just before the reset still
        // counts as taken, and the withdrawal is cleared.
        side_.report(handle_, report_);
        if (takenSince(now)) { // taken at the deadline
            verdict_.withdrawal = Verdict::Withdrawal::none;
            return;
        }
    }
    verdict_.outcome = Verdict::Outcome::notTaken;
    // Reasons go in order: no holder, then a watch not yet showing running (unknown counts too),
    // then purely Continuous holders with the event already set, else `noLook`.
    if (report_.holders == 0) {
        verdict_.why = Verdict::Why::noHolder;
    } else if (watch_.state(now) != RunningWatch::State::running) {
        verdict_.why = Verdict::Why::audioStopped;
        verdict_.stillFor = watch_.stillFor(now);
    } else if (wasSet_ && report_.continuous > 0 && report_.pulsed == 0) {
        verdict_.why = Verdict::Why::alreadySet;
    } else {
        verdict_.why = Verdict::Why::noLook;
    }
}

} // namespace wl::channel
