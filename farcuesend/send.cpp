#include "farcuesend/send.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>

#include "actions/actions.h"
#include "channel/name_likeness.h"
#include "channel/report_words.h"
#include "channel/running_watch.h"
#include "channel/set_confirmation.h"
#include "farcue_version.h"
#include "text/json_text.h"
#include "text/readable_text.h"

namespace wl::send {
namespace {

const char *const kUsageTexts[] = {
    "\n\nUsage: farcuesend [evtname] [actions]\n\n",
    "evtname - The name given to the event input in Wavelathe\n",
    "actions - One or more of the following commands\n",
    "\ts - Set the event\n",
    "\tr - Reset the event\n",
    "\td[value] - Delay for [value] milliseconds, 0 to 300,000\n\n",
};
// Asked for by name, the help goes on past the usage text (which stays as
// it is, since scripts may compare it) with the options and exit statuses.
const char kHelpMoreText[] =
    "options - Before evtname, at most one of\n"
    "\t--confirm MS, -c MS - After each s, wait up to MS milliseconds, 1 to 300,000,\n"
    "\t                      for an instance to take it; withdraw one nobody took\n"
    "\t--list, -l [--json] - List the live events: name, state, mode, holders, audio, takes\n"
    "\t--version, -V - Print the version\n\n"
    "exit status\n"
    "\t0 - Done: every action carried out (or help, version, listing)\n"
    "\t1 - Invalid event name: no instance holds it; nothing ran\n"
    "\t2 - Usage: too few arguments, or --confirm without its milliseconds\n"
    "\t3 - A set or reset failed; the later actions still ran\n"
    "\t4 - --confirm: no instance took a set in time; it was withdrawn\n"
    "\t5 - --confirm: no report to confirm by (the module is too old), or a set\n"
    "\t    cleared by something that does not report\n\n";
const char kNoChannelText[] = "Error - Invalid event name";
const char kNoListText[] = "Error - The live events cannot be listed";
const char kVersionText[] = "farcuesend " FARCUE_VERSION "\n";
const char kConfirmUsageText[] =
    "Error - --confirm takes the milliseconds to wait, a whole number from 1 to 300000\n";
using channel::kMaxConfirmMs;
// A hint names at most this many events, so that it stays a line.
constexpr size_t kMaxLookAlikes = 3;

// Asked for alone, these are requests, not an event name: with one argument
// the tool could do nothing else anyway, so no script's meaning changes.
bool isOneOf(const char *argument, std::initializer_list<const char *> words) {
    for (const char *word : words)
        if (std::strcmp(argument, word) == 0)
            return true;
    return false;
}

using Running = channel::RunningWatch::State;

// Whether the instances of each listed event run. A report's call count
// tells it only by advancing, so the events whose instances have not shown
// it yet are looked at again every 20 ms, all at once, until each has or a
// second has passed: an event with no holder, or none whose report can be
// read, costs no wait, and a listing of running hosts ends after their
// longest block. The looks follow the events (one listing, then their own
// words) rather than listing again, which another user's many files in the
// shared folder would make costly.
std::vector<Running> judgeRunning(const std::vector<channel::LiveEvent> &live, System &system) {
    std::map<std::string, channel::RunningWatch> watches;
    const double start = system.now();
    for (const channel::LiveEvent &event : live)
        watches[event.name].look(event.report, start);
    auto undecided = [&](double now) {
        for (const auto &entry : watches)
            if (!entry.second.decided(now))
                return true;
        return false;
    };
    std::vector<channel::LiveEvent> again;
    std::unique_ptr<channel::LiveFollow> follow;
    for (double now = start; undecided(now);) {
        if (!follow)
            follow = system.follow(channel::FollowLimits{});
        system.wait(20);
        now = system.now();
        follow->look(now, again);
        for (const channel::LiveEvent &event : again) {
            const auto watch = watches.find(event.name);
            if (watch != watches.end())
                watch->second.look(event.report, now);
        }
        if (now - start > channel::RunningWatch::kWindowSeconds)
            break;
    }
    const double end = system.now();
    std::vector<Running> running;
    for (const channel::LiveEvent &event : live)
        running.push_back(watches[event.name].state(end));
    return running;
}

// Every live event: "NAME\tset" lines with the report's columns, or one JSON
// array (names that are not UTF-8 with U+FFFD for the bytes that are not, as
// the relay's JSON log has them). What is unknown reads "unknown" (null in
// JSON).
ExitStatus list(bool json, System &system) {
    std::vector<channel::LiveEvent> live;
    if (!system.list(live) && live.size() < channel::kListLimit) {
        system.write(kNoListText);
        return kNoChannel;
    }
    const std::vector<Running> running = judgeRunning(live, system);
    std::string text;
    if (json)
        text = "[";
    for (size_t i = 0; i < live.size(); ++i) {
        const channel::LiveEvent &event = live[i];
        const channel::Report &report = event.report;
        const std::string holders = report.known ? std::to_string(report.holders) : "";
        const std::string takes = report.known ? std::to_string(report.takes) : "";
        if (json) {
            text += i > 0 ? ",{\"name\":" : "{\"name\":";
            text += text::jsonString(event.name);
            text += event.set ? ",\"set\":true" : ",\"set\":false";
            text += ",\"mode\":";
            text += report.known ? std::string("\"") + channel::modeWord(report) + "\"" : "null";
            text += ",\"holders\":" + (report.known ? holders : "null");
            text += ",\"running\":";
            text += running[i] == Running::unknown   ? "null"
                    : running[i] == Running::running ? "true"
                                                     : "false";
            text += ",\"takes\":" + (report.known ? takes : "null") + "}";
        } else {
            text += escapedName(event.name) + (event.set ? "\tset\t" : "\tnot set\t");
            text += channel::modeWord(report);
            text += "\t" + (report.known ? holders : "unknown") + "\t";
            text += channel::runningWord(running[i]);
            text += "\t" + (report.known ? takes : "unknown") + "\n";
        }
    }
    if (json)
        text += "]\n";
    system.write(text.c_str());
    return kDone;
}

// --confirm's milliseconds: a whole number from 1 to kMaxConfirmMs, digits
// only. -1 when the text is none.
int32_t confirmMs(const char *text) {
    int32_t ms = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || ms > kMaxConfirmMs)
            return -1;
        ms = ms * 10 + (*p - '0');
    }
    return text[0] != '\0' && ms >= 1 && ms <= kMaxConfirmMs ? ms : -1;
}

// One set under --confirm (channel/set_confirmation.h): made, then watched
// until an instance takes it or `ms` pass. kDone when taken; otherwise the
// line for a person to act on, and kNotTaken or kCannotConfirm
// (kActionFailed when the set itself failed, as without --confirm).
ExitStatus confirmedSet(System &system, channel::ChannelHandle handle, const std::string &name,
                        int32_t ms) {
    using Outcome = channel::ConfirmVerdict::Outcome;
    channel::SetConfirmation confirmation(system, handle, ms);
    const channel::ConfirmVerdict *verdict = &confirmation.start(system.now());
    while (!verdict->done()) {
        system.nap();
        verdict = &confirmation.look(system.now());
    }
    switch (verdict->outcome) {
    case Outcome::taken:
        return kDone;
    case Outcome::setFailed:
        return kActionFailed;
    case Outcome::cannotConfirm:
        system.write(("Cannot confirm - " + verdict->text(name) + "\n").c_str());
        return kCannotConfirm;
    default:
        system.write(("Not taken - " + verdict->text(name) + "\n").c_str());
        return kNotTaken;
    }
}

// For a person at a terminal: the live events that differ from `name` only
// by case or blanks, as the relay's "no such event" names them.
void hintLookAlikes(const std::string &name, System &system) {
    std::vector<channel::LiveEvent> live;
    system.list(live);
    std::string names;
    size_t shown = 0;
    for (const channel::LiveEvent &event : live) {
        if (!channel::looksAlike(event.name, name))
            continue;
        if (shown++ == kMaxLookAlikes) {
            names += ", ...";
            break;
        }
        names += (names.empty() ? "\"" : ", \"") + escapedName(event.name) + "\"";
    }
    if (!names.empty())
        system.writeError(("Live, differing only by case or blanks: " + names + "\n").c_str());
}

} // namespace

std::string escapedName(const std::string &bytes) { return text::listedText(bytes); }

ExitStatus run(int argc, const char *const argv[], System &system) {
    if (argc == 2 && isOneOf(argv[1], {"--version", "-V"})) {
        system.write(kVersionText);
        return kDone;
    }
    const bool listing = argc >= 2 && isOneOf(argv[1], {"--list", "-l"});
    if (listing && argc == 2)
        return list(false, system);
    if (listing && argc == 3 && std::strcmp(argv[2], "--json") == 0)
        return list(true, system);
    // --confirm MS first: the rest is read as without it.
    int32_t confirm = 0;
    const bool confirming = argc >= 2 && isOneOf(argv[1], {"--confirm", "-c"});
    if (confirming) {
        confirm = argc >= 3 ? confirmMs(argv[2]) : -1;
        if (confirm < 0) {
            system.write(kConfirmUsageText);
            return kUsage;
        }
        argc -= 2;
        argv += 2;
    }
    if (argc < 3) {
        for (const char *text : kUsageTexts)
            system.write(text);
        const bool asked = !confirming && argc == 2 && isOneOf(argv[1], {"--help", "-h", "/?"});
        if (asked)
            system.write(kHelpMoreText);
        return asked ? kDone : kUsage;
    }
    char objectName[channel::kNameCapacity];
    channel::makeChannelName(argv[1], objectName);
    channel::ChannelHandle handle = system.openExisting(objectName);
    if (handle == nullptr) {
        system.write(kNoChannelText);
        if (system.errorIsTerminal())
            hintLookAlikes(argv[1], system);
        return kNoChannel;
    }
    const std::string name = "\"" + escapedName(argv[1]) + "\"";
    bool setting = false;
    for (int i = 2; i < argc; ++i)
        setting |= actions::read(argv[i]).kind == actions::Kind::Set;
    channel::Report report;
    if (confirming && setting && !system.report(handle, report)) {
        // Said at once, before any action: a set that cannot be confirmed
        // cannot be withdrawn either.
        channel::ConfirmVerdict noReport;
        noReport.why = channel::ConfirmVerdict::Why::noReport;
        system.write(("Cannot confirm - " + noReport.text(name) + "\n").c_str());
        system.close(handle);
        return kCannotConfirm;
    }
    ExitStatus status = kDone;
    for (int i = 2; i < argc; ++i) {
        const actions::Action action = actions::read(argv[i]);
        switch (action.kind) {
        case actions::Kind::Set:
            if (confirming) {
                const ExitStatus outcome = confirmedSet(system, handle, name, confirm);
                if (outcome == kNotTaken || outcome == kCannotConfirm) {
                    system.close(handle);
                    return outcome;
                }
                if (outcome != kDone)
                    status = outcome;
            } else if (!system.set(handle)) {
                status = kActionFailed;
            }
            break;
        case actions::Kind::Reset:
            if (!system.reset(handle))
                status = kActionFailed;
            break;
        case actions::Kind::Wait:
            system.wait(action.waitMs);
            break;
        case actions::Kind::None:
            break; // not an action letter: skipped
        }
    }
    system.close(handle);
    return status;
}

} // namespace wl::send
