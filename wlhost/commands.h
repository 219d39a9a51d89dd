// The wlhost commands, with their options read from the command line
// (app.cpp) and the library they name, loaded. Each returns the program's
// exit status.
#pragma once

#include <string>
#include <vector>

#include "standin/standin_host.h"
#include "wlhost/number_options.h"

namespace wl::host {

struct InfoOptions {
    std::string library;
    bool json = false;
};
int infoCommand(const InfoOptions &options, const wl::standin::Library &library);

struct RunOptions {
    std::string library;
    double rate = kRateOption.defaultValue;
    int block = static_cast<int>(kBlockOption.defaultValue);
    std::vector<std::string> pins; // "NAME=VALUE", in order
    double seconds = -1;           // -1: not given (kRunSecondsOption says what then)
    bool realtime = false;
    bool json = false;
    bool wavGiven = false, plotGiven = false, marksGiven = false;
    std::string wav, plot;
    std::string marks; // clock-stamped marks for the plot (plot_marks.h)
};
int runCommand(const RunOptions &options, const wl::standin::Library &library);

} // namespace wl::host
