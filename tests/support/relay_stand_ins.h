// Stand-ins for what the relay does to the world, for its tests and its
// fuzzer: a channel whose events exist by name and that writes down every
// call, a clock that moves only when told, and replies that are kept.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "farcuerelay/relay.h"

namespace wl::test {

class RecordingEventChannel final : public wl::channel::ToolSide {
  public:
    // User names whose events exist.
    std::set<std::string> events;
    bool callsWork = true;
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
    // Every event in `events`, set when a set was the last call on it.
    bool list(std::vector<wl::channel::LiveEvent> &out) override {
        ++listings;
        out.clear();
        if (listFails)
            return false;
        for (const std::string &name : events)
            out.push_back({name, isSet.count(name) > 0});
        return true;
    }
    std::set<std::string> isSet;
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

} // namespace wl::test
