// A stand-in for everything farcuesend does to the world (channel, wait,
// standard output) that writes down every call in order. A call on a handle
// that open did not give, or on one already closed, is written down as such.
#pragma once

#include <string>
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

    wl::channel::ChannelHandle openExisting(const char *objectName) override {
        log += std::string("open ") + objectName + ";";
        return channelExists ? handle() : nullptr;
    }
    bool set(wl::channel::ChannelHandle h) override { return note("set", h, setWorks); }
    bool reset(wl::channel::ChannelHandle h) override { return note("reset", h, resetWorks); }
    void close(wl::channel::ChannelHandle h) override {
        note("close", h, true);
        closed_ = true;
    }
    void wait(int32_t ms) override { log += "wait " + std::to_string(ms) + ";"; }
    void write(const char *text) override { output += text; }
    bool list(std::vector<wl::channel::LiveEvent> &out) override {
        log += "list;";
        out = live;
        return listWorks;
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
};

} // namespace wl::test
