#include "wlhost/plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "subprocess/subprocess.h"
#include "wlhost/host_text.h"
#include "wlhost/output_file.h"

namespace wl::host {

namespace {

// gnuplot's arguments after the script: the PNG, the data file, the title,
// then as many series names as fit (gnuplot takes nine).
constexpr int kFirstNameArgument = 4;
constexpr int kMaxArguments = 9;

const char kInstall[] =
    "gnuplot cannot be started: install it and put it on the PATH (on Debian: gnuplot-nox)";

bool writeText(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return !out.fail();
}

// The value range the plot shows: every finite value with some room around,
// so that mark lines can span it and their labels sit above the steps.
struct ValueRange {
    double low, high;
};

ValueRange valueRange(const std::vector<PlotSeries> &series) {
    double low = 0, high = 0;
    bool any = false;
    for (const auto &s : series)
        for (const auto &step : s.steps)
            if (std::isfinite(step.second)) {
                const auto v = static_cast<double>(step.second);
                low = any ? std::min(low, v) : v;
                high = any ? std::max(high, v) : v;
                any = true;
            }
    const double span = high > low ? high - low : std::max(1.0, std::fabs(high));
    return {low - 0.1 * span, high + 0.2 * span};
}

// The script holds only fixed text and numbers made here; whatever came from
// the user or the module arrives as ARGn, or as strings in the data file.
std::string script(size_t seriesCount, bool marks, ValueRange range, double endTime) {
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, "set xrange [0:%.9g]\n", endTime > 0 ? endTime : 1.0);
    std::string s = "set terminal pngcairo size 1200,450 noenhanced\n"
                    "set output ARG1\n"
                    "set title ARG3\n"
                    "set xlabel 'time (s)'\nset ylabel 'value'\nset grid\n"
                    "set key outside right top\n";
    s += numbers;
    if (marks) {
        std::snprintf(numbers, sizeof numbers, "set yrange [%.9g:%.9g]\n", range.low, range.high);
        s += numbers;
    } else {
        s += "set offsets 0, 0, graph 0.1, graph 0.1\n";
    }
    s += "plot ";
    for (size_t k = 0; k < seriesCount; ++k) {
        const size_t argument = kFirstNameArgument + k;
        s += (k > 0 ? ", " : "") + std::string("ARG2 index ") + std::to_string(k) +
             " using 1:2 with steps linewidth 2 title " +
             (argument <= kMaxArguments ? "ARG" + std::to_string(argument)
                                        : "'output " + std::to_string(k + 1) + "'");
    }
    if (marks) {
        // The marks are the data set after the series: a dashed line across
        // the whole range at each, its label just under the top.
        const std::string index = " index " + std::to_string(seriesCount);
        std::snprintf(numbers, sizeof numbers, "using 1:(%.9g):(0):(%.9g)", range.low,
                      range.high - range.low);
        s += ", ARG2" + index + " " + numbers +
             " with vectors nohead dashtype 2 linecolor rgb '#707070' notitle";
        std::snprintf(numbers, sizeof numbers, "using 1:(%.9g):2",
                      range.high - 0.04 * (range.high - range.low));
        s += ", ARG2" + index + " " + numbers + " with labels left offset 0.3,0 notitle";
    }
    return s + "\n";
}

// A label as a quoted string of the data file, where gnuplot reads
// backslash escapes: no quote, backslash or control character can end it
// early or change it.
std::string dataString(const std::string &text) {
    std::string quoted = "\"";
    for (const char c : utf8FromHostText(text)) {
        if (c == '\\')
            quoted += "\\\\";
        else
            quoted += c == '"' || static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
    return quoted + "\"";
}

std::string data(const std::vector<PlotSeries> &series, const std::vector<PlotMark> &marks,
                 double endTime) {
    std::string d;
    char line[64];
    for (const auto &s : series) {
        float last = 0;
        for (const auto &step : s.steps) {
            // Non-finite values cannot be drawn; they leave a gap.
            if (std::isfinite(step.second))
                std::snprintf(line, sizeof line, "%.9g %.9g\n", step.first,
                              static_cast<double>(step.second));
            else
                std::snprintf(line, sizeof line, "%.9g NaN\n", step.first);
            d += line;
            last = step.second;
        }
        if (!s.steps.empty() && std::isfinite(last)) {
            std::snprintf(line, sizeof line, "%.9g %.9g\n", endTime, static_cast<double>(last));
            d += line;
        }
        // Two blank lines end a data set; an empty one still takes its index.
        d += s.steps.empty() ? "0 NaN\n\n\n" : "\n\n";
    }
    for (const auto &mark : marks) {
        std::snprintf(line, sizeof line, "%.9g ", mark.time);
        d += line + dataString(mark.label) + "\n";
    }
    return d;
}

// gnuplot does not report a failed write of its output (to a full disk, say),
// so the file must prove itself: a PNG signature and the closing IEND chunk.
bool completePng(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static const char signature[] = "\x89PNG\r\n\x1a\n";
    static const char end[] = "\0\0\0\0IEND\xae\x42\x60\x82";
    return bytes.size() > 8 + 12 && bytes.compare(0, 8, signature, 8) == 0 &&
           bytes.compare(bytes.size() - 12, 12, end, 12) == 0;
}

} // namespace

std::string plotterProblem() {
    wl::subprocess::Options options;
    options.searchPath = true;
    options.mergeStderr = true;
    auto r = wl::subprocess::run({"gnuplot", "--version"}, 60, options);
    return r.kind == wl::subprocess::Result::Kind::Exited && r.exitCode == 0 ? "" : kInstall;
}

bool drawPlot(const std::string &pngPath, const std::string &title,
              const std::vector<PlotSeries> &series, const std::vector<PlotMark> &marks,
              double endTime, std::string &error) {
    // Every path handed to gnuplot is absolute: it reads a name that starts
    // with '|' or '<' as a command to run.
    OutputFile scriptFile, dataFile;
    if (!scriptFile.reserve(pngPath + ".gp", error) || !dataFile.reserve(pngPath + ".dat", error))
        return false;
    if (!writeText(scriptFile.temporaryPath(),
                   script(series.size(), !marks.empty(), valueRange(series), endTime)) ||
        !writeText(dataFile.temporaryPath(), data(series, marks, endTime))) {
        error = "cannot write the plot's script or data beside it";
        return false;
    }
    std::vector<std::string> argv{"gnuplot",
                                  "-c",
                                  scriptFile.temporaryPath(),
                                  pngPath,
                                  dataFile.temporaryPath(),
                                  utf8FromHostText(title)};
    for (size_t k = 0; k < series.size() && argv.size() - 3 < kMaxArguments; ++k)
        argv.push_back(utf8FromHostText(series[k].name));
    wl::subprocess::Options options;
    options.searchPath = true;
    options.mergeStderr = true;
    options.outputLimit = 64 * 1024;
    auto result = wl::subprocess::run(argv, 120, options);
    if (result.kind == wl::subprocess::Result::Kind::NotStarted) {
        error = kInstall;
        return false;
    }
    if (result.kind != wl::subprocess::Result::Kind::Exited || result.exitCode != 0) {
        error = "gnuplot failed: " + result.output;
        while (!error.empty() && (error.back() == '\n' || error.back() == '\r'))
            error.pop_back();
        return false;
    }
    if (!completePng(pngPath)) {
        error = "gnuplot wrote no complete PNG file (is the disk full?)";
        return false;
    }
    return true;
}

} // namespace wl::host
