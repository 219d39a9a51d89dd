// Shared by the channel tests: a driver for the channel_peer helper program.
#pragma once

#include <memory>
#include <string>

#include "channel/event_channel.h"
#include "subprocess/subprocess.h"
#include "tests/support/held_channel.h"
#include "tests/support/timing.h"
#include "tests/support/unique_name.h"

namespace wl::test {

using wl::subprocess::selfDirectory;

// A handle of this process's own, by whole object name, closed with its
// owner.
struct ChannelCloser {
    void operator()(wl::channel::Channel *h) const { wl::channel::close(h); }
};
using Handle = std::unique_ptr<wl::channel::Channel, ChannelCloser>;

inline Handle createOrJoin(const std::string &objectName) {
    return Handle(wl::channel::createOrJoin(objectName.c_str()));
}
inline Handle openExisting(const std::string &objectName) {
    return Handle(wl::channel::openExisting(objectName.c_str()));
}

inline std::string hexName(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "x";
    for (char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// The peer program next to the test programs, or another build's peer.
inline std::string peerPath() { return selfDirectory() + "/" + WL_CHANNEL_PEER; }

// One running channel_peer; ask() sends a command and returns its answer.
class Peer {
  public:
    explicit Peer(const std::string &path = peerPath()) : child_({path}, stdinPipe()) {}

    bool started() const { return child_.started(); }

    std::string ask(const std::string &command, double timeoutSeconds = 120) {
        const std::string id = std::to_string(++lastId_);
        if (!child_.writeLine(id + " " + command))
            return "<no peer>";
        const std::string marker = " [" + id + "]";
        if (!child_.waitForOutput(marker, timeoutSeconds))
            return "<no answer>";
        const std::string &out = child_.output();
        const size_t end = out.find(marker);
        const size_t start = out.rfind('\n', end);
        std::string answer = out.substr(start == std::string::npos ? 0 : start + 1,
                                        end - (start == std::string::npos ? 0 : start + 1));
        if (!answer.empty() && answer.back() == '\r')
            answer.pop_back();
        return answer;
    }
    std::string create(int slot, const std::string &objectName) {
        return ask("create " + std::to_string(slot) + " " + hexName(objectName));
    }
    std::string open(int slot, const std::string &objectName) {
        return ask("open " + std::to_string(slot) + " " + hexName(objectName));
    }
    std::string op(const char *verb, int slot) {
        return ask(std::string(verb) + " " + std::to_string(slot));
    }

    // Ends it the way the tests' peers end: standard input closes.
    int quit(double timeoutSeconds = 60) { return child_.wait(timeoutSeconds); }

    wl::subprocess::Child &process() { return child_; }

  private:
    static wl::subprocess::Options stdinPipe() {
        wl::subprocess::Options o;
        o.stdinPipe = true;
        return o;
    }
    wl::subprocess::Child child_;
    int lastId_ = 0;
};

} // namespace wl::test
