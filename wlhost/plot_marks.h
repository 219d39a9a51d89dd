// The marks a script hands `wlhost run --marks FILE` for its plot: moments
// it did something the module should react to, stamped by the system clock
// as they happened, so that the plot shows cause beside effect.
#pragma once

#include <string>
#include <vector>

namespace wl::host {

struct ClockMark {
    double wall; // seconds since 1970 by the system clock
    std::string label;
};

// One mark per line: the time, blanks, then the label (the rest of the line,
// may be empty). The time is a decimal number such as `date +%s.%N` prints,
// the clock of `run --json`'s "wall". Blank lines and lines starting with #
// are skipped; CR LF line ends are read as LF. False with the reason, the
// line number in it, for a file that cannot be read or a line that breaks
// the rule.
bool readClockMarks(const std::string &path, std::vector<ClockMark> &marks, std::string &why);

} // namespace wl::host
