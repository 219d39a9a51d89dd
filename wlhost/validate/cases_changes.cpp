// What a host may change once an instance is open: its sample rate and block
// size (requests 2 and 3 may come at any time) and the addresses of its
// buffers (written into the pin variables before each call). The instance
// must then behave as one opened at the new settings.
#include "userinput/numbers.h"
#include "wlhost/validate/cases.h"

namespace wl::host::validate {

namespace {

struct Settings {
    float rate;
    int32_t block;
};

std::string settingsText(Settings s) {
    return input::formatSample(s.rate) + " Hz and block " + std::to_string(s.block);
}

void compare(const PinLayout &l, Instance &changed, Instance &fresh, Settings from, Settings to,
             int block) {
    for (int32_t pin : l.outputs) {
        const auto &a = changed.buffer(pin);
        const auto &b = fresh.buffer(pin);
        for (size_t i = 0; i < a.size(); ++i)
            if (!sameBits(a[i], b[i]))
                fail(pinName(l, pin) + ": after the host changed an open instance from " +
                     settingsText(from) + " to " + settingsText(to) + ", sample " +
                     std::to_string(i) + " of block " + std::to_string(block) + " is " +
                     input::formatSample(a[i]) + ", but " + input::formatSample(b[i]) +
                     " from an instance opened at " + settingsText(to));
    }
}

} // namespace

void changesAfterOpenCase(CaseContext &c) {
    Random &r = c.random;
    const std::pair<Settings, Settings> changes[] = {
        {{44100.0f, 1024}, {48000.0f, 333}},
        {{96000.0f, 64}, {8000.0f, 4096}},
        {{22050.0f, 7}, {22050.0f, 512}},
        {{48000.0f, 256}, {192000.0f, 256}},
    };
    for (const auto &change : changes) {
        const Settings from = change.first, to = change.second;
        const std::string text = randomText(r, c.textTag);
        auto changed = makeInstance(c.exports, from.rate, from.block);
        const PinLayout l = layoutOf(changed->pins());
        openForRun(*changed, l, text);
        changed->setSampleRate(to.rate);
        changed->setBlockSize(to.block);
        auto fresh = makeInstance(c.exports, to.rate, to.block);
        openForRun(*fresh, l, text);
        const std::string where = "of an instance opened at " + settingsText(from) +
                                  " and changed to " + settingsText(to) +
                                  ", its buffers moved before the call";
        for (int k = 0; k < 6; ++k) {
            const HostStep step = drawHostStep(l, r, c.textTag, to.block, 0.3);
            // New addresses for every block, as a host may give them.
            changed->moveBuffers();
            runHostStep(*changed, l, step, true, where);
            runHostStep(*fresh, l, step, false, "of an instance opened at " + settingsText(to));
            compare(l, *changed, *fresh, from, to, k);
        }
        if (changed->close() != 1 || fresh->close() != 1)
            fail("the close request does not return 1");
    }
}

} // namespace wl::host::validate
