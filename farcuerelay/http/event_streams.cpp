#include "farcuerelay/http/event_streams.h"

#include <nlohmann/json.hpp>

#include "farcuerelay/limits.h"

namespace wl::relay {
namespace {

using nlohmann::json;

// Names may hold any bytes; JSON carries what is not UTF-8 as U+FFFD.
std::string jsonText(const json &j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

const char *kindWord(WatchChange::Kind kind) {
    return kind == WatchChange::Kind::Live   ? "live"
           : kind == WatchChange::Kind::Gone ? "gone"
                                             : "state";
}

} // namespace

std::string eventsJson(const std::vector<channel::LiveEvent> &live, const Permits &permits) {
    json events = json::array();
    for (const channel::LiveEvent &e : live)
        events.push_back({{"name", e.name}, {"set", e.set}, {"allowed", permits(e.name)}});
    return jsonText(json{{"events", events}});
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
        const json j{{"kind", kindWord(c.kind)},
                     {"name", c.name},
                     {"set", c.set},
                     {"allowed", permits_(c.name)}};
        toAll("event: change\ndata: " + jsonText(j) + "\n\n");
    }
    if (now - lastKeepAlive_ > kHttpKeepAliveSeconds) {
        lastKeepAlive_ = now;
        toAll(": keep-alive\n\n");
    }
}

} // namespace wl::relay
