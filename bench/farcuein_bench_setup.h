// One "Farcue In" instance driven through its record by the stand-in host,
// with the input patterns the benchmarks time, and the baseline both
// benchmark programs divide by. Shared by the Google Benchmark program and
// the self-timing one.
//
// The baseline is memcpy of one block from "Low Value" into "Output" of the
// very instance the routines run on (the copy they make on steady inputs),
// each copy followed only by a compiler barrier: what a plain copy costs in
// a host's loop. The floor for this routine is about twice that:
// on every path it must read three buffers a sample ("Pulse Width" and
// "Check Delay", to know whether anything happens, and the "High Value" or
// "Low Value" it copies) and write one ("Output"), against memcpy's one read
// and one write. Where the timing pins change ("changing"), each sample also
// computes two products and compares the countdowns; where they hold
// ("steady", "signals"), the fast routine does no per-sample arithmetic.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "farcuein/farcuein_module.h"
#include "standin/standin_host.h"

namespace wl::bench {

inline constexpr int32_t kBlock = 1024;

// steady: every input holds its value (the pins' defaults).
// changing: "Pulse Width" and "Check Delay" differ on every sample.
// signals: "Low Value" and "High Value" differ on every sample (an envelope
// or LFO into the value pins, the common patch), the timing pins hold.
enum class Inputs { Steady, Changing, Signals };

inline constexpr Inputs kAllInputs[] = {Inputs::Steady, Inputs::Changing, Inputs::Signals};

inline const char *inputsName(Inputs inputs) {
    switch (inputs) {
    case Inputs::Steady:
        return "steady";
    case Inputs::Changing:
        return "changing";
    case Inputs::Signals:
        return "signals";
    }
    return "?";
}

// "reference/pulsed/steady" and the like: one name per routine, mode and
// input pattern, the same in both programs.
inline std::string figureName(const char *routine, uint16_t mode, Inputs inputs) {
    return std::string(routine) + (mode == 0 ? "/pulsed/" : "/continuous/") + inputsName(inputs);
}

// Keeps the compiler from dropping, merging or moving the timed work across
// it, and carries nothing from one iteration to the next (Google Benchmark's
// ClobberMemory does the same).
inline void compilerBarrier() { asm volatile("" : : : "memory"); }

inline InstanceRecord *HOST_CALL makeFarcueIn(int32_t index, int32_t kind, HostCallback callback,
                                              intptr_t hostValue) {
    if (index != 0 || kind != 1)
        return nullptr;
    return (new wl::FarcueInModule(callback, hostValue))->record();
}

// The one instance a benchmark program times everything on, the baseline
// included. Where the host's buffers fall relative to each other and to
// cache lines changes what a copy costs: here memcpy between two buffers
// whose addresses differ by a multiple of 64 bytes ran at up to twice the
// speed of one between two that do not, and separate instances' buffers
// fell differently. So every figure reads and writes the very same buffers.
class BenchInstance {
  public:
    BenchInstance()
        : host_(wl::standin::Exports{nullptr, &makeFarcueIn}, wl::FarcueInModule::kPinCount,
                kBlock) {
        host_.create();
        host_.setSampleRate(44100.0f);
        host_.bindPins();
        host_.open();
        host_.setText(wl::FarcueInModule::kEventName, "WLBENCH");
        host_.pinChanged(wl::FarcueInModule::kEventName);
    }

    // The mode (through a "Mode" change, which also resets the counters, as
    // a host's would) and the input pattern of the figures that follow.
    void prepare(uint16_t mode, Inputs inputs) {
        host_.setList(wl::FarcueInModule::kMode, mode);
        host_.pinChanged(wl::FarcueInModule::kMode);
        auto &checkDelay = host_.buffer(wl::FarcueInModule::kCheckDelay);
        auto &pulseWidth = host_.buffer(wl::FarcueInModule::kPulseWidth);
        auto &low = host_.buffer(wl::FarcueInModule::kLowValue);
        auto &high = host_.buffer(wl::FarcueInModule::kHighValue);
        for (int32_t i = 0; i < kBlock; ++i) {
            auto k = static_cast<size_t>(i);
            const float ramp = static_cast<float>(i) / static_cast<float>(kBlock);
            if (inputs == Inputs::Changing) {
                // A different value on every sample: tests a few hundred samples apart.
                checkDelay[k] = 0.005f + 1e-6f * static_cast<float>(i);
                pulseWidth[k] = 0.002f + 1e-6f * static_cast<float>(i);
            } else {
                // The pins' defaults: a test every five seconds, one-second pulses.
                checkDelay[k] = 5.0f;
                pulseWidth[k] = 1.0f;
            }
            if (inputs == Inputs::Signals) {
                // A rising envelope under "High Value", a falling one under "Low Value".
                low[k] = -1.0f + ramp;
                high[k] = 5.0f + ramp;
            } else {
                low[k] = 0.0f;
                high[k] = 5.0f;
            }
        }
    }

    InstanceRecord *record() const { return host_.record(); }
    // The host's buffer for a pin, as the module sees it once open.
    float *samples(int32_t pin) { return host_.buffer(pin).data(); }
    void *object() const { return host_.record()->object; }
    // The routine the module installed, as the host calls it.
    void processBlock() const { record()->process(object(), 0, kBlock); }
    // The baseline: one block from "Low Value" into "Output" (the copy the
    // routines make, the benchmark's event never being set), the buffers
    // found once, as a routine finds them in its instance.
    struct BlockCopy {
        float *to;
        const float *from;
        void operator()() const { std::memcpy(to, from, sizeof(float) * kBlock); }
    };
    BlockCopy blockCopy() {
        return BlockCopy{samples(wl::FarcueInModule::kOutput),
                         samples(wl::FarcueInModule::kLowValue)};
    }

  private:
    wl::standin::Instance host_;
};

} // namespace wl::bench
