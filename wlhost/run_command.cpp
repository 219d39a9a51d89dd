// `wlhost run`: one instance processing blocks as the host would, each
// change of an output printed as it happens, optionally paced to the clock,
// with the output written to a WAV file and drawn as a plot.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "channel/event_channel.h"
#include "clock/clock.h"
#include "subprocess/subprocess.h"
#include "userinput/numbers.h"
#include "wlhost/commands.h"
#include "wlhost/exit_status.h"
#include "wlhost/json_values.h"
#include "wlhost/number_options.h"
#include "wlhost/output_file.h"
#include "wlhost/pin_values.h"
#include "wlhost/platform.h"
#include "wlhost/plot.h"
#include "wlhost/plot_marks.h"
#include "wlhost/wav_writer.h"

namespace wl::host {

namespace {

using wl::standin::Instance;

// The plot keeps one point per change; a signal that changes on nearly
// every sample for a long run stops being recorded here.
constexpr size_t kMaxPlotSteps = 4000000;

struct OutputPin {
    int32_t index = 0;
    std::string name;
    bool seen = false;
    float last = 0;
    PlotSeries plot;
};

std::string inputNames(const Instance &instance) {
    std::string names;
    for (const auto &d : instance.pins())
        if (d.direction == WL_DIR_INPUT && d.name != nullptr)
            names += (names.empty() ? "\"" : ", \"") + std::string(d.name) + "\"";
    return names;
}

// The host's set-up before open: rate and block size, the pins with their
// defaults, then the user's values. The outputs to show come back.
int setUpInstance(Instance &instance, const RunOptions &o, std::vector<OutputPin> &outputs) {
    if (!instance.create(0, 1)) {
        reportError(o.library, "makeModule(0, 1) gave no instance");
        return kExitInstance;
    }
    instance.setSampleRate(static_cast<float>(o.rate));
    instance.setBlockSize(o.block);
    const auto &pins = instance.bindPins();
    for (size_t i = 0; i < pins.size(); ++i) {
        const PinDescriptor &d = pins[i];
        const auto index = static_cast<int32_t>(i);
        if (d.direction == WL_DIR_OUTPUT && d.datatype == WL_TYPE_STREAM) {
            OutputPin out;
            out.index = index;
            out.name = d.name != nullptr ? d.name : "pin " + std::to_string(i);
            out.plot.name = out.name;
            outputs.push_back(out);
        } else if (d.direction == WL_DIR_INPUT && d.defaultValue != nullptr) {
            // A default the host cannot read leaves the pin at zero, as the
            // host would.
            std::string ignored;
            applyPinText(instance, index, d.defaultValue, ignored);
        }
    }
    for (const auto &assignment : o.pins) {
        const size_t equals = assignment.find('=');
        const std::string name = assignment.substr(0, equals);
        const int pin = instance.findPin(name);
        const std::string what = "--pin \"" + assignment + "\"";
        if (pin < 0) {
            reportError(what,
                        "no pin named \"" + name + "\" (inputs: " + inputNames(instance) + ")");
            return kExitInstance;
        }
        if (pins[static_cast<size_t>(pin)].direction != WL_DIR_INPUT) {
            reportError(what, "\"" + name + "\" is not an input");
            return kExitInstance;
        }
        std::string why;
        if (!applyPinText(instance, pin, assignment.substr(equals + 1), why)) {
            reportError(what, why);
            return kExitInstance;
        }
    }
    if (outputs.empty()) {
        reportError(o.library, "module 0 has no sample-stream output to show");
        return kExitInstance;
    }
    return kExitOk;
}

// The files a run writes, made (empty, under temporary names) before it
// starts, so that no run is wasted on a file that cannot be written.
struct Outputs {
    OutputFile wavFile, plotFile;
    std::unique_ptr<WavWriter> wav;
};

int prepareOutputs(const RunOptions &o, size_t channels, Outputs &files) {
    std::string why;
    if (o.wavGiven) {
        if (!files.wavFile.reserve(o.wav, why, OutputFile::StandardOutput::allowed)) {
            reportError("--wav \"" + o.wav + "\"", why);
            return kExitOutput;
        }
        files.wav = openWavWriter(files.wavFile.temporaryPath(), static_cast<int>(channels),
                                  static_cast<int>(std::lround(o.rate)), why);
        if (files.wav == nullptr) {
            reportError("--wav \"" + o.wav + "\"", why);
            return kExitOutput;
        }
    }
    if (o.plotGiven) {
        if (!files.plotFile.reserve(o.plot, why, OutputFile::StandardOutput::allowed)) {
            reportError("--plot \"" + o.plot + "\"", why);
            return kExitOutput;
        }
        why = plotterProblem();
        if (!why.empty()) {
            reportError("--plot \"" + o.plot + "\"", why);
            return kExitOutput;
        }
    }
    // Read now too, so that a wrong name does not waste the run; the script
    // adds its lines while the run goes on.
    std::vector<ClockMark> marks;
    if (o.marksGiven && !readClockMarks(o.marks, marks, why)) {
        reportError("--marks \"" + o.marks + "\"", why);
        return kExitUsage;
    }
    return kExitOk;
}

// The title names the library file, not where it was built; the rate; the
// choice of every list pin (the module's mode); and the other pins the
// command line set, as it set them.
std::string plotTitle(const RunOptions &o, const Instance &instance) {
    const size_t slash = o.library.find_last_of("/\\");
    std::string title = (slash == std::string::npos ? o.library : o.library.substr(slash + 1)) +
                        " at " + input::formatSample(static_cast<float>(o.rate)) + " Hz";
    const auto &pins = instance.pins();
    std::string given;
    for (const auto &assignment : o.pins) {
        const size_t equals = assignment.find('=');
        const int pin = instance.findPin(assignment.substr(0, equals));
        if (pin >= 0 && pins[static_cast<size_t>(pin)].datatype != WL_TYPE_LIST)
            given += (given.empty() ? "" : ", ") + assignment;
    }
    for (size_t i = 0; i < pins.size(); ++i) {
        const PinDescriptor &d = pins[i];
        if (d.direction != WL_DIR_INPUT || d.datatype != WL_TYPE_LIST || d.name == nullptr)
            continue;
        std::string text = d.defaultValue != nullptr ? d.defaultValue : "";
        for (const auto &assignment : o.pins)
            if (instance.findPin(assignment.substr(0, assignment.find('='))) == static_cast<int>(i))
                text = assignment.substr(assignment.find('=') + 1);
        ListChoice choice;
        title += std::string(", ") + d.name + "=" +
                 (listChoiceFor(d.extra, text.c_str(), choice) ? choice.label : text);
    }
    return given.empty() ? title : title + "\n" + given;
}

bool sameSample(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Where the change lines go: standard output, unless a file goes there.
std::FILE *linesTo(const RunOptions &o) {
    const bool fileOnStandardOutput =
        (o.wavGiven && o.wav == "-") || (o.plotGiven && o.plot == "-");
    return fileOnStandardOutput ? stderr : stdout;
}

// How the messages name a file.
std::string shownName(const std::string &file) {
    return file == "-" ? "- (standard output)" : file;
}

// `wall`: when the block that holds the change came out of its process call,
// by the system clock, which other programs can compare with their own.
void printChange(const RunOptions &o, const OutputPin &out, long long frame, float value,
                 double wall) {
    std::FILE *lines = linesTo(o);
    const double t = static_cast<double>(frame) / o.rate;
    if (o.json) {
        Json line{{"time", std::round(t * 1e6) / 1e6},
                  {"wall", wall},
                  {"sample", frame},
                  {"pin", jsonText(out.name)},
                  {"index", out.index},
                  {"from", out.seen ? jsonSample(out.last) : Json()},
                  {"to", jsonSample(value)}};
        std::fprintf(lines, "%s\n", jsonLine(line).c_str());
    } else if (out.seen) {
        std::fprintf(lines, "%.6f s  %s  %s -> %s\n", t, out.name.c_str(),
                     input::formatSample(out.last).c_str(), input::formatSample(value).c_str());
    } else {
        std::fprintf(lines, "%.6f s  %s  %s\n", t, out.name.c_str(),
                     input::formatSample(value).c_str());
    }
}

struct RunTotals {
    long long frames = 0;
    double startWall = 0; // the system clock at the first block
    bool plotFull = false;
};

// An event that an "Event Name" gave the instance, read from the tool's side
// for `--json`: each block that advanced its report's takes gets a line.
struct WatchedEvent {
    std::string name;
    wl::channel::ChannelHandle handle = nullptr;
    uint32_t takes = 0;
};

// The takes of each watched event since the last block: one line for each
// that has some, at the block's first sample (a take falls somewhere in it).
bool printTakes(const RunOptions &o, std::vector<WatchedEvent> &events, long long frame,
                double wall) {
    bool printed = false;
    for (WatchedEvent &event : events) {
        wl::channel::Report report;
        if (!wl::channel::readReport(event.handle, report) || report.takes == event.takes)
            continue;
        const uint32_t taken = report.takes - event.takes;
        event.takes = report.takes;
        Json line{{"time", std::round(static_cast<double>(frame) / o.rate * 1e6) / 1e6},
                  {"wall", wall},
                  {"sample", frame},
                  {"event", jsonText(event.name)},
                  {"taken", taken},
                  {"takes", report.takes}};
        std::fprintf(linesTo(o), "%s\n", jsonLine(line).c_str());
        printed = true;
    }
    return printed;
}

// Processes blocks until the time is up or a stop is requested, printing
// each change of an output and writing the WAV file as it goes.
int processBlocks(const RunOptions &o, Instance &instance, std::vector<OutputPin> &outputs,
                  std::vector<WatchedEvent> &events, Outputs &files, RunTotals &totals) {
    const double seconds =
        o.seconds >= 0 ? o.seconds : (o.realtime ? -1 : kRunSecondsOption.defaultValue);
    const long long totalFrames = seconds >= 0 ? std::llround(seconds * o.rate) : -1;
    std::fprintf(stderr, "wlhost: running %s at %s Hz, block %d, %s%s\n", o.library.c_str(),
                 input::formatSample(static_cast<float>(o.rate)).c_str(), o.block,
                 seconds >= 0 ? (input::formatSample(static_cast<float>(seconds)) + " s").c_str()
                              : "until Ctrl-C",
                 o.realtime ? ", real time" : "");
    std::vector<float> interleaved;
    const double start = wl::clock::monotonicSeconds();
    totals.startWall = wl::clock::wallClockSeconds();
    long long &done = totals.frames;
    while ((totalFrames < 0 || done < totalFrames) && !platform::stopRequested()) {
        if (o.realtime)
            platform::sleepUntil(start + static_cast<double>(done) / o.rate);
        if (platform::stopRequested())
            break;
        int32_t count = o.block;
        if (totalFrames >= 0 && totalFrames - done < count)
            count = static_cast<int32_t>(totalFrames - done);
        instance.process(0, count);
        const double wall = o.json ? std::round(wl::clock::wallClockSeconds() * 1e6) / 1e6 : 0;
        // Takes first: the block's first sample is as early as any change in it.
        bool printed = printTakes(o, events, done, wall);
        for (auto &out : outputs) {
            const float *samples = instance.buffer(out.index).data();
            for (int32_t i = 0; i < count; ++i) {
                const float v = samples[i];
                if (out.seen && sameSample(v, out.last))
                    continue;
                printChange(o, out, done + i, v, wall);
                printed = true;
                if (o.plotGiven) {
                    if (out.plot.steps.size() < kMaxPlotSteps)
                        out.plot.steps.emplace_back(static_cast<double>(done + i) / o.rate, v);
                    else
                        totals.plotFull = true;
                }
                out.seen = true;
                out.last = v;
            }
        }
        // Lines go out as they happen, for whoever reads them live.
        if (printed)
            std::fflush(linesTo(o));
        if (files.wav != nullptr) {
            interleaved.resize(static_cast<size_t>(count) * outputs.size());
            for (size_t k = 0; k < outputs.size(); ++k) {
                const float *samples = instance.buffer(outputs[k].index).data();
                for (int32_t i = 0; i < count; ++i)
                    interleaved[static_cast<size_t>(i) * outputs.size() + k] = samples[i];
            }
            if (!files.wav->write(interleaved.data(), count)) {
                reportError("--wav \"" + o.wav + "\"", "write failed");
                return kExitOutput;
            }
        }
        done += count;
    }
    return kExitOk;
}

// The script's marks as times of the run: a real-time run's sample n came
// n / rate seconds after its start by the clock. Marks outside the run are
// left out, and said so.
bool runMarks(const RunOptions &o, const RunTotals &totals, std::vector<PlotMark> &marks) {
    std::vector<ClockMark> stamped;
    std::string why;
    if (!readClockMarks(o.marks, stamped, why)) {
        reportError("--marks \"" + o.marks + "\"", why);
        return false;
    }
    const double endTime = static_cast<double>(totals.frames) / o.rate;
    size_t outside = 0;
    for (const auto &mark : stamped) {
        const double t = mark.wall - totals.startWall;
        if (t >= 0 && t <= endTime)
            marks.push_back({t, mark.label});
        else
            ++outside;
    }
    if (outside > 0)
        std::fprintf(stderr,
                     "wlhost: %zu of the %zu marks fall outside the run and are not drawn\n",
                     outside, stamped.size());
    return true;
}

int finishOutputs(const RunOptions &o, const std::string &title,
                  const std::vector<OutputPin> &outputs, Outputs &files, const RunTotals &totals) {
    int result = kExitOk;
    std::string why;
    if (files.wav != nullptr) {
        if (!files.wav->finish(why) || !files.wavFile.commit(why)) {
            reportError("--wav \"" + o.wav + "\"", why);
            result = kExitOutput;
        } else {
            std::fprintf(stderr, "wlhost: wrote %s\n", shownName(o.wav).c_str());
        }
    }
    if (files.plotFile.reserved()) {
        if (totals.plotFull)
            std::fprintf(stderr, "wlhost: the plot shows only the first %zu changes\n",
                         kMaxPlotSteps);
        std::vector<PlotSeries> series;
        for (const auto &out : outputs)
            series.push_back(out.plot);
        std::vector<PlotMark> marks;
        if (o.marksGiven && !runMarks(o, totals, marks))
            return kExitUsage;
        const double endTime = static_cast<double>(totals.frames) / o.rate;
        if (!drawPlot(files.plotFile.temporaryPath(), title, series, marks, endTime, why) ||
            !files.plotFile.commit(why)) {
            reportError("--plot \"" + o.plot + "\"", why);
            result = kExitOutput;
        } else {
            std::fprintf(stderr, "wlhost: wrote %s\n", shownName(o.plot).c_str());
        }
    }
    return result;
}

// After the instance got its "Event Name"s: each event of such a name that
// is not live (no other program could open it) is said on standard error,
// since the output lines look just as when the instance holds it. With
// `--json`, the live ones are kept open to read their takes.
void checkEvents(const RunOptions &o, const Instance &instance, std::vector<WatchedEvent> &events) {
    constexpr size_t longest = wl::channel::kNameCapacity - sizeof wl::channel::kNamePrefix;
    const auto &pins = instance.pins();
    for (const PinDescriptor &d : pins) {
        if (d.direction != WL_DIR_INPUT || d.datatype != WL_TYPE_TEXT || d.name == nullptr ||
            std::strcmp(d.name, "Event Name") != 0 || d.variable == nullptr)
            continue;
        const char *name = *static_cast<const char *const *>(d.variable);
        char objectName[wl::channel::kNameCapacity];
        wl::channel::makeChannelName(name, objectName);
        wl::channel::ChannelHandle opened = wl::channel::openExisting(objectName);
        if (opened != nullptr && o.json) {
            wl::channel::Report report;
            wl::channel::readReport(opened, report);
            events.push_back({name, opened, report.takes});
            continue;
        }
        if (opened != nullptr) {
            wl::channel::close(opened);
            continue;
        }
        const std::string text = name != nullptr ? name : "";
        std::string reason = channel::whyNoneLive(text);
        if (text.size() > longest)
            reason += "; the name is longer than " + std::to_string(longest) +
                      " characters and only its start counts";
        std::fprintf(stderr,
                     "wlhost: no event \"%s\" is live: the instance holds none, and its output "
                     "will not follow farcuesend (%s)\n",
                     text.c_str(), reason.c_str());
    }
}

} // namespace

int runCommand(const RunOptions &o, const wl::standin::Library &library) {
    Instance instance(library.exports(), 64, o.block);
    std::vector<OutputPin> outputs;
    int status = setUpInstance(instance, o, outputs);
    if (status != kExitOk)
        return status;
    const std::string title = plotTitle(o, instance);
    Outputs files;
    platform::installStopHandler();
    status = prepareOutputs(o, outputs.size(), files);
    if (status != kExitOk)
        return status;

    instance.open();
    const auto &pins = instance.pins();
    for (size_t i = 0; i < pins.size(); ++i)
        if (pins[i].direction == WL_DIR_INPUT)
            instance.pinChanged(static_cast<int32_t>(i));
    std::vector<WatchedEvent> events;
    checkEvents(o, instance, events);
    RunTotals totals;
    status = processBlocks(o, instance, outputs, events, files, totals);
    for (const WatchedEvent &event : events)
        wl::channel::close(event.handle);
    instance.close();
    std::fprintf(stderr, "wlhost: processed %lld samples (%.6f s)\n", totals.frames,
                 static_cast<double>(totals.frames) / o.rate);
    if (status != kExitOk)
        return status;
    return finishOutputs(o, title, outputs, files, totals);
}

} // namespace wl::host
