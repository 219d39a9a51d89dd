// wlhost's number options, each declared once: the command line (app.cpp),
// the options' defaults, the case protocol and the sweep read them here.
#pragma once

#include "userinput/number_option.h"

namespace wl::host {

using input::NumberOption;

// run
inline constexpr NumberOption kRateOption =
    NumberOption::decimal("--rate", 1, 1e7, "HZ", "sample rate in Hz").defaults(44100);
inline constexpr NumberOption kBlockOption =
    NumberOption::whole("--block", 1, 1 << 20, "N", "block size in samples").defaults(1024);
inline constexpr NumberOption kRunSecondsOption =
    NumberOption::decimal("--seconds", 0, 1e6, "S", "how much audio to process")
        .defaults(1, ", or until Ctrl-C with --realtime");

// validate; --rates and --blocks take the ranges of --rate and --block, and
// validate-case reads --seconds and --timeout as validate does.
inline constexpr NumberOption kSeedOption =
    NumberOption::whole("--seed", 0, 0xFFFFFFFFu, "N", "the random draws of a run to replay");
inline constexpr NumberOption kRepeatOption =
    NumberOption::whole("--repeat", 1, 100000, "N", "run the selection N times with fresh draws")
        .defaults(1);
inline constexpr NumberOption kCaseSecondsOption =
    NumberOption::decimal("--seconds", 0.001, 3600, "S", "audio per processing case")
        .defaultsAs("about 0.25");
inline constexpr NumberOption kCaseTimeoutOption =
    NumberOption::decimal("--timeout", 0.1, 86400, "S", "seconds each case may take").defaults(60);

} // namespace wl::host
