/*
 * Makes names that are unlikely to clash across processes. A stem is built once per process from a
 * random_device draw and the steady clock, each printed as eight hex digits. Each name adds a tag
 * and a counter to that stem.
 */
#include "tests/support/unique_name.h"

#include <chrono>
#include <cstdio>
#include <random>

namespace wl::test {

const std::string &uniqueStem() {
    static const std::string stem = [] {
        std::random_device device;
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        char text[32];
        std::snprintf(text, sizeof text, "t%08x%08x_", static_cast<unsigned>(device()),
                      static_cast<unsigned>(now));
        return std::string(text);
    }();
    return stem;
}

std::string uniqueName(const std::string &tag) {
    static unsigned counter = 0;
    // The counter is incremented before use, so the first call with tag "out" ends in "out_1".
    return uniqueStem() + tag + "_" + std::to_string(++counter);
}

} // namespace wl::test
