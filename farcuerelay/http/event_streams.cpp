/*
 * Builds the JSON records for events and sends them over Server-Sent Events streams. EventStreams
 * adds itself to the LiveWatch when made and removes itself when destroyed. open sends a new
 * stream a snapshot of the watch's current picture. changed, called as a WatchListener, turns each
 * change into a change or fired record sent to every open stream. The single-event API, the list
 * and the stream records share one builder, so all carry the same fields.
 */
#include "farcuerelay/http/event_streams.h"

#include "channel/report_words.h"
#include "farcuerelay/limits.h"
#include "text/json_text.h"

namespace wl::relay {
namespace {

const char *kindWord(WatchChange::Kind kind) {
    switch (kind) {
    case WatchChange::Kind::Live:
        return "live";
    case WatchChange::Kind::Gone:
        return "gone";
    case WatchChange::Kind::State:
        return "state";
    case WatchChange::Kind::Fired:
        return "fired";
    case WatchChange::Kind::Report:
        return "report";
    }
    // A kind not named in the switch falls back to "state".
    return "state";
}

// One event's fields, as every record has them; `kind` first for a change.
text::JsonObject eventJson(const char *kind, const std::string &name, bool set,
                           const channel::Report &report, Running running, const Permits &permits) {
    text::JsonObject j;
    j.boolean("allowed", permits(name));
    if (kind != nullptr)
        j.string("kind", kind);
    j.string("name", name).boolean("set", set);
    // Values that cannot be known without a report are written as JSON null rather than left out,
    // so every record has the same keys in the same order.
    if (report.known)
        j.string("mode", channel::modeWord(report)).number("holders", report.holders);
    else
        j.json("mode", "null").json("holders", "null");
    if (running == Running::unknown)
        j.json("running", "null");
    else
        j.boolean("running", running == Running::running);
    if (report.known)
        j.number("takes", report.takes);
    else
        j.json("takes", "null");
    return j;
}

} // namespace

std::string eventJson(const channel::LiveEvent &event, Running running, const Permits &permits) {
    return eventJson(nullptr, event.name, event.set, event.report, running, permits).text();
}

std::string eventsJson(const std::vector<channel::LiveEvent> &live, const Permits &permits,
                       const std::vector<Running> *running) {
    std::string events = "[";
    for (size_t i = 0; i < live.size(); ++i) {
        const channel::LiveEvent &e = live[i];
        // running may be shorter than live; events past its end are reported as unknown.
        const bool told = running != nullptr && i < running->size();
        // A size above 1 means something already follows the opening bracket, so a comma is
        // needed.
        if (events.size() > 1)
            events += ',';
        events += eventJson(nullptr, e.name, e.set, e.report,
                            told ? (*running)[i] : Running::unknown, permits)
                      .text();
    }
    // The array is inserted as raw JSON, not as a quoted string.
    return text::JsonObject().json("events", events + "]").text();
}

EventStreams::EventStreams(LiveWatch &watch, StreamTransport &transport, Permits permits)
    : watch_(watch), transport_(transport), permits_(std::move(permits)) {
    watch_.add(*this);
}

EventStreams::~EventStreams() { watch_.remove(*this); }

void EventStreams::open(uint64_t stream) {
    streams_.insert(stream);
    const std::vector<channel::LiveEvent> &live = watch_.current();
    transport_.toStream(
        stream, "event: snapshot\ndata: " + eventsJson(live, permits_, &watch_.running()) + "\n\n");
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
        text::JsonObject j =
            eventJson(kindWord(c.kind), c.name, c.set, c.report, c.running, permits_);
        const bool fired = c.kind == WatchChange::Kind::Fired;
        if (fired)
            j.number("fired", c.fired);
        toAll((fired ? "event: fired\ndata: " : "event: change\ndata: ") + j.text() + "\n\n");
    }
    // The keep-alive is checked only when changed is called. Because lastKeepAlive_ starts far in
    // the past, the first call always sends one.
    if (now - lastKeepAlive_ > kHttpKeepAliveSeconds) {
        lastKeepAlive_ = now;
        toAll(": keep-alive\n\n");
    }
}

} // namespace wl::relay
