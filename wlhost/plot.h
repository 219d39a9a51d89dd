// Plots of output pins over time, drawn by gnuplot (Debian gnuplot-nox) into
// a PNG file.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace wlhost {

struct PlotSeries {
    std::string name;
    std::vector<std::pair<double, float>> steps; // (time in seconds, new value)
};

// Empty when gnuplot can be started; otherwise why not. Asked before a run,
// so that a missing plotter does not waste it.
std::string plotterProblem();

// Draws the series as steps up to `endTime` into `pngPath`, an absolute
// path. Paths, title and names reach gnuplot as arguments, never as script
// text.
bool drawPlot(const std::string &pngPath, const std::string &title,
              const std::vector<PlotSeries> &series, double endTime, std::string &error);

} // namespace wlhost
