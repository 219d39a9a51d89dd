/*
 * Loads the farcuein library once per test process and sets up its instances in the host's order.
 * farcueInPath picks the path, farcueIn opens the library on first use from that path and keeps
 * it, and openFarcueIn creates an instance and gives it its settings.
 */
#include "tests/support/farcuein_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace wl::test {

const std::string &farcueInPath() {
    static const std::string path = [] {
        const char *override = std::getenv("WL_FARCUEIN_PATH");
        // An empty variable counts as unset, so the built-in path is used.
        return std::string(override != nullptr && *override != '\0' ? override : WL_FARCUEIN_PATH);
    }();
    return path;
}

const wl::standin::Exports &farcueIn() {
    static const wl::standin::Library *library = [] {
        wl::standin::Library::Stage stage{};
        std::string error;
        auto loaded = wl::standin::Library::open(farcueInPath(), stage, error);
        if (!loaded)
            ADD_FAILURE() << "cannot load " << farcueInPath() << ": " << error;
        // Releasing keeps the library loaded until the process ends; it is null when opening
        // failed.
        return loaded.release();
    }();
    static const wl::standin::Exports none{};
    // After a failed load every call gets the same empty exports.
    return library != nullptr ? library->exports() : none;
}

bool openFarcueIn(wl::standin::Instance &instance, const FarcueInSettings &s) {
    if (!instance.create()) {
        ADD_FAILURE() << "makeModule gave no instance";
        return false;
    }
    instance.setSampleRate(s.rate);
    instance.bindPins();
    instance.setStream(kLowValue, s.low);
    instance.setStream(kHighValue, s.high);
    instance.setStream(kCheckDelay, s.checkDelay);
    instance.setStream(kPulseWidth, s.pulseWidth);
    instance.setList(kMode, s.mode);
    instance.setText(kEventName, s.eventName.c_str());
    instance.open();
    instance.pinChanged(kEventName);
    return true;
}

} // namespace wl::test
