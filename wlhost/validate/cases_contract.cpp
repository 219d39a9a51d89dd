// What the contract asks at open, an instance with no host callback, and
// requests and events that the contract does not know, which change nothing.
#include <climits>
#include <set>

#include "userinput/numbers.h"
#include "wlhost/validate/cases.h"
#include "wlhost/validate/crash_report.h"

namespace wl::host::validate {

// Sends twenty request codes outside the known set, with random arguments and a null pointer, once
// before open and once after. Each must return 0 and leave the record as made, and a checked block
// afterwards shows the instance still runs.
void unknownRequestsCase(CaseContext &c) {
    Random &r = c.random;
    // The fixed codes sit next to known ones or at the ends of the int32_t range; the loop tops
    // the list up to twenty with random codes, skipping known ones.
    std::vector<int32_t> codes{4, 5, 7, 9, 10, 11, 13, 14, 22, 100, -1, INT_MAX, INT_MIN};
    const std::set<int32_t> known{0, 1, 2, 3, 6, 8, 12};
    while (codes.size() < 20) {
        const auto code = static_cast<int32_t>(r.bits());
        if (known.count(code) == 0)
            codes.push_back(code);
    }
    auto instance = makeInstance(c.exports, 44100.0f, 128);
    const PinLayout l = layoutOf(instance->pins());
    auto sendAll = [&](const char *when) {
        for (int32_t code : codes) {
            const int32_t result = instance->dispatch(code, static_cast<int32_t>(r.bits()),
                                                      static_cast<int32_t>(r.bits()), nullptr,
                                                      static_cast<float>(r.between(-1000, 1000)));
            if (result != 0)
                fail("unknown dispatcher request " + std::to_string(code) + " " + when +
                     " returns " + std::to_string(result) + ", not 0");
            // Checked after each request, so the failure names the code that changed the record.
            checkRecord(*instance,
                        std::string("after unknown request ") + std::to_string(code) + " " + when);
        }
    };
    sendAll("before open");
    openForRun(*instance, l, randomText(r, c.textTag));
    sendAll("after open");
    processChecked(*instance, l, r, "after unknown requests");
}

// Sends pin events before open and for pins that are not there, events of unknown types, data
// messages, and a routine event with no routine. After each group a checked block must run without
// fault.
void unknownEventsCase(CaseContext &c) {
    Random &r = c.random;
    auto instance = makeInstance(c.exports, 44100.0f, 128);
    const PinLayout l = layoutOf(instance->pins());
    // One past the last described pin, the first target below.
    const auto described = static_cast<int32_t>(l.pins.size());
    // Before open no pin exists yet.
    for (int32_t pin = 0; pin < described; ++pin)
        instance->pinChanged(pin);
    openForRun(*instance, l, randomText(r, c.textTag));
    processChecked(*instance, l, r, "after pin events before open");
    // Targets just past the described pins, at and around the host's 64 pins, far off, negative,
    // and at the ends of the range.
    for (int32_t target :
         {described, kHostPins - 1, kHostPins, kHostPins + 1, 1000, -1, INT_MAX, INT_MIN}) {
        // The status is WL_STATUS_CHANGED or WL_STATUS_STREAM, at even odds.
        instance->pinChanged(target, r.chance(0.5) ? WL_STATUS_CHANGED : WL_STATUS_STREAM);
        processChecked(*instance, l, r,
                       "after a pin event for pin " + std::to_string(target) +
                           ", which is not there");
    }
    for (int32_t type : {1, 3, 4, 5, 20, 22, 99, -1, INT_MAX, INT_MIN}) {
        instance->sendEvent(type, static_cast<intptr_t>(r.between(-1000, 1000)),
                            static_cast<int32_t>(r.bits()),
                            static_cast<int16_t>(r.between(-1000, 1000)));
        processChecked(*instance, l, r, "after an event of unknown type " + std::to_string(type));
    }
    // Eight data messages with random fields, then a routine event, with one check after them all.
    for (int k = 0; k < 8; ++k)
        instance->sendEvent(WL_EVENT_DATA, 0, static_cast<int32_t>(r.bits()),
                            static_cast<int16_t>(r.between(-32768, 32767)));
    instance->sendEvent(WL_EVENT_RUN_ROUTINE, 0);
    processChecked(*instance, l, r, "after data messages and a routine event without a routine");
}

// At three rates and block sizes, open must announce each output as written every sample, stamped
// with the host's clock. Then a checked block must run, empty calls at the start, middle and end
// of the block must write nothing, and close must return 1.
void openCase(CaseContext &c) {
    struct Setting {
        float rate;
        int32_t block;
    };
    for (Setting s : {Setting{44100.0f, 1024}, Setting{8000.0f, 7}, Setting{192000.0f, 4096}}) {
        const std::string at =
            "at " + input::formatSample(s.rate) + " Hz and block " + std::to_string(s.block);
        auto instance = makeInstance(c.exports, s.rate, s.block);
        const PinLayout l = layoutOf(instance->pins());
        prepareInputs(*instance, l, randomText(c.random, c.textTag));
        // The host's clock has moved before open, so an announcement shows
        // whether it asked for it.
        checkedProcess(*instance, 0, s.block, "before open " + at);
        // Both are read just before open, so only the requests open itself makes are searched,
        // against a clock the call above has already moved.
        const int32_t clock = instance->clock();
        const size_t first = instance->requests.size();
        instance->open();
        for (int32_t pin : l.outputs) {
            bool announced = false;
            for (size_t i = first; i < instance->requests.size(); ++i) {
                const wl::standin::HostRequest &r = instance->requests[i];
                if (r.request != WL_HOST_PIN_STATUS || r.index != pin ||
                    r.value != WL_STATUS_STREAM)
                    continue;
                announced = true;
                // The clock travels in the request's pointer field and is compared as an integer.
                if (reinterpret_cast<intptr_t>(r.ptr) != clock)
                    fail(pinName(l, pin) + ": open " + at + " announces it at sample clock " +
                         std::to_string(reinterpret_cast<intptr_t>(r.ptr)) + ", not at " +
                         std::to_string(clock) + ", the host's clock (host request 3)");
            }
            // Several announcements are allowed, each carrying the clock; having none fails the
            // case.
            if (!announced)
                fail(pinName(l, pin) + " is written every sample, but open " + at +
                     " does not say so (host request 0 with status 2 for it)");
        }
        tellInputs(*instance, l);
        processChecked(*instance, l, c.random, "after open " + at);
        // Empty calls at the start, inside and at the end of the block: a
        // loop that runs once before it tests its count writes a sample.
        for (int32_t offset : {0, s.block / 2, s.block})
            for (int32_t count : {0, -1, -s.block, INT_MIN})
                processEmpty(*instance, l, offset, count, "after open " + at);
        if (instance->close() != 1)
            fail("the close request does not return 1");
    }
}

// If create refuses an instance with no host callback, the case ends there. Otherwise the record,
// rate and block requests, pin descriptions, a process call, unknown requests, a data event and
// close are tried without open.
void nullCallbackCase(CaseContext &c) {
    // What a crash here hit is then plain.
    crash::Activity activity("running an instance made with a null host callback");
    Instance instance(c.exports, kHostPins, 256);
    // A module may refuse to work without one.
    if (!instance.create(0, 1, false))
        return;
    const std::string how = "of an instance made with a null host callback";
    checkRecord(instance, how);
    instance.setSampleRate(48000.0f);
    instance.setBlockSize(256);
    std::vector<PinDescriptor> pins;
    PinDescriptor d{};
    // Reads descriptions until the module refuses one or 64 have been read.
    while (static_cast<int32_t>(pins.size()) < kHostPins &&
           instance.describePin(static_cast<int32_t>(pins.size()), d))
        pins.push_back(d);
    // It cannot be opened (it learns of no pins), but it can be called.
    checkedProcess(instance, 0, 256, "before open " + how);
    // A few unknown codes with zero arguments; each must return 0.
    for (int32_t code : {4, 5, 7, 13, 100, -1}) {
        if (instance.dispatch(code, 0, 0, nullptr, 0.0f) != 0)
            fail("unknown dispatcher request " + std::to_string(code) + " " + how +
                 " does not return 0");
    }
    // The record is checked again after a data message.
    instance.sendEvent(WL_EVENT_DATA, 0, 1, 2);
    checkRecord(instance, how);
    if (instance.close() != 1)
        fail("the close request " + how + " does not return 1");
}

} // namespace wl::host::validate
