// One line per decision the relay takes: when, from whom, which address,
// what it did to which event and how that went. Text for people, or one JSON
// object a line for programs; --quiet keeps the ones that went wrong.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "farcuerelay/rules/address_rules.h"

namespace wl::relay {

enum class Result {
    Done,        // the event was set or reset
    Held,        // a timed bundle waits for its moment
    Ignored,     // a release on an address mapped with press or toggle
    NoSuchEvent, // no running instance holds that name (or access was refused)
    Failed,      // the channel was opened but the set or reset call failed
    Refused,     // understood but not carried out (names, bounds, arguments...)
    Malformed,   // not an OSC packet the relay can read
    Dropped,     // not read at all: a sender outside --allow, a rate limit
};
inline constexpr size_t kResultKinds = 8;
static_assert(static_cast<size_t>(Result::Dropped) + 1 == kResultKinds, "one count per result");
// Lines of one result a second at most; the rest are counted, and one line
// says how many were left out, so a flood cannot flood the log.
inline constexpr unsigned kLogLinesPerKindPerSecond = 100;
const char *resultWord(Result result); // "done", "no such event", ...
// Whether --quiet still writes it.
bool isError(Result result);

struct Decision {
    std::string source;  // "udp 127.0.0.1:51234", "tcp [::1]:40000"
    std::string address; // the message's address; empty for a whole packet
    bool hasTarget = false;
    std::string name; // when hasTarget
    Action action = Action::Set;
    Result result = Result::Done;
    std::string detail; // why, for anything but done
};

// Where lines go: a stream (standard output, or the windowless program's
// file), written whole and flushed by flush().
class DecisionLog {
  public:
    DecisionLog(std::FILE *out, bool json, bool quiet) : out_(out), json_(json), quiet_(quiet) {}
    virtual ~DecisionLog() = default;

    void write(const Decision &decision);
    // Whether write() would write a decision with this result.
    bool writes(Result result) const { return !quiet_ || isError(result); }
    // A line about the relay itself (where it listens, why it stops); written
    // even with --quiet.
    void note(const std::string &note);
    // Also writes the count of lines left out once their second is over.
    void flush();

    // Timestamps: the system clock in seconds since 1970; tests set it.
    virtual double wallClock() const;

  protected:
    // One whole line, without its line break.
    virtual void emit(const std::string &line);

  private:
    struct Window {
        double start = -1; // wall-clock second its count began
        unsigned lines = 0;
        uint64_t leftOut = 0;
    };
    // Writes what each kind left out; only the windows that are over unless
    // `all`.
    void reportLeftOut(double now, bool all);

    std::FILE *out_;
    bool json_;
    bool quiet_;
    std::array<Window, kResultKinds> windows_{};
};

// "2025-03-01T12:00:00.123Z"
std::string isoTime(double secondsSince1970);

} // namespace wl::relay
