// farcuesend's logic, apart from the program's start-up: tests drive it with
// a recording stand-in for the channel, the wait and standard output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "channel/event_channel.h"
#include "channel/tool_side.h"

namespace wl::send {

// What the program returns, so a script can tell whether anything happened.
enum ExitStatus : int {
    kDone = 0,          // every action carried out, or the help or version asked for
    kNoChannel = 1,     // the channel could not be opened; no action ran
    kUsage = 2,         // too few arguments (the usage text was printed), or --confirm
                        // without its milliseconds (one line said so)
    kActionFailed = 3,  // a set or reset call failed; the later actions still ran
    kNotTaken = 4,      // --confirm: no instance took a set in time; it was withdrawn if it
                        // still waited, and the later actions did not run
    kCannotConfirm = 5, // --confirm: the event has no report to confirm by (a module too
                        // old, or a foreign object under the report's name; no action ran),
                        // or a set was cleared by something that does not report
};

// Everything the tool does to the world: the channel, and these.
class System : public channel::ToolSide {
  public:
    virtual void wait(int32_t ms) = 0;
    // Seconds from a monotonic clock, and a short pause between two looks at
    // an event's report.
    virtual double now() = 0;
    virtual void nap() = 0;
    // Text for standard output; "\n" is the platform's line break there.
    virtual void write(const char *text) = 0;
    // Whether standard error is a terminal a person reads: only then may a
    // line follow the error text that scripts compare. And that line.
    virtual bool errorIsTerminal() { return false; }
    virtual void writeError(const char *text) { (void)text; }
};

// A name for a line of the listing, as every program shows text to a person
// (text/readable_text.h): bytes that are not printable (controls, DEL, bytes
// that are not UTF-8) and blanks at either end as \xNN, the characters that
// break or reorder lines (C1 controls, U+2028, U+2029, the bidirectional
// controls) as \uNNNN, and the backslash as \\, so that a line reads back
// into the very bytes and "GO " is not taken for "GO".
std::string escapedName(const std::string &bytes);

// argv[0] is the program, argv[1] the event name, the rest actions. Alone,
// --help, -h or /? print the usage text and --version or -V the version, and
// both give kDone. --list or -l (then --json, alone) lists the live events
// instead: one line each, or one JSON array. First, --confirm MS or -c MS
// waits after each set until an instance took it, at most MS milliseconds,
// and withdraws it otherwise.
ExitStatus run(int argc, const char *const argv[], System &system);

} // namespace wl::send
