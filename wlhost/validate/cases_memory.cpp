// Memory around the process calls: the host's buffers placed against
// inaccessible pages, so that a read past either end faults (the guard zones
// of every other case see only writes); and the stack a call uses, which must
// not grow with the block size nor pass a bound.
#include <algorithm>

#include "realtime/realtime_check.h"
#include "wlhost/validate/cases.h"

namespace wl::host::validate {

void guardPagesCase(CaseContext &c) {
    using Placement = wl::standin::SampleBuffer::Placement;
    for (Placement placement : {Placement::PageAfter, Placement::PageBefore}) {
        // Whole multiples of four samples, so that every buffer keeps the
        // 16-byte alignment a host's usually has.
        for (int32_t block : {4, 64, 1000}) {
            auto instance = makeInstance(c.exports, 44100.0f, block);
            instance->setBufferPlacement(placement);
            const PinLayout l = layoutOf(instance->pins());
            openForRun(*instance, l, randomText(c.random, c.textTag));
            const std::string where =
                std::string("with every buffer against an inaccessible page ") +
                (placement == Placement::PageAfter ? "after its end" : "before its start");
            for (int k = 0; k < 4; ++k) {
                randomPinChange(*instance, l, c.random, c.textTag);
                processChecked(*instance, l, c.random, where);
            }
            fillOutputsWithCanary(*instance, l);
            processSlice(*instance, l, 0, block, where);
            if (instance->close() != 1)
                fail("the close request does not return 1");
        }
    }
}

void stackCase(CaseContext &c) {
    if (!wl::realtime::RealtimeCheck::measuresStack())
        return; // the run's notes say so
    const int32_t blocks[] = {64, 1024, 8192, 32768};
    std::map<int32_t, size_t> used;
    for (int32_t block : blocks) {
        auto instance = makeInstance(c.exports, 48000.0f, block);
        const PinLayout l = layoutOf(instance->pins());
        openForRun(*instance, l, randomText(c.random, c.textTag));
        const std::string where = "at block " + std::to_string(block) + ", its stack measured";
        size_t deepest = 0;
        for (int k = 0; k < 3; ++k) {
            for (int32_t pin : l.streamInputs)
                instance->setStream(pin, randomStreamValue(c.random, l.streamDefaults.at(pin)));
            randomPinChange(*instance, l, c.random, c.textTag);
            fillOutputsWithCanary(*instance, l);
            size_t bytes = 0;
            checkedProcess(*instance, 0, block, where, &bytes);
            deepest = std::max(deepest, bytes);
        }
        used[block] = deepest;
        c.figures.emplace_back("stack_bytes/block=" + std::to_string(block),
                               static_cast<double>(deepest));
        if (instance->close() != 1)
            fail("the close request does not return 1");
    }
    if (used[32768] > used[1024] + kStackGrowthLimit)
        fail("the stack a process call uses grows with the block size: " +
             std::to_string(used[1024]) + " bytes at block 1024, " + std::to_string(used[8192]) +
             " at 8192, " + std::to_string(used[32768]) +
             " at 32768 (something on the stack sized by the block?)");
    for (int32_t block : blocks)
        if (used[block] > kStackLimit)
            fail("a process call at block " + std::to_string(block) + " uses " +
                 std::to_string(used[block]) + " bytes of stack, more than the " +
                 std::to_string(kStackLimit / 1024) + " KiB a host's audio thread may offer");
}

} // namespace wl::host::validate
