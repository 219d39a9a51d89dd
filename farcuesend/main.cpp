// farcuesend: sets or resets a Farcue In module's event channel, with waits
// between the actions.
#include <cstdio>

#include "channel/tool_side.h"
#include "clock/clock.h"
#include "farcuesend/send.h"
#include "farcuesend/terminal.h"

namespace {

class RealSystem final : public wl::channel::SystemSide<wl::send::System> {
  public:
    void wait(int32_t ms) override { wl::clock::sleepMs(ms); }
    double now() override { return wl::clock::monotonicSeconds(); }
    // A fraction of the shortest block a host makes in real time.
    void nap() override { wl::clock::sleepSeconds(0.0002); }
    // Text mode: "\n" goes out as the platform's line break.
    void write(const char *text) override { std::fputs(text, stdout); }
    bool errorIsTerminal() override { return wl::send::isTerminal(stderr); }
    void writeError(const char *text) override {
        // The error text ends without a line break: on the same terminal,
        // this line starts on a line of its own.
        std::fflush(stdout);
        if (wl::send::isTerminal(stdout))
            std::fputc('\n', stderr);
        std::fputs(text, stderr);
    }
};

} // namespace

int main(int argc, char **argv) {
    RealSystem system;
    int status = wl::send::run(argc, argv, system);
    // The error text ends without a line break; flush so it is written whole.
    std::fflush(stdout);
    return status;
}
