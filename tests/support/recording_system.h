// A stand-in for everything farcuesend does to the world (channel, wait,
// clock, standard output) that writes down every call in order. A call on a
// handle that open did not give, or on one already closed, is written down as
// such. Behind it, a small world for --confirm: the event's state, instances
// that hold it and take its sets in their process calls, and another sender,
// all driven by the stand-in's clock, which only waits and naps advance.
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "farcuesend/send.h"

namespace wl::test {

class RecordingSystem final : public wl::send::System {
  public:
    bool channelExists = true;
    bool setWorks = true;
    bool resetWorks = true;
    std::string log;
    std::string output;
    std::vector<wl::channel::LiveEvent> live;
    bool listWorks = true;
    // Live events whose process calls advance at every listing.
    std::set<std::string> advancing;

    // An instance holding the event: its mode, and while its host's audio
    // runs (a process call every kBlockMs, testing the event in each).
    struct Instance {
        bool continuous = false;
        double audioFromMs = 0;
        double audioUntilMs = 1e12;
        double testsFromMs = 0; // its first test of the event (Check Delay)
        bool seen = false;      // Continuous: what its last test found
    };
    static constexpr double kBlockMs = 1.0;
    static constexpr double kNapMs = 0.2;
    std::vector<Instance> instances;
    bool reportKnown = true;
    bool eventSet = false;
    uint32_t takes = 0;
    uint32_t calls = 0;
    // Another sender's sets (true) and resets (false), at these times, in
    // order.
    std::vector<std::pair<double, bool>> otherSends;
    double clockMs = 0;

    wl::channel::ChannelHandle openExisting(const char *objectName) override {
        log += std::string("open ") + objectName + ";";
        return channelExists ? handle() : nullptr;
    }
    bool set(wl::channel::ChannelHandle h) override {
        const bool works = note("set", h, setWorks);
        eventSet |= works;
        return works;
    }
    bool reset(wl::channel::ChannelHandle h) override {
        const bool works = note("reset", h, resetWorks);
        eventSet &= !works;
        return works;
    }
    bool test(wl::channel::ChannelHandle) override { return eventSet; }
    bool report(wl::channel::ChannelHandle, wl::channel::Report &out) override {
        out = wl::channel::Report{};
        if (!reportKnown)
            return false;
        out.known = true;
        out.takes = takes;
        out.calls = calls;
        for (const Instance &i : instances) {
            ++out.holders;
            ++(i.continuous ? out.continuous : out.pulsed);
        }
        return true;
    }
    void close(wl::channel::ChannelHandle h) override {
        note("close", h, true);
        closed_ = true;
    }
    void wait(int32_t ms) override {
        log += "wait " + std::to_string(ms) + ";";
        advanceTo(clockMs + ms);
    }
    double now() override { return clockMs / 1000.0; }
    void nap() override { advanceTo(clockMs + kNapMs); }
    void write(const char *text) override { output += text; }
    // Standard error: a terminal or not, and what went there.
    bool errorTerminal = false;
    std::string errors;
    bool errorIsTerminal() override { return errorTerminal; }
    void writeError(const char *text) override { errors += text; }
    bool list(std::vector<wl::channel::LiveEvent> &out) override {
        log += "list;";
        for (wl::channel::LiveEvent &event : live)
            if (advancing.count(event.name) > 0)
                ++event.report.calls;
        out = live;
        return listWorks;
    }

    // Lets the world run on to `ms`: the other sender's actions that fall
    // due, and a process call of each instance whose audio runs at each
    // block's start.
    void advanceTo(double ms) {
        // With no instance, only the other sender's actions fall due: skip
        // the blocks, so that a wait of days costs nothing.
        if (instances.empty()) {
            for (; nextSend_ < otherSends.size() && otherSends[nextSend_].first <= ms; ++nextSend_)
                eventSet = otherSends[nextSend_].second;
            nextBlock_ = std::max(nextBlock_, static_cast<int64_t>(ms / kBlockMs) + 1);
            clockMs = ms;
            return;
        }
        for (;;) {
            const double block = static_cast<double>(nextBlock_) * kBlockMs;
            for (; nextSend_ < otherSends.size() &&
                   otherSends[nextSend_].first <= std::min(block, ms);
                 ++nextSend_)
                eventSet = otherSends[nextSend_].second;
            if (block > ms)
                break;
            for (Instance &i : instances) {
                if (block < i.audioFromMs || block >= i.audioUntilMs)
                    continue;
                ++calls;
                if (block < i.testsFromMs)
                    continue;
                if (i.continuous) {
                    takes += eventSet && !i.seen ? 1 : 0;
                    i.seen = eventSet;
                } else if (eventSet) {
                    eventSet = false;
                    ++takes;
                }
            }
            ++nextBlock_;
        }
        clockMs = ms;
    }

  private:
    wl::channel::ChannelHandle handle() {
        return reinterpret_cast<wl::channel::ChannelHandle>(&token_);
    }
    bool note(const char *what, wl::channel::ChannelHandle h, bool result) {
        log += h != handle() ? "WRONG HANDLE" : closed_ ? "CLOSED HANDLE" : what;
        log += ";";
        return result;
    }
    int token_ = 0;
    bool closed_ = false;
    int64_t nextBlock_ = 1;
    size_t nextSend_ = 0;
};

} // namespace wl::test
