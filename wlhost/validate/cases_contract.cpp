// Requests and events that the contract does not know change nothing.
#include <climits>
#include <set>

#include "wlhost/validate/cases.h"

namespace wlhost::validate {

void unknownRequestsCase(CaseContext &c) {
    Random &r = c.random;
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
            checkRecord(*instance,
                        std::string("after unknown request ") + std::to_string(code) + " " + when);
        }
    };
    sendAll("before open");
    openForRun(*instance, l, randomText(r, c.textTag));
    sendAll("after open");
    processChecked(*instance, l, r, "after unknown requests");
}

void unknownEventsCase(CaseContext &c) {
    Random &r = c.random;
    auto instance = makeInstance(c.exports, 44100.0f, 128);
    const PinLayout l = layoutOf(instance->pins());
    const auto described = static_cast<int32_t>(l.pins.size());
    // Before open no pin exists yet.
    for (int32_t pin = 0; pin < described; ++pin)
        instance->pinChanged(pin);
    openForRun(*instance, l, randomText(r, c.textTag));
    processChecked(*instance, l, r, "after pin events before open");
    for (int32_t target :
         {described, kHostPins - 1, kHostPins, kHostPins + 1, 1000, -1, INT_MAX, INT_MIN}) {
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
    for (int k = 0; k < 8; ++k)
        instance->sendEvent(WL_EVENT_DATA, 0, static_cast<int32_t>(r.bits()),
                            static_cast<int16_t>(r.between(-32768, 32767)));
    instance->sendEvent(WL_EVENT_RUN_ROUTINE, 0);
    processChecked(*instance, l, r, "after data messages and a routine event without a routine");
}

} // namespace wlhost::validate
