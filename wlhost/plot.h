// Plots of output pins over time, drawn by gnuplot (Debian gnuplot-nox) into
// a PNG file.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace wl::host {

struct PlotSeries {
    std::string name;
    std::vector<std::pair<double, float>> steps; // (time in seconds, new value)
};

// A moment to show on the plot as a dashed line with a word above it: when
// a script set an event, say.
struct PlotMark {
    double time; // seconds from the start of the run
    std::string label;
};

// Empty when gnuplot can be started; otherwise why not. Asked before a run,
// so that a missing plotter does not waste it.
std::string plotterProblem();

// Draws the series as steps up to `endTime`, and the marks, into `pngPath`,
// an absolute path. Paths, title and names reach gnuplot as arguments, never
// as script text; mark labels travel in the data file. A title may hold line
// breaks.
bool drawPlot(const std::string &pngPath, const std::string &title,
              const std::vector<PlotSeries> &series, const std::vector<PlotMark> &marks,
              double endTime, std::string &error);

} // namespace wl::host
