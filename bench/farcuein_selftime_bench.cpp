// A self-timing version of farcuein_bench for builds without Google
// Benchmark (the 32-bit ones): each figure is the fastest of several timed
// batches of 1024-sample blocks, printed as ns per sample with the ratios to
// memcpy of one block and to the reference loop, all measured in this run.
// The batches of all figures take turns, so a busy machine slows them alike.
// The baseline and the floor are described in farcuein_bench_setup.h: memcpy
// between two of the instance's buffers with only a compiler barrier after
// each copy, as every routine's call is followed by nothing else either.
// Besides the module's routines: the fast routine on steady inputs with each
// steady-stretch loop it may pick (kernel-sse2/..., kernel-avx2/...,
// kernel-avx512/...), so the loop of a processor that lacks the wider ones
// has its figure too.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/farcuein_bench_setup.h"
#include "bench/self_timing.h"

namespace {

using wl::bench::BenchInstance;
using wl::bench::Inputs;
using wl::bench::kBlock;

struct Routine {
    const char *name;
    ProcessEntry entry; // null: whatever open installed
};

// The fast routine on the instance's own buffers with one steady-stretch
// loop; the benchmark's event is never set.
struct QuietChannel {
    bool test() const { return false; }
    void reset() const {}
    void taken() const {}
};

struct Kernel {
    const char *name;
    void (*fast)(wl::farcue::ProcessState &, const wl::farcue::ProcessBuffers &, uint16_t, float,
                 int32_t, int32_t, QuietChannel &);
};

struct Figure {
    std::string name;
    const Routine *routine; // null: memcpy, or the kernel's
    uint16_t mode;
    Inputs inputs;
    const Kernel *kernel = nullptr;
    double best = 1e300; // ns per sample
};

} // namespace

int main(int argc, char **argv) {
    // Blocks per timed batch; lower it where the program runs slowly. A second
    // argument times only the routine/mode/inputs of that name (and memcpy),
    // for counting instructions under a profiler.
    long blocks = argc > 1 ? std::atol(argv[1]) : 20000;
    if (blocks < 1)
        blocks = 1;
    const std::string only = argc > 2 ? argv[2] : "";

    const Routine routines[] = {
        {"reference", &wl::FarcueInModule::processSamplesReference},
        {"shipped", nullptr},
    };
    using wl::farcue::processFast;
    using namespace wl::farcue::detail;
    std::vector<Kernel> kernels{{"sse2", &processFast<QuietChannel, &copyWhileInputsHoldSse2>}};
    if (__builtin_cpu_supports("avx2"))
        kernels.push_back({"avx2", &processFast<QuietChannel, &copyWhileInputsHoldAvx2>});
    if (__builtin_cpu_supports("avx512f"))
        kernels.push_back({"avx512", &processFast<QuietChannel, &copyWhileInputsHoldAvx512>});
    std::vector<Figure> figures{Figure{"memcpy", nullptr, 0, Inputs::Steady}};
    for (const Kernel &kernel : kernels) {
        for (uint16_t mode : {uint16_t{0}, uint16_t{1}}) {
            std::string name = std::string("kernel-") + kernel.name +
                               (mode == 0 ? "/pulsed/steady" : "/continuous/steady");
            if (only.empty() || name == only)
                figures.push_back(Figure{name, nullptr, mode, Inputs::Steady, &kernel});
        }
    }
    for (const Routine &routine : routines) {
        for (uint16_t mode : {uint16_t{0}, uint16_t{1}}) {
            for (Inputs inputs : wl::bench::kAllInputs) {
                const std::string name = wl::bench::figureName(routine.name, mode, inputs);
                if (only.empty() || name == only)
                    figures.push_back(Figure{name, &routine, mode, inputs});
            }
        }
    }

    auto time = [blocks](auto &&block) { return wl::bench::nsPerCall(blocks, block) / kBlock; };
    BenchInstance instance;
    for (int batch = 0; batch < 9; ++batch) {
        for (Figure &figure : figures) {
            double ns;
            instance.prepare(figure.mode, figure.inputs);
            if (figure.kernel != nullptr) {
                using wl::FarcueInModule;
                const wl::farcue::ProcessBuffers buffers{
                    instance.samples(FarcueInModule::kOutput),
                    instance.samples(FarcueInModule::kLowValue),
                    instance.samples(FarcueInModule::kHighValue),
                    instance.samples(FarcueInModule::kPulseWidth),
                    instance.samples(FarcueInModule::kCheckDelay)};
                wl::farcue::ProcessState state;
                QuietChannel channel;
                const auto fast = figure.kernel->fast;
                const uint16_t mode = figure.mode;
                ns = time([&] {
                    fast(state, buffers, mode, 44100.0f, 0, kBlock, channel);
                    wl::bench::compilerBarrier();
                });
            } else if (figure.routine == nullptr) {
                const auto copy = instance.blockCopy();
                ns = time([&] {
                    copy();
                    wl::bench::compilerBarrier();
                });
            } else {
                ProcessEntry entry = figure.routine->entry != nullptr ? figure.routine->entry
                                                                      : instance.record()->process;
                void *object = instance.object();
                ns = time([&] {
                    entry(object, 0, kBlock);
                    wl::bench::compilerBarrier();
                });
            }
            if (ns < figure.best)
                figure.best = ns;
        }
    }

    const double copy = figures.front().best;
    std::printf("%-34s %12s %10s %12s\n", "routine/mode/inputs", "ns/sample", "x memcpy",
                "x reference");
    for (const Figure &figure : figures) {
        std::printf("%-34s %12.4f %10.2f", figure.name.c_str(), figure.best, figure.best / copy);
        const size_t slash = figure.name.find('/');
        if (slash != std::string::npos) {
            const std::string reference = "reference" + figure.name.substr(slash);
            for (const Figure &other : figures)
                if (other.name == reference)
                    std::printf(" %12.2f", figure.best / other.best);
        }
        std::printf("\n");
    }
    return 0;
}
