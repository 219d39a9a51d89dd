// The HTTP side's event streams (GET /api/events/stream, Server-Sent Events)
// apart from the sockets: each stream starts from the whole picture, then
// gets every change the relay's watch sees, and a comment now and then so
// that proxies and phones keep the connection:
//   event: snapshot  data: {"events":[EVENT,…]}
//   event: change    data: EVENT with "kind":"live"|"gone"|"state"|"report"
//   event: fired     data: EVENT with "kind":"fired", and "fired":N at its end
//   : keep-alive     every kHttpKeepAliveSeconds
// EVENT: {"allowed":…,["kind":…,]"name":…,"set":…,"mode":…,"holders":…,"running":…,"takes":…}
// "allowed": whether the relay may set or reset it (--names); "mode":
// "pulsed", "continuous", "both" or "none" (nobody holds it), "holders": the
// instances holding it, "takes": the sets they took so far (a count that
// wraps at 2^32), each null when the event has no report to read (a module
// older than reports) or, for a gone event, no more; "running": whether
// their process calls advanced within the last second, null while that is
// not known yet. A change "report" tells new holders, modes or running. A
// "fired" record comes for every look that saw takes: N sets taken since
// the look before, also those set and cleared between two looks; "takes" is
// the count after them.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "channel/event_channel.h"
#include "farcuerelay/live/live_watch.h"

namespace wl::relay {

// Whether an event may be set or reset from here (the relay's --names).
using Permits = std::function<bool(const std::string &name)>;

// One EVENT as above, without "kind" (GET /api/events/NAME).
std::string eventJson(const channel::LiveEvent &event, Running running, const Permits &permits);

// {"events":[…]}, as the API lists them; names that are not UTF-8 carry
// U+FFFD. `running`, when given, in the order of `live`; else unknown.
std::string eventsJson(const std::vector<channel::LiveEvent> &live, const Permits &permits,
                       const std::vector<Running> *running = nullptr);

// Where the streams' text goes; the HTTP side implements it.
class StreamTransport {
  public:
    virtual ~StreamTransport() = default;
    // Text to one open stream. A stream closed meanwhile (for not reading)
    // is closed here too, by EventStreams::close.
    virtual void toStream(uint64_t stream, const std::string &text) = 0;
};

class EventStreams final : public WatchListener {
  public:
    // Listens to `watch` until it goes.
    EventStreams(LiveWatch &watch, StreamTransport &transport, Permits permits);
    ~EventStreams() override;
    EventStreams(const EventStreams &) = delete;
    EventStreams &operator=(const EventStreams &) = delete;

    // A new stream, sent its snapshot: the last look's picture while the
    // events are watched, else a look now.
    void open(uint64_t stream);
    void close(uint64_t stream);
    size_t size() const { return streams_.size(); }

    // Watched while any stream is open.
    bool watching() const override { return !streams_.empty(); }
    void changed(const std::vector<WatchChange> &changes, double now) override;

  private:
    void toAll(const std::string &text);

    LiveWatch &watch_;
    StreamTransport &transport_;
    Permits permits_;
    std::set<uint64_t> streams_;
    double lastKeepAlive_ = -1e300;
};

} // namespace wl::relay
