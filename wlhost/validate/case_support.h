// What the validation cases share: failing a case, their random draws, a
// model of a module's pins, and the checks made around every process call.
// Every case drives the library only through its exports and records, as a
// host would; the parent process catches crashes and hangs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "standin/standin_host.h"
#include "wlhost/pin_values.h"

namespace wl::host::validate {

using wl::standin::Exports;
using wl::standin::Instance;

// Thrown at the first thing that breaks the interface; the case fails with
// its text.
struct CaseFailure {
    std::string text;
};
[[noreturn]] void fail(const std::string &text);

// Thrown when what the user asked a case to replay does not fit it: the
// user's mistake, not the module's.
struct BadReplay {
    std::string text;
};

class Random {
  public:
    explicit Random(uint32_t number) : engine_(number) {}
    int32_t between(int32_t lo, int32_t hi) {
        return std::uniform_int_distribution<int32_t>(lo, hi)(engine_);
    }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(engine_) < p; }
    uint32_t bits() { return static_cast<uint32_t>(engine_()); }

  private:
    std::mt19937 engine_;
};

// How the processing cases run.
struct ProcessSettings {
    double seconds = -1; // audio per case; < 0: about a quarter of a second
    bool shrink = false; // shrink a failure before reporting it
    double shrinkSeconds = 20;
    std::string replayCut; // replays this cut of the plan (PlanCut text) instead
};

// What one case gets to work with, and what it leaves to report.
struct CaseContext {
    const Exports &exports;
    Random random;
    // Starts every text a case gives a pin. Unique to the validator's run, so
    // that a case never meets another program's state (a channel a running
    // host holds under a module's default name, say).
    std::string textTag;
    ProcessSettings process;
    // Set when a failure was shrunk: the failure as first found, and the cut
    // of the plan that shows it smallest.
    std::string firstFailure;
    std::string shrunkCut;
    // Figures the case measured, for the report ("stack_bytes", say).
    std::vector<std::pair<std::string, double>> figures;
    // Says that the case has begun; a replay says so once its cut fits.
    std::function<void()> began;
};

// The pins a host keeps for an instance (its answer to request 14).
constexpr int32_t kHostPins = 64;

// What a case needs to know about one module's pins.
struct PinLayout {
    std::vector<PinDescriptor> pins;
    // Copies of their texts, read while the module was there to hand them out.
    std::vector<std::string> names, defaults;
    std::vector<int32_t> streamInputs, listInputs, textInputs, otherInputs, outputs;
    std::map<int32_t, std::vector<ListChoice>> choices;
    std::map<int32_t, float> streamDefaults;
};
PinLayout layoutOf(const std::vector<PinDescriptor> &pins);
std::string pinName(const PinLayout &l, int32_t pin);

// Values inside the contract: a stream input's default, zero, or a modest
// number; a list's own choices; texts that start with the run's tag, short
// or now and then long.
float randomStreamValue(Random &r, float defaultValue);
uint16_t randomChoice(Random &r, const std::vector<ListChoice> &choices);
std::string randomText(Random &r, const std::string &tag);

// A new instance with the host's rate and block size and its pins bound.
std::unique_ptr<Instance> makeInstance(const Exports &exports, float rate, int32_t block);
// The host's start of a run: stream defaults, list defaults, the given text
// on every text pin (prepareInputs), open, then a status event for every
// input (tellInputs).
void openForRun(Instance &instance, const PinLayout &l, const std::string &text);
void prepareInputs(Instance &instance, const PinLayout &l, const std::string &text);
void tellInputs(Instance &instance, const PinLayout &l);

// A quiet NaN whose payload no arithmetic makes: an output sample that still
// holds it after a process call was never written.
float canary();
void fillOutputsWithCanary(Instance &instance, const PinLayout &l);

struct InputSnapshot {
    std::map<int32_t, std::vector<float>> streams;
    std::map<int32_t, std::string> texts;
};
InputSnapshot snapshotInputs(Instance &instance, const PinLayout &l);

// One call of the process entry under the real-time checks (realtime_check.h):
// nothing it does may allocate, lock or call the system, nor make a heap
// fault. With `stackBytes`, its stack use is measured there too.
void checkedProcess(Instance &instance, int32_t offset, int32_t count, const std::string &where,
                    size_t *stackBytes = nullptr);

// One process call of [offset, offset + count) in a block filled with the
// canary, with its checks (checkedProcess's too): the slice written, the rest of the block not, the
// inputs untouched. `where` says which call, for the failure text.
void processSlice(Instance &instance, const PinLayout &l, int32_t offset, int32_t count,
                  const std::string &where);
// A process call that asks for nothing (a count of 0 or less), as hosts
// make: it must write no sample, inside the block or past either end.
void processEmpty(Instance &instance, const PinLayout &l, int32_t offset, int32_t count,
                  const std::string &where);
// The record as makeModule made it.
void checkRecord(Instance &instance, const std::string &where);

// One block of `instance` in random slices, with fresh stream values.
void processChecked(Instance &instance, const PinLayout &l, Random &r, const std::string &who);

// The host's side of one input change, then the status event.
struct Change {
    long long frame;
    int32_t pin;
    float stream;
    uint16_t choice;
    std::string text;
};
void applyChange(Instance &instance, const PinLayout &l, const Change &c);
// A random change of a list or text input, if the module has one.
void randomPinChange(Instance &instance, const PinLayout &l, Random &r, const std::string &tag);

// What the host does to an instance in one block, kept so that it can be
// done again to another: new stream values, now and then a list or text
// change, and where the block is cut into slices.
struct HostStep {
    std::map<int32_t, float> streams;
    bool change = false;
    Change c{0, 0, 0, 0, {}};
    std::vector<int32_t> slices; // sample counts adding up to the block
};
HostStep drawHostStep(const PinLayout &l, Random &r, const std::string &tag, int32_t block,
                      double changeChance);
// Runs the step, in its slices or as one call, each call checked.
void runHostStep(Instance &instance, const PinLayout &l, const HostStep &step, bool sliced,
                 const std::string &where);

bool sameBits(float a, float b);

} // namespace wl::host::validate
