// Stand-ins for what the relay does to the world, for its tests and its
// fuzzer: a channel whose events exist by name and that writes down every
// call, a clock that moves only when told, replies that are kept, and the
// feedback's packets and the event streams' text, written down.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "farcuerelay/http/event_streams.h"
#include "farcuerelay/live/feedback.h"
#include "farcuerelay/relay.h"
#include "osc/packet.h"

namespace wl::test {

class RecordingEventChannel final : public wl::channel::ToolSide {
  public:
    // User names whose events exist.
    std::set<std::string> events;
    bool callsWork = true;
    bool testsWork = true;
    std::string log; // "set GO;reset GO;"
    int openHandles = 0;

    wl::channel::ChannelHandle openExisting(const char *objectName) override {
        const std::string name =
            std::string(objectName).substr(sizeof wl::channel::kNamePrefix - 1);
        if (events.count(name) == 0)
            return nullptr;
        ++openHandles;
        opened_.push_back(name);
        return reinterpret_cast<wl::channel::ChannelHandle>(opened_.size());
    }
    bool set(wl::channel::ChannelHandle h) override { return note("set", h); }
    bool reset(wl::channel::ChannelHandle h) override { return note("reset", h); }
    void close(wl::channel::ChannelHandle) override { --openHandles; }
    // What `isSet` holds for the opened event; not set when reading fails.
    bool test(wl::channel::ChannelHandle h) override {
        const auto index = reinterpret_cast<size_t>(h);
        return testsWork && index >= 1 && index <= opened_.size() &&
               isSet.count(opened_[index - 1]) > 0;
    }
    // Every event in `events`, set when a set was the last call on it, with
    // its report from `reports` (unknown when it has none there).
    bool list(std::vector<wl::channel::LiveEvent> &out) override {
        ++listings;
        out.clear();
        if (listFails)
            return false;
        for (const std::string &name : events) {
            const auto report = reports.find(name);
            out.push_back({name, isSet.count(name) > 0,
                           report != reports.end() ? report->second : wl::channel::Report{}});
        }
        return true;
    }
    std::set<std::string> isSet;
    // The reports of events by name; an event not here has none to read.
    std::map<std::string, wl::channel::Report> reports;
    bool report(wl::channel::ChannelHandle h, wl::channel::Report &out) override {
        const auto index = reinterpret_cast<size_t>(h);
        out = wl::channel::Report{};
        if (index < 1 || index > opened_.size() || reports.count(opened_[index - 1]) == 0)
            return false;
        out = reports[opened_[index - 1]];
        out.known = true;
        return true;
    }
    int listings = 0;
    bool listFails = false;

  private:
    bool note(const char *what, wl::channel::ChannelHandle h) {
        const auto index = reinterpret_cast<size_t>(h);
        if (index >= 1 && index <= opened_.size()) {
            if (std::string(what) == "set")
                isSet.insert(opened_[index - 1]);
            else
                isSet.erase(opened_[index - 1]);
        }
        log += std::string(what) + " " +
               (index >= 1 && index <= opened_.size() ? opened_[index - 1]
                                                      : std::string("BAD HANDLE")) +
               ";";
        return callsWork;
    }
    std::vector<std::string> opened_;
};

class ManualClock final : public wl::relay::Clock {
  public:
    double system = 1.8e9; // 2027
    double monotonic = 1000.0;
    double systemSeconds() const override { return system; }
    double monotonicSeconds() const override { return monotonic; }
    void advance(double seconds) {
        system += seconds;
        monotonic += seconds;
    }
};

class KeptReplies final : public wl::relay::ReplySink {
  public:
    std::vector<wl::osc::Bytes> sent;
    void reply(const wl::relay::Source &, const wl::osc::Bytes &message) override {
        sent.push_back(message);
    }
};

// The log's lines, kept instead of written, at the manual clock's time.
class KeptLog final : public wl::relay::DecisionLog {
  public:
    KeptLog(const ManualClock &clock, bool json = false, bool quiet = false)
        : DecisionLog(nullptr, json, quiet), clock_(clock) {}
    std::vector<std::string> lines;
    double wallClock() const override { return clock_.system; }
    std::string last() const { return lines.empty() ? std::string() : lines.back(); }

  protected:
    void emit(const std::string &line) override { lines.push_back(line); }

  private:
    const ManualClock &clock_;
};

// "/1/push1 f1", "/farcue/GO i0", "[/farcue/state GO i1; ...]" for a bundle.
inline std::string packetText(const wl::osc::Packet &p) {
    if (p.kind == wl::osc::Packet::Kind::Bundle) {
        std::string out = "[";
        for (const wl::osc::Packet &e : p.elements)
            out += (out.size() > 1 ? "; " : "") + packetText(e);
        return out + "]";
    }
    std::string out = p.message.address;
    for (const wl::osc::Argument &a : p.message.arguments) {
        if (a.type == wl::osc::Type::Int32)
            out += " i" + std::to_string(std::get<int32_t>(a.value));
        else if (a.type == wl::osc::Type::Float32)
            out += " f" + std::to_string(static_cast<int>(std::get<float>(a.value)));
        else
            out += " " + std::get<std::string>(a.value);
    }
    return out;
}

// The feedback's packets, decoded, by where they went.
class RecordingTransport final : public wl::relay::FeedbackTransport {
  public:
    std::vector<std::string> targets;
    std::map<uint64_t, std::vector<std::string>> connections;
    std::set<uint64_t> gone;

    void toTargets(const wl::osc::Bytes &packet) override { targets.push_back(decoded(packet)); }
    bool toConnection(uint64_t connection, const wl::osc::Bytes &packet) override {
        if (gone.count(connection) > 0)
            return false;
        connections[connection].push_back(decoded(packet));
        return true;
    }
    // What the targets got since the last call, one string.
    std::string takeTargets() { return joined(targets); }
    std::string takeConnection(uint64_t c) { return joined(connections[c]); }

  private:
    static std::string decoded(const wl::osc::Bytes &packet) {
        const wl::osc::DecodeResult d = wl::osc::decode(packet);
        return d.ok() ? packetText(d.packet) : "MALFORMED";
    }
    static std::string joined(std::vector<std::string> &lines) {
        std::string out;
        for (const std::string &l : lines)
            out += l + "\n";
        lines.clear();
        return out;
    }
};

// The relay's gate for what answers messages of its own: places taken
// through a real Gate (its caps), charges written down.
class KeptEntrance final : public wl::relay::Entrance {
  public:
    wl::relay::Gate gate{wl::relay::GateSettings{}};
    size_t charged = 0;
    bool enter(const wl::relay::Source &source, wl::relay::Place place) override {
        return gate.enter(source, place) == wl::relay::Gate::Verdict::Admitted;
    }
    void leave(const wl::relay::Source &source, wl::relay::Place place) override {
        gate.leave(source, place);
    }
    void charge(const wl::relay::Source &, size_t messages) override { charged += messages; }
};

inline wl::relay::Source tcpSource(uint64_t connection) {
    wl::relay::Source s;
    s.text = "tcp 127.0.0.1:40000";
    s.connection = connection;
    s.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    s.transport = wl::relay::Source::Transport::Tcp;
    return s;
}

// The event streams' text, by stream.
class RecordingStreams final : public wl::relay::StreamTransport {
  public:
    std::map<uint64_t, std::string> got;
    void toStream(uint64_t stream, const std::string &text) override { got[stream] += text; }
    // What the stream got since the last call.
    std::string take(uint64_t stream) {
        std::string out;
        out.swap(got[stream]);
        return out;
    }
};

} // namespace wl::test
