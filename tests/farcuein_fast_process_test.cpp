// The fast process routine against the per-sample reference loop, on a
// scripted channel, over thousands of random cases from a fixed random start:
// the same output bits, the same channel calls with the same answers, the
// same counters after every case.
#include "farcuein/farcuein_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using wl::farcue::ProcessBuffers;
using wl::farcue::ProcessState;

constexpr uint32_t kRandomStart = 20261211u;
constexpr int kCases = 4000;

uint32_t bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float fromBits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Random choices from raw generator output, so every platform draws the
// same cases from the same start.
class Draw {
  public:
    explicit Draw(uint32_t start) : engine_(start) {}
    uint32_t bits() { return static_cast<uint32_t>(engine_()); }
    // 0 .. n-1
    int32_t below(int32_t n) { return static_cast<int32_t>(bits() % static_cast<uint32_t>(n)); }
    bool chance(int32_t percent) { return below(100) < percent; }
    // [0, 1)
    float unit() { return static_cast<float>(bits() >> 8) / 16777216.0f; }

  private:
    std::mt19937 engine_;
};

// Stands in for the event channel. Between any two calls the outside world
// may set or clear the event, as a pure function of the script and the call
// number: two routines that make the same calls see the same answers, and a
// routine that tests on other samples or an extra time shows in the log (and
// in the output, since answers turn Continuous output on and off).
class ScriptedChannel {
  public:
    struct Call {
        char kind;     // 't' test, 'r' reset, 'k' take
        bool answer;   // what a test returned
        int32_t slice; // the process call it came from
        bool operator==(const Call &o) const {
            return kind == o.kind && answer == o.answer && slice == o.slice;
        }
    };

    explicit ScriptedChannel(uint32_t script, int32_t busyPercent)
        : script_(script), busy_(busyPercent) {}

    bool test() {
        outsideActs();
        log.push_back(Call{'t', set_, slice});
        return set_;
    }
    void reset() {
        outsideActs();
        set_ = false;
        log.push_back(Call{'r', false, slice});
    }
    void taken() { log.push_back(Call{'k', false, slice}); }
    void setFromOutside() { set_ = true; }

    int32_t slice = 0;
    std::vector<Call> log;

  private:
    void outsideActs() {
        uint32_t h = (script_ ^ (++calls_ * 0x9E3779B9u)) * 0x85EBCA6Bu;
        h ^= h >> 13;
        h *= 0xC2B2AE35u;
        h ^= h >> 16;
        int32_t roll = static_cast<int32_t>(h % 100u);
        if (roll < busy_)
            set_ = true;
        else if (roll < 2 * busy_)
            set_ = false;
    }

    uint32_t script_;
    int32_t busy_;
    uint32_t calls_ = 0;
    bool set_ = false;
};

// A "Pulse Width" or "Check Delay" value: ordinary, tiny, on the edge of a
// whole sample count, zero, negative, huge, infinite or not a number.
float drawSeconds(Draw &d, float sampleRate) {
    switch (d.below(16)) {
    case 0:
    case 1:
    case 2:
        return d.unit() * 0.05f;
    case 3:
    case 4:
        return static_cast<float>(d.below(40)) / sampleRate; // often just below a whole count
    case 5:
        return std::nextafter(static_cast<float>(d.below(40) + 1) / sampleRate, 1.0f);
    case 6:
        return d.chance(50) ? 0.0f : -0.0f;
    case 7:
        return -d.unit() * (d.chance(50) ? 0.01f : 1e12f);
    case 8:
        return d.unit() * 2.0f;
    case 9: {
        // Products around 2^31, 2^32 and 2^63, on both sides.
        const double edges[] = {2147483647.0, 2147483648.0, 4294967296.0, 9.2233720368547758e18};
        double edge = edges[d.below(4)] * (d.chance(50) ? 1.0 : -1.0) * (0.999 + 0.002 * d.unit());
        return static_cast<float>(edge / static_cast<double>(sampleRate));
    }
    case 10:
        return d.chance(50) ? 3.0e38f : 1.0e15f * d.unit();
    case 11:
        return d.chance(50) ? std::numeric_limits<float>::infinity()
                            : -std::numeric_limits<float>::infinity();
    case 12:
        // Not-a-number, with assorted payloads and signs.
        return fromBits(0x7FC00000u | (d.bits() & 0x803FFFFFu) | (d.chance(30) ? 0x00000001u : 0u));
    case 13:
        return fromBits(d.bits() & 0x007FFFFFu); // subnormal
    default:
        return d.unit() * 0.005f;
    }
}

float drawSampleRate(Draw &d) {
    const float common[] = {1.0f,     2.0f,     100.0f,   8000.0f,  11025.0f,  22050.0f,
                            44100.0f, 48000.0f, 88200.0f, 96000.0f, 176400.0f, 192000.0f};
    if (d.chance(70))
        return common[d.below(12)];
    return 1.0f + d.unit() * 191999.0f;
}

// One input stream: steady runs, a new value on every sample, or a mix, with
// the odd neighbouring float (other bits, mostly the same sample count).
std::vector<float> drawStream(Draw &d, int32_t length, float sampleRate) {
    std::vector<float> stream(static_cast<size_t>(length));
    const int32_t style = d.below(4);
    const int32_t longestRun = 1 + d.below(d.chance(50) ? 8 : 2048);
    float value = drawSeconds(d, sampleRate);
    int32_t runLeft = 0;
    for (auto &sample : stream) {
        if (style == 1 || (style == 2 && d.chance(50))) {
            value = drawSeconds(d, sampleRate); // changes on every sample
        } else if (runLeft-- <= 0) {
            runLeft = d.below(longestRun);
            value = d.chance(20) ? std::nextafter(value, 0.0f) : drawSeconds(d, sampleRate);
        }
        sample = value;
    }
    return stream;
}

struct Slice {
    int32_t offset;
    int32_t count;
    uint16_t mode;
    bool modeEvent;   // the host reports a "Mode" change before this call
    bool setBefore;   // someone sets the event before this call
    float sampleRate; // 0: the case's
};

// Where each buffer starts: how many samples (0 to 15) past a 64-byte
// boundary, for "Low Value", "High Value", "Pulse Width", "Check Delay" and
// the output's own buffer. A host's buffers may lie anywhere, and the
// kernels' alignment steps and whole cache lines then fall on every sample.
using Placement = std::array<int32_t, 5>;

struct Case {
    float sampleRate;
    std::vector<float> low, high, pulseWidth, checkDelay, outputStart;
    int32_t aliasOutput; // 0: own buffer; 1 low, 2 high, 3 pulse width, 4 check delay
    Placement placement{};
    std::vector<Slice> slices;
    ProcessState start;
    uint32_t script;
    int32_t busy;
};

Case drawCase(Draw &d) {
    Case c;
    c.sampleRate = drawSampleRate(d);
    const int32_t length = 1 + d.below(d.chance(80) ? 2048 : 64);
    c.pulseWidth = drawStream(d, length, c.sampleRate);
    c.checkDelay = drawStream(d, length, c.sampleRate);
    c.low.resize(static_cast<size_t>(length));
    c.high.resize(static_cast<size_t>(length));
    c.outputStart.resize(static_cast<size_t>(length));
    for (int32_t k = 0; k < length; ++k) {
        // Values that name their sample, so a copy from the wrong place shows.
        c.low[static_cast<size_t>(k)] = -static_cast<float>(k + 1);
        c.high[static_cast<size_t>(k)] = static_cast<float>(k + 1) + 0.5f;
        c.outputStart[static_cast<size_t>(k)] = fromBits(0x7FA00000u + static_cast<uint32_t>(k));
    }
    c.aliasOutput = d.chance(90) ? 0 : 1 + d.below(4);

    // Slices cover the stream in order; now and then an empty or negative call.
    uint16_t mode = static_cast<uint16_t>(d.chance(50) ? 0 : 1);
    for (int32_t at = 0; at < length;) {
        Slice s{at, 0, mode, false, d.chance(25), 0.0f};
        if (d.chance(3))
            s.sampleRate = drawSampleRate(d); // the host opened the module again
        if (d.chance(10)) {
            const uint16_t modes[] = {0, 1, 2, 0xFFFF};
            s.mode = mode = modes[d.below(4)];
            s.modeEvent = d.chance(80);
        }
        if (d.chance(5)) {
            s.count = -d.below(3);
        } else {
            const int32_t left = length - at;
            s.count = d.chance(30) ? left : 1 + d.below(left < 300 ? left : 300);
            if (s.count > left)
                s.count = left;
        }
        c.slices.push_back(s);
        if (s.count > 0)
            at += s.count;
    }

    if (d.chance(50)) {
        c.start = ProcessState{}; // as constructed
    } else {
        c.start.pulseRemaining = d.below(200) - 10;
        c.start.pulseLength = static_cast<int32_t>(d.bits());
        c.start.checkCountdown = d.below(400) - 10;
        c.start.checkInterval = static_cast<int32_t>(d.bits());
        c.start.eventSeen = d.chance(50);
    }
    c.script = d.bits();
    c.busy = d.below(4) == 0 ? 0 : 1 + d.below(30);
    for (int32_t &shift : c.placement)
        shift = d.below(16);
    return c;
}

// A copy of some samples, `shift` samples past a 64-byte boundary.
class PlacedBuffer {
  public:
    PlacedBuffer(const std::vector<float> &samples, int32_t shift) : memory_(samples.size() + 32) {
        const auto at = reinterpret_cast<uintptr_t>(memory_.data());
        data_ = memory_.data() + (64 - at % 64) % 64 / sizeof(float) + shift;
        std::copy(samples.begin(), samples.end(), data_);
    }
    PlacedBuffer(const PlacedBuffer &) = delete;
    PlacedBuffer &operator=(const PlacedBuffer &) = delete;

    float *data() { return data_; }
    std::vector<float> samples(size_t count) const { return {data_, data_ + count}; }

  private:
    std::vector<float> memory_;
    float *data_;
};

struct Outcome {
    std::vector<float> output;
    std::vector<ScriptedChannel::Call> log;
    ProcessState state;
};

template <class Routine> Outcome runCase(const Case &c, Routine routine) {
    PlacedBuffer low(c.low, c.placement[0]), high(c.high, c.placement[1]),
        pulseWidth(c.pulseWidth, c.placement[2]), checkDelay(c.checkDelay, c.placement[3]),
        ownOutput(c.outputStart, c.placement[4]);
    PlacedBuffer *const outputs[] = {&ownOutput, &low, &high, &pulseWidth, &checkDelay};
    PlacedBuffer &written = *outputs[c.aliasOutput];
    const ProcessBuffers buffers{written.data(), low.data(), high.data(), pulseWidth.data(),
                                 checkDelay.data()};
    ScriptedChannel channel(c.script, c.busy);
    ProcessState state = c.start;
    for (size_t k = 0; k < c.slices.size(); ++k) {
        const Slice &s = c.slices[k];
        channel.slice = static_cast<int32_t>(k);
        if (s.modeEvent) {
            // What the module does on a "Mode" change.
            state.checkCountdown = 0;
            state.pulseRemaining = 0;
            state.eventSeen = false;
            channel.reset();
        }
        if (s.setBefore)
            channel.setFromOutside();
        routine(state, buffers, s.mode, s.sampleRate != 0.0f ? s.sampleRate : c.sampleRate,
                s.offset, s.count, channel);
    }
    return Outcome{written.samples(c.outputStart.size()), channel.log, state};
}

// The loops the fast routine may run its steady stretches with: the one the
// processor's features pick ships, and each must give the reference's bits.
struct Kernel {
    const char *name;
    void (*fast)(ProcessState &, const ProcessBuffers &, uint16_t, float, int32_t, int32_t,
                 ScriptedChannel &);
    bool runsHere;
    int32_t step; // samples a whole step of the loop checks
};

std::vector<Kernel> kernels() {
    using namespace wl::farcue;
    return {{"Sse2", &processFast<ScriptedChannel, &detail::copyWhileInputsHoldSse2>, true, 16},
            {"Avx2", &processFast<ScriptedChannel, &detail::copyWhileInputsHoldAvx2>,
             __builtin_cpu_supports("avx2") != 0, 32},
            {"Avx512", &processFast<ScriptedChannel, &detail::copyWhileInputsHoldAvx512>,
             __builtin_cpu_supports("avx512f") != 0, 64}};
}

class FarcueInFastKernel : public ::testing::TestWithParam<Kernel> {
  protected:
    void SetUp() override {
        if (!GetParam().runsHere)
            GTEST_SKIP() << "this processor lacks " << GetParam().name;
    }
    // processFast with this kernel, for runCase.
    auto fastRoutine() const {
        return [fast = GetParam().fast](auto &&...args) { fast(args...); };
    }
};

INSTANTIATE_TEST_SUITE_P(Kernels, FarcueInFastKernel, ::testing::ValuesIn(kernels()),
                         [](const ::testing::TestParamInfo<Kernel> &param) {
                             return std::string(param.param.name);
                         });

// Where the fast routine's outcome first departs from the reference's, or
// an empty string.
std::string firstDifference(const Case &c, const Outcome &reference, const Outcome &fast) {
    std::ostringstream text;
    for (size_t k = 0; k < reference.output.size(); ++k) {
        if (bitsOf(reference.output[k]) != bitsOf(fast.output[k])) {
            text << "sample " << k << " (pulse width " << c.pulseWidth[k] << ", check delay "
                 << c.checkDelay[k] << ", sample rate " << c.sampleRate << ", output alias "
                 << c.aliasOutput << "): reference wrote " << reference.output[k] << ", fast "
                 << fast.output[k];
            return text.str();
        }
    }
    if (!(reference.log == fast.log)) {
        size_t k = 0;
        while (k < reference.log.size() && k < fast.log.size() && reference.log[k] == fast.log[k])
            ++k;
        text << "channel call " << k << " differs; reference made " << reference.log.size()
             << " calls, fast " << fast.log.size();
        return text.str();
    }
    const ProcessState &r = reference.state, &f = fast.state;
    if (!(r.pulseRemaining == f.pulseRemaining && r.pulseLength == f.pulseLength &&
          r.checkCountdown == f.checkCountdown && r.checkInterval == f.checkInterval &&
          r.eventSeen == f.eventSeen))
        return "counters differ at the end";
    return "";
}

template <class Routine> std::string differenceFromReference(const Case &c, Routine fast) {
    return firstDifference(
        c, runCase(c, [](auto &&...args) { wl::farcue::processReference(args...); }),
        runCase(c, fast));
}

// Any difference is reported with its case number and first differing sample.
TEST_P(FarcueInFastKernel, MatchesTheReferenceLoopOnRandomCases) {
    Draw draw(kRandomStart);
    for (int n = 0; n < kCases; ++n) {
        const Case c = drawCase(draw);
        const std::string difference = differenceFromReference(c, fastRoutine());
        ASSERT_EQ(difference, "") << "case " << n << " (random start " << kRandomStart << ")";
    }
}

// One long steady stretch in which a single sample's "Pulse Width" or "Check
// Delay" turns negative, at every position in turn: the copy must stop right
// there whichever step, lane or rest the sample falls in, with the output in
// its own buffer or in the very input that changes. A lead of samples whose
// width differs in the last bit (the same pulse length) moves the stretch's
// start, and the buffers' placements move the output's alignment and each
// timing input's cache lines against it. A pulse runs over a third of the
// stretch, so a missed width shows in the output and a missed delay in the
// channel calls.
TEST_P(FarcueInFastKernel, StopsAtAChangeAnywhereInASteadyStretch) {
    // Up to 15 single samples before the output is aligned, at least three
    // whole steps with the timing inputs read up to 15 samples ahead, and
    // rests of every length.
    const int32_t step = GetParam().step;
    const int32_t stretch = 15 + 3 * step + 15 + step - 1;
    const Placement placements[] = {
        {0, 0, 0, 0, 0}, {3, 9, 1, 14, 5}, {0, 4, 12, 7, 15}, {8, 2, 15, 0, 1}};
    for (const Placement &placement : placements) {
        for (const int32_t lead : {1, 2, 3, 8}) {
            const int32_t length = lead + 1 + stretch;
            Case base;
            base.sampleRate = 100.0f; // pulses of 100 samples, a test every 500
            float width = 1.0f;
            for (int32_t k = 0; k < length; ++k) {
                if (k < lead)
                    width = std::nextafter(width, 2.0f);
                base.pulseWidth.push_back(width);
                base.checkDelay.push_back(5.0f);
                base.low.push_back(-static_cast<float>(k + 1));
                base.high.push_back(static_cast<float>(k + 1) + 0.5f);
                base.outputStart.push_back(fromBits(0x7FA00000u + static_cast<uint32_t>(k)));
            }
            base.placement = placement;
            // Set before: a pulse from sample 0.
            base.slices = {Slice{0, length, 0, false, true, 0.0f}};
            base.start = ProcessState{};
            base.script = 1;
            base.busy = 0;
            for (const bool changeWidth : {true, false}) {
                for (const int32_t alias : {0, changeWidth ? 3 : 4}) {
                    for (int32_t at = lead; at < length; ++at) {
                        Case c = base;
                        c.aliasOutput = alias;
                        std::vector<float> &changed = changeWidth ? c.pulseWidth : c.checkDelay;
                        changed[static_cast<size_t>(at)] = -changed[static_cast<size_t>(at)];
                        const std::string difference = differenceFromReference(c, fastRoutine());
                        ASSERT_EQ(difference, "")
                            << (changeWidth ? "pulse width" : "check delay")
                            << " negative at sample " << at << " after a lead of " << lead
                            << ", output alias " << alias << ", placement " << placement[0] << " "
                            << placement[1] << " " << placement[2] << " " << placement[3] << " "
                            << placement[4];
                    }
                }
            }
        }
    }
}

// Calls in a row on inputs that hold their values: a call may start straight
// on a steady stretch with the limits the last one left, so what happened
// between the calls must still count. Each row is one case of slices.
TEST_P(FarcueInFastKernel, CarriesTheLastCallsStateOverOnSteadyInputs) {
    struct Row {
        const char *what;
        float pulseWidth, checkDelay;
        std::vector<Slice> slices;
    };
    // At 100 samples a second: a Check Delay of 1 s tests every 100 samples.
    const Row rows[] = {
        {"a set seen in Continuous mode, then Pulsed without a Mode change",
         1.0f,
         1.0f,
         {{0, 50, 1, false, true, 0.0f},
          {50, 50, 0, false, false, 0.0f},
          {100, 250, 0, false, false, 0.0f}}},
        {"a Mode change between calls, a negative pulse width",
         -1.0f,
         1.0f,
         {{0, 50, 0, false, true, 0.0f},
          {50, 50, 0, true, true, 0.0f},
          {100, 250, 1, true, false, 0.0f}}},
        {"a negative check delay: a test on every sample",
         0.5f,
         -1.0f,
         {{0, 50, 0, false, true, 0.0f},
          {50, 50, 0, true, false, 0.0f},
          {100, 250, 1, false, true, 0.0f}}},
        {"a new sample rate between calls",
         0.5f,
         1.0f,
         {{0, 150, 0, false, true, 0.0f},
          {150, 50, 0, false, true, 1000.0f},
          {200, 150, 0, false, true, 10.0f}}},
    };
    for (const Row &row : rows) {
        Case c;
        c.sampleRate = 100.0f;
        const int32_t length = 350;
        for (int32_t k = 0; k < length; ++k) {
            c.pulseWidth.push_back(row.pulseWidth);
            c.checkDelay.push_back(row.checkDelay);
            c.low.push_back(-static_cast<float>(k + 1));
            c.high.push_back(static_cast<float>(k + 1) + 0.5f);
            c.outputStart.push_back(fromBits(0x7FA00000u + static_cast<uint32_t>(k)));
        }
        c.aliasOutput = 0;
        c.slices = row.slices;
        c.start = ProcessState{};
        c.script = 7;
        c.busy = 0;
        EXPECT_EQ(differenceFromReference(c, fastRoutine()), "") << row.what;
    }
}

// Null buffers: neither routine writes or calls anything.
TEST(FarcueInFastProcess, WritesNothingWithoutEveryBuffer) {
    std::vector<float> in(8, 1.0f), out(8, 7.0f);
    for (int missing = 0; missing < 5; ++missing) {
        const float *inputs[4] = {in.data(), in.data(), in.data(), in.data()};
        float *output = out.data();
        if (missing == 0)
            output = nullptr;
        else
            inputs[missing - 1] = nullptr;
        const ProcessBuffers buffers{output, inputs[0], inputs[1], inputs[2], inputs[3]};
        ScriptedChannel channel(1, 50);
        ProcessState state;
        wl::farcue::processFast(state, buffers, 0, 44100.0f, 0, 8, channel);
        EXPECT_TRUE(channel.log.empty()) << "missing buffer " << missing;
        EXPECT_EQ(out, std::vector<float>(8, 7.0f)) << "missing buffer " << missing;
    }
}

} // namespace
