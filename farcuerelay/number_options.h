// farcuerelay's number options, each declared once: the command line
// (app.cpp) and the options' defaults read them here.
#pragma once

#include "channel/set_confirmation.h"
#include "farcuerelay/limits.h"
#include "userinput/number_option.h"

namespace wl::relay {

using input::NumberOption;

// listen
inline constexpr NumberOption kPortOption =
    NumberOption::whole("--port", 0, 65535, "N", "UDP and TCP port, 0 for any free one")
        .defaults(kDefaultPort);
// A decimal value from 1 to kMaxRate, so fractional rates are accepted.
inline constexpr NumberOption kRateOption =
    NumberOption::decimal("--rate", 1, kMaxRate, "N",
                          "messages a second each sender may have carried out")
        .defaults(kDefaultRate);
// Here 0 asks for any free port. link's option of the same name starts at 1, because it must name
// the port the relay already listens on.
inline constexpr NumberOption kHttpPortOption =
    NumberOption::whole("--http-port", 0, 65535, "N", "the HTTP port, 0 for any free one")
        .defaults(kDefaultHttpPort);
// Like the other listen ports, 0 lets the system pick a free port.
inline constexpr NumberOption kOscQueryPortOption =
    NumberOption::whole("--oscquery-port", 0, 65535, "N", "the OSCQuery port, 0 for any free one")
        .defaults(kDefaultOscQueryPort);

// link
inline constexpr NumberOption kLinkPortOption =
    NumberOption::whole("--http-port", 1, 65535, "N",
                        "the HTTP port the relay listens on (listen's --http-port)")
        .defaults(kDefaultHttpPort);

// send
inline constexpr NumberOption kSendTimeoutOption =
    NumberOption::decimal("--timeout", 0.1, 3600, "S",
                          "seconds to wait for each answer (and a TCP connection)")
        .defaults(2);
// Bounded by channel::kMaxConfirmMs. Unlike the options above, it is given no default.
inline constexpr NumberOption kSendConfirmOption = NumberOption::whole(
    "--confirm", 1, channel::kMaxConfirmMs, "MS",
    "after each s, wait up to MS milliseconds at the relay for an instance to take it; a set "
    "nobody took is withdrawn");

} // namespace wl::relay
