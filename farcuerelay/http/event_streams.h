// The HTTP side's event streams (GET /api/events/stream, Server-Sent Events)
// apart from the sockets: each stream starts from the whole picture, then
// gets every change the relay's watch sees, and a comment now and then so
// that proxies and phones keep the connection:
//   event: snapshot  data: {"events":[{"allowed":…,"name":…,"set":…},…]}
//   event: change    data: {"allowed":…,"kind":"live"|"gone"|"state","name":…,"set":…}
//   : keep-alive     every kHttpKeepAliveSeconds
// "allowed": whether the relay may set or reset it (--names).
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

// {"events":[…]}, as the API lists them; names that are not UTF-8 carry
// U+FFFD.
std::string eventsJson(const std::vector<channel::LiveEvent> &live, const Permits &permits);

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
