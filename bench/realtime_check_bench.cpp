// What the real-time checks cost a process call: "Farcue In" blocks of a few
// sizes, called directly and through RealtimeCheck::run, in batches that
// take turns so that a busy machine slows all alike. Two ways in: from the
// audio thread itself, as the validator calls it (its cases run there
// through runHost), and from another thread, a hand-off each time. Prints
// the fastest batch of each as ns per call, the ratios to the direct call,
// and what the difference adds to 50,000 process calls.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/farcuein_bench_setup.h"
#include "bench/self_timing.h"
#include "realtime/realtime_check.h"

int main(int argc, char **argv) {
    // Calls per timed batch; lower it where the program runs slowly.
    long calls = argc > 1 ? std::atol(argv[1]) : 20000;
    if (calls < 1)
        calls = 1;

    wl::bench::BenchInstance instance;
    instance.prepare(0, wl::bench::Inputs::Changing);
    InstanceRecord *record = instance.record();
    void *object = instance.object();
    wl::realtime::RealtimeCheck check;
    for (const auto &note : wl::realtime::RealtimeCheck::notes())
        std::printf("note: %s\n", note.c_str());

    auto nsPerCall = [calls](auto &&call) { return wl::bench::nsPerCall(calls, call); };

    std::printf("%-8s %11s %11s %11s %9s %9s %14s %14s\n", "samples", "direct ns", "audio ns",
                "handoff ns", "x audio", "x handoff", "audio +ms/50k", "handoff +ms/50k");
    for (int32_t count : {1, 64, 1024}) {
        double direct = 1e300, onAudio = 1e300, handOff = 1e300;
        auto call = [&] { record->process(object, 0, count); };
        for (int batch = 0; batch < 9; ++batch) {
            direct = std::min(direct, nsPerCall(call));
            wl::realtime::RealtimeCheck::runHost(
                [&] { onAudio = std::min(onAudio, nsPerCall([&] { check.run(call); })); });
            handOff = std::min(handOff, nsPerCall([&] { check.run(call); }));
        }
        std::printf("%-8d %11.1f %11.1f %11.1f %9.2f %9.2f %14.2f %14.2f\n", count, direct, onAudio,
                    handOff, onAudio / direct, handOff / direct, (onAudio - direct) * 50000 / 1e6,
                    (handOff - direct) * 50000 / 1e6);
    }
    // Nothing may have been counted: the benchmark measures the clean path.
    const auto faults = check.counts().faults();
    for (const auto &fault : faults)
        std::printf("unexpected: %s\n", fault.c_str());
    return faults.empty() ? 0 : 1;
}
