// Which event an OSC message reaches, and what it does there: the relay's
// known addresses (/farcue/NAME, /farcue/set and /farcue/reset, the --map
// entries), the --names permission, and the argument rules.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "osc/packet.h"

namespace wl::relay {

inline constexpr char kAddressPrefix[] = "/farcue/";
inline constexpr char kSetAddress[] = "/farcue/set";
inline constexpr char kResetAddress[] = "/farcue/reset";

enum class Action { Set, Reset };
const char *actionWord(Action action); // "set", "reset"

// What a mapped address does with a press (no argument, or a non-zero one)
// and a release (zero).
enum class Trigger {
    Hold,   // a press sets, a release resets: for Continuous instances
    Press,  // a press sets, a release is ignored: a Pulsed instance clears
            // the event itself, and a quick release would clear it unseen
    Toggle, // a press flips the event as it stands, a release is ignored
};
const char *triggerWord(Trigger trigger); // "hold", "press", "toggle"

struct Mapping {
    std::string address; // a plain OSC address, no pattern characters
    std::string name;    // the event name it stands for
    Trigger trigger = Trigger::Hold;
};

// The part of an event name that the channel uses (its first 114 bytes):
// --names, mappings and the log judge this, the event actually reached.
std::string openedName(const std::string &name);

// Empty when `address` can be a --map address: it starts with '/' and holds
// no byte that OSC reserves for patterns or forbids in addresses.
std::string mapAddressProblem(const std::string &address);

// "ADDRESS=NAME", or "ADDRESS=NAME WORD" with WORD hold, press or toggle
// after a blank, into a mapping; false with why. A name that ends in one of
// those words keeps it when the trigger is written after it.
bool parseMapping(const std::string &text, Mapping &out, std::string &why);
// A map file's text: one ADDRESS=NAME [WORD] a line, blank lines and lines whose
// first non-blank character is '#' skipped; a line ending in CR LF loses the
// CR, the text a leading UTF-8 byte order mark. False with why, naming the line.
bool parseMapFile(const std::string &text, std::vector<Mapping> &out, std::string &why);

// One target a message reaches.
struct Target {
    std::string name;
    Action action = Action::Set;     // what the message asks: set on a press, reset on a release
    Trigger trigger = Trigger::Hold; // what the address makes of it
    // /farcue/set NAME MS: a set that waits MS milliseconds for a take.
    int32_t confirmMs = 0;
};

// What a message comes to: targets, or a refusal with its reason. Whether a
// target's name may be touched (--names) is the relay's action's to judge.
struct Resolution {
    std::vector<Target> targets;
    std::string refusal; // empty when the targets are to be carried out
    // Known addresses a pattern was compared with: the work it cost.
    size_t compared = 0;
};

class AddressRules {
  public:
    // The globs (none: every name) and mappings, already checked.
    AddressRules(std::vector<std::string> nameGlobs, std::vector<Mapping> mappings);

    bool permits(const std::string &name) const;
    // Empty when every mapping names a permitted event; otherwise why not.
    std::string mappingProblem() const;

    // The message's address (a pattern or not) and arguments. At most
    // `maxTargets` targets; more is a refusal.
    Resolution resolve(const std::string &address, const std::vector<osc::Argument> &arguments,
                       size_t maxTargets) const;

  private:
    // The addresses a pattern is matched against, with their names.
    std::vector<Mapping> known_;
    std::vector<std::string> globs_;
    std::vector<Mapping> mappings_;
    // Each mapped address's first mapping: a plain address is looked up,
    // not compared with each of up to kMaxMappings.
    std::unordered_map<std::string, size_t> mapped_;
};

} // namespace wl::relay
