// The triggering side of bench/trigger_latency.sh: runs `farcuesend NAME s`
// COUNT times, each after a random pause, and prints for each run the system
// clock's time (seconds since 1970) just before it was started and when it had
// ended, so that the host's output times can be set against them.
//
//   trigger_times FARCUESEND NAME COUNT MIN_PAUSE_MS MAX_PAUSE_MS
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "subprocess/subprocess.h"

namespace {

// A whole number from 0 to 1000000, all of the text; -1 otherwise.
long whole(const char *text) {
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= 0 && value <= 1000000 ? value : -1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr,
                     "usage: trigger_times FARCUESEND NAME COUNT MIN_PAUSE_MS MAX_PAUSE_MS\n");
        return 2;
    }
    const std::string tool = argv[1], name = argv[2];
    const long count = whole(argv[3]), minPause = whole(argv[4]), maxPause = whole(argv[5]);
    if (count < 1 || minPause < 0 || maxPause < minPause) {
        std::fprintf(stderr, "trigger_times: bad count or pauses\n");
        return 2;
    }
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<long> pause(minPause, maxPause);
    for (long i = 0; i < count; ++i) {
        wl::subprocess::sleepSeconds(static_cast<double>(pause(random)) / 1000.0);
        const double started = wl::subprocess::wallClockSeconds();
        const auto r = wl::subprocess::run({tool, name, "s"}, 60);
        const double ended = wl::subprocess::wallClockSeconds();
        if (r.kind != wl::subprocess::Result::Kind::Exited || r.exitCode != 0) {
            std::fprintf(stderr, "trigger_times: farcuesend failed: %s%s\n", r.reason.c_str(),
                         r.output.c_str());
            return 1;
        }
        std::printf("%.6f %.6f\n", started, ended);
        std::fflush(stdout);
    }
    return 0;
}
