// What watching the live events costs, whatever else lies in the places the
// channel uses (bench/follow_cost.sh runs it beside another user's files).
//
// looks SECONDS [N]: holds N events (100 by default, every other one set,
// each as a Pulsed instance holds it),
// then times one full listing (what `farcuesend --list` and, before the
// follower, every look of the relay's watch cost) and the follower's looks,
// one every 20 ms for SECONDS, each by the processor time it took
// (std::clock, this program's one thread; wall time where std::clock gives
// that, as on Windows): the share of a core each way costs at the relay's
// rate of looks. It builds for every target: under wine it measures the
// Windows follower.
//
// churn DIR PREFIX: makes and removes files named PREFIX<n> in DIR as fast as
// it can, until killed (run as another user by the script).
//
// fill DIR COUNT: makes COUNT empty files in DIR (as another user, by the
// script).
//
//   follow_bench looks SECONDS [N]
//   follow_bench churn DIR PREFIX
//   follow_bench fill DIR COUNT
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel/event_channel.h"
#include "channel/live_follow.h"

namespace {

namespace ch = wl::channel;

double cpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string objectName(const std::string &user) {
    char name[ch::kNameCapacity];
    ch::makeChannelName(user.c_str(), name);
    return name;
}

int looks(double seconds, int n) {
    std::vector<ch::ChannelHandle> held;
    for (int i = 0; i < n; ++i) {
        held.push_back(ch::createOrJoin(objectName("follow" + std::to_string(i)).c_str()));
        if (held.back() == nullptr) {
            std::fprintf(stderr, "could not hold %d events\n", n);
            return 1;
        }
        ch::hold(held.back(), ch::HolderMode::pulsed);
        if (i % 2 == 0)
            ch::set(held.back());
    }
    std::vector<ch::LiveEvent> live;
    // The listing: the median of a few.
    std::vector<double> listings;
    for (int i = 0; i < 9; ++i) {
        const double t = cpuSeconds();
        ch::listLive(live);
        listings.push_back(cpuSeconds() - t);
    }
    std::sort(listings.begin(), listings.end());
    const double listing = listings[listings.size() / 2];
    const size_t listed = live.size();

    const std::unique_ptr<ch::LiveFollow> follow = ch::followLive(ch::FollowLimits{});
    const double start = wallSeconds();
    double cpu = 0, slowest = 0;
    long count = 0;
    size_t followed = 0;
    for (double now = start; now - start < seconds; now = wallSeconds()) {
        const double t = cpuSeconds();
        follow->look(now, live);
        const double spent = cpuSeconds() - t;
        cpu += spent;
        slowest = std::max(slowest, spent);
        followed = live.size();
        ++count;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double wall = wallSeconds() - start;
    const ch::FollowCounts c = follow->counts();
    std::printf("listing %8.3f ms (%zu listed; a look each 20 ms: %5.1f%% of a core) | follower "
                "%6.1f us a look, slowest %7.3f ms (%zu followed): %5.2f%% of a core; "
                "%llu listings, %llu overflows, %llu notifications, %llu checks\n",
                listing * 1e3, listed, 100 * listing / 0.02, 1e6 * cpu / static_cast<double>(count),
                slowest * 1e3, followed, 100 * cpu / wall,
                static_cast<unsigned long long>(c.listings),
                static_cast<unsigned long long>(c.overflows),
                static_cast<unsigned long long>(c.notifications),
                static_cast<unsigned long long>(c.checks));
    for (ch::ChannelHandle h : held)
        ch::close(h);
    return 0;
}

int churn(const std::string &dir, const std::string &prefix) {
    for (unsigned long i = 0;; ++i) {
        const std::string path = dir + "/" + prefix + std::to_string(i % 1000);
        if (!std::ofstream(path))
            return 1;
        std::remove(path.c_str());
    }
}

int fill(const std::string &dir, long count) {
    for (long i = 0; i < count; ++i)
        if (!std::ofstream(dir + "/filler." + std::to_string(i)))
            return 1;
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "looks" && argc > 2)
        return looks(std::atof(argv[2]), argc > 3 ? std::max(1, std::atoi(argv[3])) : 100);
    if (mode == "churn" && argc > 3)
        return churn(argv[2], argv[3]);
    if (mode == "fill" && argc > 3)
        return fill(argv[2], std::atol(argv[3]));
    std::fprintf(stderr,
                 "usage: follow_bench looks SECONDS [N] | churn DIR PREFIX | fill DIR COUNT\n");
    return 2;
}
