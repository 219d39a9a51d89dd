#include "farcuerelay/http/event_streams.h"

#include "farcuerelay/limits.h"
#include "text/json_text.h"

namespace wl::relay {
namespace {

const char *kindWord(WatchChange::Kind kind) {
    return kind == WatchChange::Kind::Live   ? "live"
           : kind == WatchChange::Kind::Gone ? "gone"
                                             : "state";
}

} // namespace

std::string eventsJson(const std::vector<channel::LiveEvent> &live, const Permits &permits) {
    std::string events = "[";
    for (const channel::LiveEvent &e : live) {
        if (events.size() > 1)
            events += ',';
        events += text::JsonObject()
                      .boolean("allowed", permits(e.name))
                      .string("name", e.name)
                      .boolean("set", e.set)
                      .text();
    }
    return text::JsonObject().json("events", events + "]").text();
}

EventStreams::EventStreams(LiveWatch &watch, StreamTransport &transport, Permits permits)
    : watch_(watch), transport_(transport), permits_(std::move(permits)) {
    watch_.add(*this);
}

EventStreams::~EventStreams() { watch_.remove(*this); }

void EventStreams::open(uint64_t stream) {
    streams_.insert(stream);
    transport_.toStream(stream, "event: snapshot\ndata: " + eventsJson(watch_.current(), permits_) +
                                    "\n\n");
}

void EventStreams::close(uint64_t stream) { streams_.erase(stream); }

void EventStreams::toAll(const std::string &text) {
    // A copy: a stream may be closed while it is sent to.
    for (uint64_t s : std::set<uint64_t>(streams_))
        if (streams_.count(s) > 0)
            transport_.toStream(s, text);
}

void EventStreams::changed(const std::vector<WatchChange> &changes, double now) {
    for (const WatchChange &c : changes) {
        const std::string j = text::JsonObject()
                                  .boolean("allowed", permits_(c.name))
                                  .string("kind", kindWord(c.kind))
                                  .string("name", c.name)
                                  .boolean("set", c.set)
                                  .text();
        toAll("event: change\ndata: " + j + "\n\n");
    }
    if (now - lastKeepAlive_ > kHttpKeepAliveSeconds) {
        lastKeepAlive_ = now;
        toAll(": keep-alive\n\n");
    }
}

} // namespace wl::relay
