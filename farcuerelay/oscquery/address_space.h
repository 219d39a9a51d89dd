// What the relay shows of itself over OSCQuery, apart from the sockets: its
// HOST_INFO, and the tree of the live events, a container /farcue holding a
// node /farcue/NAME for each event that an OSC address can name and --names
// lets the relay touch. Each node takes what /farcue/NAME takes and shows
// what the feedback sends: one int, 1 while the event is set, else 0.
//
//   {"FULL_PATH":"/farcue/GO","TYPE":"i","VALUE":[1],"RANGE":[{"MIN":0,"MAX":1}],
//    "ACCESS":3,"DESCRIPTION":"Pulsed, held by 1 instance"}
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "channel/event_channel.h"

namespace wl::relay {

// The container of the events, and a node's path.
inline constexpr char kTreeRoot[] = "/farcue";
std::string nodePath(const std::string &name);

// Whether an OSC address can name the event, so that it may be a node: not
// empty, UTF-8 with no control, line-breaking or reordering character, no
// byte OSC keeps for patterns or separators (blank # * , / ? [ ] { }), no
// "." or ".." (which HTTP clients take out of a path), and none of the
// relay's own words after /farcue/ (set, reset, the feedback's requests).
// Such events stay reachable through /farcue/set and /farcue/reset.
bool nameFitsTree(const std::string &name);

// What the instances holding an event report, for a person: "Pulsed, held
// by 2 instances".
std::string holdersText(const channel::Report &report);

struct HostInfo {
    std::string name;       // "Farcue relay on studio"
    unsigned short oscPort; // where the nodes' messages go (UDP; TCP too)
};

class AddressSpace {
  public:
    // `permits`: the relay's --names.
    AddressSpace(HostInfo info, std::function<bool(const std::string &)> permits);

    // Whether the event is a node of the tree.
    bool shows(const std::string &name) const;
    // The node's JSON object, as GET on its path answers it.
    std::string nodeJson(const channel::LiveEvent &event) const;
    std::string hostInfoJson() const;

    // The answer to GET `target` (a path with an optional ?ATTRIBUTE, as
    // the request line has it) over `live`: 200 and JSON; 204 for an
    // attribute the node has not (VALUE of a container); 400 for a query
    // that is no attribute known here; 404 for a path that is no node.
    struct Answer {
        int status = 200;
        std::string body;
    };
    Answer get(const std::string &target, const std::vector<channel::LiveEvent> &live) const;

  private:
    HostInfo info_;
    std::function<bool(const std::string &)> permits_;
};

} // namespace wl::relay
