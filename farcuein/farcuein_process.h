// The process routines of "Farcue In", apart from the module so that a test
// can run them on a scripted channel. Two routines give the same output bits,
// the same channel tests on the same samples and the same resets:
// - processReference: the per-sample loop, step by step as the module is
//   defined; the yardstick for the other.
// - processFast: one sample at a time only where something can happen (a
//   test, or new "Pulse Width" / "Check Delay" values); the stretches between
//   are copies of "High Value" or "Low Value".
// Both also take the same sets: a Pulsed test that finds the event set (it is
// reset and a pulse starts), or a Continuous test that finds it set after one
// that did not (the output turns to "High Value").
// Channel is any type with `bool test()`, `void reset()` and `void taken()`
// (told of each take); the module's own calls the channel functions and
// counts directly, so the shipped loops pay nothing for this seam.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

namespace wl {

// The rule for products beyond the signed 32-bit range (and not-a-number),
// kept out of line and marked cold: nothing sensible sends them.
[[gnu::cold]] int32_t truncProductWide(double product);

// trunc(a * b): the exact product of two floats, rounded toward zero to a
// signed 32-bit integer. Products beyond that range keep the low 32 bits of
// the 64-bit truncation; not-a-number or a magnitude of 2^63 or more give 0.
inline int32_t truncProduct(float a, float b) {
    // Two 24-bit significands multiply exactly within a double's 53 bits.
    double product = static_cast<double>(a) * static_cast<double>(b);
    // In range, the conversion is one instruction (cvttsd2si with SSE2).
    if (product > -2147483649.0 && product < 2147483648.0)
        return static_cast<int32_t>(product);
    return truncProductWide(product);
}

namespace farcue {

// The counters and flag that carry over from one sample (and one call) to
// the next.
struct ProcessState {
    int32_t pulseRemaining = 0;
    int32_t pulseLength = 0; // recomputed on every sample
    int32_t checkCountdown = 0;
    int32_t checkInterval = 0; // recomputed on every sample
    bool eventSeen = false;
    // The fast routine's note of the last limits it computed and the bits
    // and rate they came from, so that a call whose first sample repeats
    // them need not compute them again. The reference loop ignores it.
    struct Limits {
        bool known = false;
        uint32_t pulseBits = 0, checkBits = 0, rateBits = 0;
        int32_t pulseLength = 0, checkInterval = 0;
    } lastLimits;
};

// The host's buffers for one call; output may be the same buffer as an input.
struct ProcessBuffers {
    float *output;
    const float *lowValue;
    const float *highValue;
    const float *pulseWidth;
    const float *checkDelay;

    bool complete() const {
        return output != nullptr && lowValue != nullptr && highValue != nullptr &&
               pulseWidth != nullptr && checkDelay != nullptr;
    }
};

template <class Channel>
void processReference(ProcessState &s, const ProcessBuffers &b, uint16_t mode, float sampleRate,
                      int32_t offset, int32_t count, Channel &channel) {
    if (count <= 0)
        return;
    // Buffers the host never stored: nothing to read from or write to.
    if (!b.complete())
        return;
    const int32_t end = offset + count;
    for (int32_t i = offset; i < end; ++i) {
        s.pulseLength = truncProduct(b.pulseWidth[i], sampleRate);
        s.checkInterval = truncProduct(sampleRate, b.checkDelay[i]);
        if (s.pulseRemaining > s.pulseLength)
            s.pulseRemaining = s.pulseLength;
        if (s.checkCountdown > s.checkInterval)
            s.checkCountdown = s.checkInterval;
        if (s.checkCountdown > 0) {
            --s.checkCountdown;
        } else {
            s.checkCountdown = s.checkInterval;
            const bool seen = channel.test();
            if (mode != 0 && seen && !s.eventSeen)
                channel.taken();
            s.eventSeen = seen;
        }
        if (mode != 0) {
            b.output[i] = s.eventSeen ? b.highValue[i] : b.lowValue[i];
            continue;
        }
        if (s.eventSeen) {
            channel.reset();
            channel.taken();
            s.eventSeen = false;
            s.pulseRemaining = s.pulseLength;
        }
        if (s.pulseRemaining > 0) {
            b.output[i] = b.highValue[i];
            --s.pulseRemaining;
        } else {
            b.output[i] = b.lowValue[i];
        }
    }
}

namespace detail {

inline uint32_t bitsOf(const float *sample) {
    uint32_t bits;
    std::memcpy(&bits, sample, sizeof bits);
    return bits;
}

// Samples' bits side by side (GCC's vector extension). Four fit an SSE2
// register, which every x86 target has, 32-bit ones included; eight fit an
// AVX2 register, used where the processor has one (and sixteen an AVX-512
// one, below). The steady stretch thus runs the same loops on every target
// rather than the C library's memcmp and memmove, whose width differs from
// one target's library to the next.
// __builtin_shufflevector needs GCC 12 (Debian 12's) or clang.
using Lanes4 = uint32_t __attribute__((vector_size(16)));
using Lanes8 = uint32_t __attribute__((vector_size(32)));

// By reference rather than by value: a 32-byte vector passed or returned by
// value would change the calling convention of code built without AVX.
template <class Lanes> [[gnu::always_inline]] inline void loadLanes(Lanes &lanes, const float *at) {
    std::memcpy(&lanes, at, sizeof lanes);
}

template <class Lanes>
[[gnu::always_inline]] inline void storeLanes(float *at, const Lanes &lanes) {
    std::memcpy(at, &lanes, sizeof lanes);
}

// Nonzero when any lane has a bit set.
[[gnu::always_inline]] inline uint32_t anyBits(const Lanes4 &lanes) {
    Lanes4 folded = lanes | __builtin_shufflevector(lanes, lanes, 2, 3, 0, 1);
    folded |= __builtin_shufflevector(folded, folded, 1, 0, 3, 2);
    return folded[0];
}

[[gnu::always_inline]] inline uint32_t anyBits(const Lanes8 &lanes) {
    return anyBits(Lanes4(__builtin_shufflevector(lanes, lanes, 0, 1, 2, 3) |
                          __builtin_shufflevector(lanes, lanes, 4, 5, 6, 7)));
}

// Adds to `differ` the bits of `pulseWidth` and `checkDelay` at `k`, one
// Lanes wide, that differ from the held ones.
template <class Lanes>
[[gnu::always_inline]] inline void addDifferingBits(Lanes &differ, const float *pulseWidth,
                                                    const float *checkDelay, const Lanes &pulse,
                                                    const Lanes &check, int32_t k) {
    Lanes p, c;
    loadLanes(p, pulseWidth + k);
    loadLanes(c, checkDelay + k);
    differ |= (p ^ pulse) | (c ^ check);
}

// Copies `from` to `to` over [k, end) for as long as "Pulse Width" and
// "Check Delay" keep the given bits; returns where it stopped: `end`, or the
// first sample whose inputs differ, which it leaves unwritten. One pass over
// the three streams, against the held bits: each input sample is read once,
// and each chunk is checked before it is written, so `to` may be any of the
// input buffers.
template <class Lanes>
[[gnu::always_inline]] inline int32_t
copyWhileInputsHoldWith(float *to, const float *from, const float *pulseWidth,
                        const float *checkDelay, uint32_t pulseBits, uint32_t checkBits, int32_t k,
                        int32_t end) {
    constexpr int32_t kLanes = static_cast<int32_t>(sizeof(Lanes) / sizeof(uint32_t));
    // Four registers a step: one check and one branch for all of them.
    constexpr int32_t kChunk = 4 * kLanes;
    const Lanes pulse = Lanes{} + pulseBits;
    const Lanes check = Lanes{} + checkBits;
    // Single samples up to where `to` sits on a multiple of the width: stores
    // that straddle two cache lines cost the most.
    while (k < end && reinterpret_cast<uintptr_t>(to + k) % sizeof(Lanes) != 0) {
        if (bitsOf(pulseWidth + k) != pulseBits || bitsOf(checkDelay + k) != checkBits)
            return k;
        to[k] = from[k];
        ++k;
    }
    for (int32_t chunks = (end - k) / kChunk; chunks > 0; --chunks) {
        Lanes differ{};
        addDifferingBits(differ, pulseWidth, checkDelay, pulse, check, k);
        addDifferingBits(differ, pulseWidth, checkDelay, pulse, check, k + kLanes);
        addDifferingBits(differ, pulseWidth, checkDelay, pulse, check, k + 2 * kLanes);
        addDifferingBits(differ, pulseWidth, checkDelay, pulse, check, k + 3 * kLanes);
        if (anyBits(differ) != 0)
            break;
        // All loads before the stores: `to` may be `from`.
        Lanes a, b, c, d;
        loadLanes(a, from + k);
        loadLanes(b, from + k + kLanes);
        loadLanes(c, from + k + 2 * kLanes);
        loadLanes(d, from + k + 3 * kLanes);
        storeLanes(to + k, a);
        storeLanes(to + k + kLanes, b);
        storeLanes(to + k + 2 * kLanes, c);
        storeLanes(to + k + 3 * kLanes, d);
        k += kChunk;
    }
    // The rest, or the chunk that holds the first difference: four samples a
    // step, then one.
    const Lanes4 pulse4 = Lanes4{} + pulseBits;
    const Lanes4 check4 = Lanes4{} + checkBits;
    while (end - k >= 4) {
        Lanes4 differ{};
        addDifferingBits(differ, pulseWidth, checkDelay, pulse4, check4, k);
        if (anyBits(differ) != 0)
            break;
        Lanes4 held;
        loadLanes(held, from + k);
        storeLanes(to + k, held);
        k += 4;
    }
    while (k < end && bitsOf(pulseWidth + k) == pulseBits && bitsOf(checkDelay + k) == checkBits) {
        to[k] = from[k];
        ++k;
    }
    return k;
}

using CopyKernel = int32_t (*)(float *to, const float *from, const float *pulseWidth,
                               const float *checkDelay, uint32_t pulseBits, uint32_t checkBits,
                               int32_t k, int32_t end);

inline int32_t copyWhileInputsHoldSse2(float *to, const float *from, const float *pulseWidth,
                                       const float *checkDelay, uint32_t pulseBits,
                                       uint32_t checkBits, int32_t k, int32_t end) {
    return copyWhileInputsHoldWith<Lanes4>(to, from, pulseWidth, checkDelay, pulseBits, checkBits,
                                           k, end);
}

[[gnu::target("avx2")]] inline int32_t
copyWhileInputsHoldAvx2(float *to, const float *from, const float *pulseWidth,
                        const float *checkDelay, uint32_t pulseBits, uint32_t checkBits, int32_t k,
                        int32_t end) {
    return copyWhileInputsHoldWith<Lanes8>(to, from, pulseWidth, checkDelay, pulseBits, checkBits,
                                           k, end);
}

// AVX-512: 64 bytes a register, where the processor and system have it, 64
// samples a step. In the whole steps the output is written in whole cache
// lines, and "Pulse Width" and "Check Delay" are read in whole lines too,
// each its own few samples ahead of the output: a register that straddles
// two lines costs two reads or writes. Masked loads and stores take the
// samples up to the output's first line and those that end the stretch,
// and touch nothing outside [k, end).

// Samples from `at` to the next multiple of 64 bytes: 0 to 15.
inline int32_t samplesToLine(const float *at) {
    return static_cast<int32_t>((0u - reinterpret_cast<uintptr_t>(at)) % 64u / sizeof(float));
}

[[gnu::target("avx512f"), gnu::always_inline]] inline __mmask16 firstLanes(int32_t n) {
    return static_cast<__mmask16>((1u << n) - 1u);
}

[[gnu::target("avx512f"), gnu::always_inline]] inline bool anyBits(__m512i bits) {
    return _mm512_test_epi32_mask(bits, bits) != 0;
}

// Nonzero where the 16 samples of timing inputs at `pulse` and `check`
// differ from the held bits: (p ^ held) | (c ^ held) in two instructions.
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512i
differIn16(const float *pulse, const float *check, __m512i pulseBits, __m512i checkBits) {
    return _mm512_ternarylogic_epi32(_mm512_xor_si512(_mm512_loadu_si512(pulse), pulseBits),
                                     checkBits, _mm512_loadu_si512(check), 0xF6);
}

// The same for 64 samples of each, in six instructions: 0x7E is "not all
// three equal", the held bits being one of the three, 0xFE is "any".
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512i
differIn64(const float *pulse, const float *check, __m512i pulseBits, __m512i checkBits) {
    const __m512i p01 = _mm512_ternarylogic_epi32(_mm512_loadu_si512(pulse), pulseBits,
                                                  _mm512_loadu_si512(pulse + 16), 0x7E);
    const __m512i p23 = _mm512_ternarylogic_epi32(_mm512_loadu_si512(pulse + 32), pulseBits,
                                                  _mm512_loadu_si512(pulse + 48), 0x7E);
    const __m512i c01 = _mm512_ternarylogic_epi32(_mm512_loadu_si512(check), checkBits,
                                                  _mm512_loadu_si512(check + 16), 0x7E);
    const __m512i c23 = _mm512_ternarylogic_epi32(_mm512_loadu_si512(check + 32), checkBits,
                                                  _mm512_loadu_si512(check + 48), 0x7E);
    return _mm512_or_si512(_mm512_ternarylogic_epi32(p01, p23, c01, 0xFE), c23);
}

// Copies the first `n` (1 to 16) samples at k as long as their inputs hold;
// returns how many it copied.
[[gnu::target("avx512f"), gnu::always_inline]] inline int32_t
copyPartWhileInputsHold512(float *to, const float *from, const float *pulseWidth,
                           const float *checkDelay, __m512i pulse, __m512i check, int32_t k,
                           int32_t n) {
    __mmask16 lanes = firstLanes(n);
    const __mmask16 differ = _mm512_mask_cmpneq_epi32_mask(
                                 lanes, _mm512_maskz_loadu_epi32(lanes, pulseWidth + k), pulse) |
                             _mm512_mask_cmpneq_epi32_mask(
                                 lanes, _mm512_maskz_loadu_epi32(lanes, checkDelay + k), check);
    if (differ != 0) {
        n = __builtin_ctz(differ);
        lanes = firstLanes(n);
    }
    _mm512_mask_storeu_epi32(to + k, lanes, _mm512_maskz_loadu_epi32(lanes, from + k));
    return n;
}

[[gnu::target("avx512f")]] inline int32_t
copyWhileInputsHoldAvx512(float *to, const float *from, const float *pulseWidth,
                          const float *checkDelay, uint32_t pulseBits, uint32_t checkBits,
                          int32_t k, int32_t end) {
    if (k >= end)
        return k;
    const __m512i pulse = _mm512_set1_epi32(static_cast<int32_t>(pulseBits));
    const __m512i check = _mm512_set1_epi32(static_cast<int32_t>(checkBits));
    const int32_t lead = samplesToLine(to + k);
    if (lead != 0) {
        const int32_t n = lead < end - k ? lead : end - k;
        const int32_t copied =
            copyPartWhileInputsHold512(to, from, pulseWidth, checkDelay, pulse, check, k, n);
        k += copied;
        if (copied < n)
            return k;
    }
    // Whole steps: the output's [k, k + 64), each timing input's
    // [k + ahead, k + ahead + 64); the first `ahead` (at most 15) samples
    // are checked beforehand, with the 16 from k.
    const int32_t pulseAhead = samplesToLine(pulseWidth + k);
    const int32_t checkAhead = samplesToLine(checkDelay + k);
    const int32_t last = end - 64 - (pulseAhead > checkAhead ? pulseAhead : checkAhead);
    if (k <= last && !anyBits(differIn16(pulseWidth + k, checkDelay + k, pulse, check))) {
        const float *const pulseLines = pulseWidth + pulseAhead;
        const float *const checkLines = checkDelay + checkAhead;
        for (; k <= last; k += 64) {
            if (anyBits(differIn64(pulseLines + k, checkLines + k, pulse, check)))
                break;
            // All loads before the stores: `to` may be `from`. (When it is
            // a timing input, that input's `ahead` is 0.)
            const __m512i a = _mm512_loadu_si512(from + k);
            const __m512i b = _mm512_loadu_si512(from + k + 16);
            const __m512i c = _mm512_loadu_si512(from + k + 32);
            const __m512i d = _mm512_loadu_si512(from + k + 48);
            _mm512_store_si512(to + k, a);
            _mm512_store_si512(to + k + 16, b);
            _mm512_store_si512(to + k + 32, c);
            _mm512_store_si512(to + k + 48, d);
        }
    }
    // The rest, or the step that holds the first difference: 16 samples a
    // step, then the last few.
    for (; end - k >= 16; k += 16) {
        if (anyBits(differIn16(pulseWidth + k, checkDelay + k, pulse, check)))
            break;
        _mm512_store_si512(to + k, _mm512_loadu_si512(from + k));
    }
    while (k < end) {
        const int32_t n = end - k < 16 ? end - k : 16;
        const int32_t copied =
            copyPartWhileInputsHold512(to, from, pulseWidth, checkDelay, pulse, check, k, n);
        k += copied;
        if (copied < n)
            break;
    }
    return k;
}

// Whether 512-bit registers cost this processor nothing but themselves. The
// first server processors with AVX-512 (Skylake, Cascade Lake and Cooper
// Lake) lower the core's clock for a while after any 512-bit instruction,
// and with it everything else the host runs on that core.
inline bool wideRegistersAreFree() {
    return __builtin_cpu_supports("avx512f") && !__builtin_cpu_is("skylake-avx512") &&
           !__builtin_cpu_is("cascadelake") && !__builtin_cpu_is("cooperlake");
}

// The widest kernel this processor runs well, found once.
inline CopyKernel bestCopyKernel() {
    static const CopyKernel best = [] {
        __builtin_cpu_init();
        if (wideRegistersAreFree())
            return &copyWhileInputsHoldAvx512;
        return __builtin_cpu_supports("avx2") ? &copyWhileInputsHoldAvx2 : &copyWhileInputsHoldSse2;
    }();
    return best;
}

inline int32_t copyWhileInputsHoldBest(float *to, const float *from, const float *pulseWidth,
                                       const float *checkDelay, uint32_t pulseBits,
                                       uint32_t checkBits, int32_t k, int32_t end) {
    return bestCopyKernel()(to, from, pulseWidth, checkDelay, pulseBits, checkBits, k, end);
}

// truncProduct with a cheaper range check (one comparison of the magnitude);
// the differential test holds it to the exact rule.
inline int32_t truncProductQuick(float a, double b) {
    double product = static_cast<double>(a) * b;
    if (std::fabs(product) < 2147483648.0)
        return static_cast<int32_t>(product);
    return truncProductWide(product);
}

template <bool kContinuous, CopyKernel kKernel, class Channel>
void processFastMode(ProcessState &state, const ProcessBuffers &b, float sampleRate, int32_t offset,
                     int32_t end, Channel &channel) {
    // kKernel rather than a pointer argument: one more value live across the
    // per-sample loop cost Pulsed mode 3 instructions a sample on 32-bit x86,
    // where registers are few.
    constexpr CopyKernel copyWhileInputsHold = kKernel;
    // Locals: the compiler can keep them in registers across the channel calls.
    ProcessState s = state;
    const double rate = sampleRate;
    const float *const pulseWidth = b.pulseWidth;
    const float *const checkDelay = b.checkDelay;

    // Everything the reference loop does on sample k once the limits are known.
    auto step = [&](int32_t k) {
        if (s.pulseRemaining > s.pulseLength)
            s.pulseRemaining = s.pulseLength;
        if (s.checkCountdown > s.checkInterval)
            s.checkCountdown = s.checkInterval;
        if (s.checkCountdown > 0) {
            --s.checkCountdown;
        } else {
            s.checkCountdown = s.checkInterval;
            const bool seen = channel.test();
            if (kContinuous && seen && !s.eventSeen)
                channel.taken();
            s.eventSeen = seen;
        }
        if (kContinuous) {
            b.output[k] = s.eventSeen ? b.highValue[k] : b.lowValue[k];
            return;
        }
        if (s.eventSeen) {
            channel.reset();
            channel.taken();
            s.eventSeen = false;
            s.pulseRemaining = s.pulseLength;
        }
        if (s.pulseRemaining > 0) {
            b.output[k] = b.highValue[k];
            --s.pulseRemaining;
        } else {
            b.output[k] = b.lowValue[k];
        }
    };

    // The inputs the limits were last computed from. Equal bits give equal
    // products, hence equal limits. The first sample computes them, and
    // steps, unless the last call left the limits of its inputs and nothing
    // that a step must first do: a counter above its limit, or (Pulsed) an
    // event seen but not yet taken.
    uint32_t pulseBits = bitsOf(pulseWidth + offset) ^ 1u;
    uint32_t checkBits = 0;
    uint32_t rateBits;
    std::memcpy(&rateBits, &sampleRate, sizeof rateBits);
    const ProcessState::Limits &last = state.lastLimits;
    if (last.known && last.rateBits == rateBits && last.pulseBits == bitsOf(pulseWidth + offset) &&
        last.checkBits == bitsOf(checkDelay + offset) && s.pulseRemaining <= last.pulseLength &&
        s.checkCountdown <= last.checkInterval && (kContinuous || !s.eventSeen)) {
        pulseBits = last.pulseBits;
        checkBits = last.checkBits;
        s.pulseLength = last.pulseLength;
        s.checkInterval = last.checkInterval;
    }
    int32_t i = offset;
    while (i < end) {
        // Inputs that differ from the sample before: the reference loop's
        // work plus two comparisons.
        for (; i < end; ++i) {
            const uint32_t pulseNow = bitsOf(pulseWidth + i);
            const uint32_t checkNow = bitsOf(checkDelay + i);
            if (pulseNow == pulseBits && checkNow == checkBits)
                break;
            pulseBits = pulseNow;
            checkBits = checkNow;
            s.pulseLength = truncProductQuick(pulseWidth[i], rate);
            s.checkInterval = truncProductQuick(checkDelay[i], rate);
            step(i);
        }
        if (i >= end)
            break;
        // Sample i repeats the inputs the limits came from, and the step
        // before it (or the last call) left both counters at or below them:
        // on the samples that follow with the same inputs no limit cuts them,
        // the countdown only counts down until the next test, eventSeen holds
        // (Pulsed mode has cleared it), and the output is a copy of one input.
        // A test due at i comes first.
        if (s.checkCountdown <= 0) {
            step(i);
            ++i;
            if (s.checkCountdown <= 0 || i >= end)
                continue;
        }
        const int32_t limit = end - i > s.checkCountdown ? i + s.checkCountdown : end;
        int32_t stop;
        if (kContinuous) {
            stop = copyWhileInputsHold(b.output, s.eventSeen ? b.highValue : b.lowValue, pulseWidth,
                                       checkDelay, pulseBits, checkBits, i, limit);
        } else {
            // The rest of the pulse, then "Low Value".
            stop = i;
            if (s.pulseRemaining > 0) {
                const int32_t highEnd = limit - i > s.pulseRemaining ? i + s.pulseRemaining : limit;
                stop = copyWhileInputsHold(b.output, b.highValue, pulseWidth, checkDelay, pulseBits,
                                           checkBits, i, highEnd);
                s.pulseRemaining -= stop - i;
            }
            if (s.pulseRemaining <= 0)
                stop = copyWhileInputsHold(b.output, b.lowValue, pulseWidth, checkDelay, pulseBits,
                                           checkBits, stop, limit);
        }
        s.checkCountdown -= stop - i;
        i = stop;
    }
    s.lastLimits = {true, pulseBits, checkBits, rateBits, s.pulseLength, s.checkInterval};
    state = s;
}

} // namespace detail

// kKernel is the steady stretch's loop: by default the widest the processor
// runs; the tests and the benchmark name each in turn.
template <class Channel, detail::CopyKernel kKernel = &detail::copyWhileInputsHoldBest>
void processFast(ProcessState &s, const ProcessBuffers &b, uint16_t mode, float sampleRate,
                 int32_t offset, int32_t count, Channel &channel) {
    if (count <= 0)
        return;
    if (!b.complete())
        return;
    // The host writes "Mode" only between calls, so one choice serves the call.
    if (mode != 0)
        detail::processFastMode<true, kKernel>(s, b, sampleRate, offset, offset + count, channel);
    else
        detail::processFastMode<false, kKernel>(s, b, sampleRate, offset, offset + count, channel);
}

} // namespace farcue
} // namespace wl
