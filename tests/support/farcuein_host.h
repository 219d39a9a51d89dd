// The host side of the tests that drive the built farcuein.wlm: the library,
// loaded once per test process, and an instance set up as the host sets it up.
#pragma once

#include <cstdint>
#include <string>

#include "standin/standin_host.h"

namespace wl::test {

// The library at `path` (WL_FARCUEIN_PATH unless the environment variable
// of that name says otherwise), loaded on first use and kept until the
// process ends: unloading and loading it again in one process brought test
// programs down under wine. Fails the test and gives null exports when it
// cannot be loaded.
const wl::standin::Exports &farcueIn();
const std::string &farcueInPath();

// "Farcue In"'s pins, in its order.
enum FarcueInPin {
    kLowValue = 0,
    kHighValue,
    kCheckDelay,
    kPulseWidth,
    kMode,
    kEventName,
    kOutput
};

struct FarcueInSettings {
    float rate = 100.0f;
    float low = 0.0f;
    float high = 5.0f;
    float checkDelay = 0.5f;
    float pulseWidth = 0.1f;
    uint16_t mode = 0; // 0 Pulsed, 1 Continuous
    std::string eventName;
};

// The host's order: sample rate, pin variables with these values, open, then
// the status event of "Event Name", which joins the channel. False (with a
// test failure) when the library gave no instance.
bool openFarcueIn(wl::standin::Instance &instance, const FarcueInSettings &settings);

} // namespace wl::test
