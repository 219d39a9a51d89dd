#include "wlhost/validate/case_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "realtime/realtime_check.h"
#include "userinput/numbers.h"
#include "wlhost/validate/crash_report.h"
#include "wlhost/validate/module_watch.h"

namespace wl::host::validate {

namespace {

// The pattern written into every output sample before processing; a sample that still holds
// exactly these bits was not written.
constexpr uint32_t kCanaryBits = 0x7FE5A5A5u;

// Compares bits, not values, so only this exact pattern counts as the canary.
bool isCanary(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits == kCanaryBits;
}

// at throws for a pin out of range; a pin whose variable is null gives no text, which callers
// treat as an empty text.
const char *textOf(const Instance &instance, int32_t pin) {
    void *variable = instance.pins().at(static_cast<size_t>(pin)).variable;
    return variable != nullptr ? *static_cast<const char *const *>(variable) : nullptr;
}

// E.g. offset 16 and count 32 give "(16, 32)".
std::string sliceText(int32_t offset, int32_t count) {
    return "(" + std::to_string(offset) + ", " + std::to_string(count) + ")";
}

// Stream inputs are compared sample by sample by their bits with the snapshot taken before the
// call; a text that is null now is compared as empty.
void checkInputs(Instance &instance, const PinLayout &l, const InputSnapshot &s,
                 const std::string &where) {
    for (const auto &entry : s.streams) {
        const auto &now = instance.buffer(entry.first);
        for (size_t i = 0; i < now.size(); ++i)
            if (!sameBits(now[i], entry.second[i]))
                fail(pinName(l, entry.first) + ": the module changed input sample " +
                     std::to_string(i) + " " + where);
    }
    for (const auto &entry : s.texts) {
        const char *t = textOf(instance, entry.first);
        if (entry.second != (t != nullptr ? t : ""))
            fail(pinName(l, entry.first) + ": the module changed the host's text " + where);
    }
}

// Writes past either end of a host buffer land in its guard zones.
void checkGuards(Instance &instance, const PinLayout &l, int32_t offset, int32_t count,
                 const std::string &where) {
    // The buffer's damage counts writes landing in its guard zones; writes past the end are
    // reported before writes before the start, since the first fail throws.
    const auto look = [&](int32_t pin) {
        const wl::standin::SampleBuffer::Damage d = instance.buffer(pin).damage();
        const auto samples = [](size_t n) {
            return std::to_string(n) + (n == 1 ? " sample" : " samples");
        };
        if (d.after != 0)
            fail(pinName(l, pin) + ": the process call " + sliceText(offset, count) + " " + where +
                 " wrote " + samples(d.after) + " past the end of the host's buffer of " +
                 std::to_string(instance.blockSize()));
        if (d.before != 0)
            fail(pinName(l, pin) + ": the process call " + sliceText(offset, count) + " " + where +
                 " wrote " + samples(d.before) + " before the start of the host's buffer");
    };
    for (int32_t pin : l.outputs)
        look(pin);
    // Stream inputs get their guards checked too, since a module may write out of range through an
    // input buffer as well.
    for (int32_t pin : l.streamInputs)
        look(pin);
}

} // namespace

// Every check on the path ends at the first failure, since the throw leaves the function.
void fail(const std::string &text) { throw CaseFailure{text}; }

// memcmp of the bits: 0 and -0 differ, and equal bit patterns match even where == would not.
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

float canary() {
    float f;
    std::memcpy(&f, &kCanaryBits, sizeof f);
    return f;
}

// Only stream outputs are kept; other outputs are skipped. Inputs go into one list per type, with
// unknown types under other inputs. A stream default is parsed within float range and falls back
// to 0 when absent or not a number, e.g. "0.5" gives 0.5f and "loud" gives 0.
PinLayout layoutOf(const std::vector<PinDescriptor> &pins) {
    PinLayout l;
    l.pins = pins;
    for (size_t i = 0; i < pins.size(); ++i) {
        const PinDescriptor &d = pins[i];
        l.names.push_back(d.name != nullptr ? d.name : "");
        l.defaults.push_back(d.defaultValue != nullptr ? d.defaultValue : "");
        const auto index = static_cast<int32_t>(i);
        if (d.direction == WL_DIR_OUTPUT) {
            if (d.datatype == WL_TYPE_STREAM)
                l.outputs.push_back(index);
            continue;
        }
        switch (d.datatype) {
        case WL_TYPE_STREAM: {
            l.streamInputs.push_back(index);
            double v = 0;
            std::string ignored;
            l.streamDefaults[index] =
                d.defaultValue != nullptr &&
                        input::parseNumber(d.defaultValue, -3.4e38, 3.4e38, v, ignored)
                    ? static_cast<float>(v)
                    : 0.0f;
            break;
        }
        case WL_TYPE_LIST:
            l.listInputs.push_back(index);
            l.choices[index] = parseListChoices(d.extra);
            break;
        case WL_TYPE_TEXT:
            l.textInputs.push_back(index);
            break;
        default:
            l.otherInputs.push_back(index);
            break;
        }
    }
    return l;
}

std::string pinName(const PinLayout &l, int32_t pin) {
    // at throws for a pin out of range. E.g. pin 3 named Gain gives pin 3 "Gain", and pin 3 with
    // an empty name gives just pin 3.
    const std::string &name = l.names.at(static_cast<size_t>(pin));
    return "pin " + std::to_string(pin) + (name.empty() ? "" : " \"" + name + "\"");
}

float randomStreamValue(Random &r, float defaultValue) {
    // Otherwise a tenth of the rest give zero; the remainder fall from -1 to 4 in steps of 1/64,
    // e.g. a draw of 32 gives 0.5.
    if (r.chance(0.2))
        return defaultValue;
    if (r.chance(0.1))
        return 0.0f;
    return static_cast<float>(r.between(-64, 256)) / 64.0f;
}

uint16_t randomChoice(Random &r, const std::vector<ListChoice> &choices) {
    // No choices give 0 without drawing; a drawn value is clamped into 16 bits, e.g. -3 becomes 0
    // and 70000 becomes 65535.
    if (choices.empty())
        return 0;
    const long long v =
        choices[static_cast<size_t>(r.between(0, static_cast<int32_t>(choices.size()) - 1))].value;
    return static_cast<uint16_t>(v < 0 ? 0 : v > 0xFFFF ? 0xFFFF : v);
}

std::string randomText(Random &r, const std::string &tag) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";
    // Mostly 1 to 24 extra characters, sometimes 100 to 150, and rarely none, which leaves just
    // the tag.
    const int32_t length = r.chance(0.05)  ? 0
                           : r.chance(0.1) ? r.between(100, 150)
                                           : r.between(1, 24);
    std::string text = tag;
    // sizeof counts the closing zero, so taking 2 from it keeps the draw among the 63 characters.
    for (int32_t i = 0; i < length; ++i)
        text += alphabet[r.between(0, static_cast<int32_t>(sizeof alphabet) - 2)];
    return text;
}

std::unique_ptr<Instance> makeInstance(const Exports &exports, float rate, int32_t block) {
    auto instance = std::make_unique<Instance>(exports, kHostPins, block);
    // A failed create ends the case; the rate, block size and pin binding follow only after a
    // successful create.
    if (!instance->create(0, 1))
        fail("makeModule(0, 1) gave no instance");
    instance->setSampleRate(rate);
    instance->setBlockSize(block);
    instance->bindPins();
    return instance;
}

void openForRun(Instance &instance, const PinLayout &l, const std::string &text) {
    // Values are set before open so the module finds them there, and every input is announced
    // after it.
    prepareInputs(instance, l, text);
    instance.open();
    tellInputs(instance, l);
}

void prepareInputs(Instance &instance, const PinLayout &l, const std::string &text) {
    // Each stream input starts at its parsed default.
    for (int32_t pin : l.streamInputs)
        instance.setStream(pin, l.streamDefaults.at(pin));
    for (int32_t pin : l.listInputs) {
        std::string ignored;
        const std::string &d = l.defaults[static_cast<size_t>(pin)];
        // An empty list default, or one that applyPinText rejects, falls back to choice 0.
        if (d.empty() || !applyPinText(instance, pin, d, ignored))
            instance.setList(pin, 0);
    }
    // Never the module's default texts: those may name something another
    // program uses right now.
    for (int32_t pin : l.textInputs)
        instance.setText(pin, text.c_str());
}

void tellInputs(Instance &instance, const PinLayout &l) {
    // Every input pin is announced, whatever its type, including those in other inputs.
    for (size_t i = 0; i < l.pins.size(); ++i)
        if (l.pins[i].direction == WL_DIR_INPUT)
            instance.pinChanged(static_cast<int32_t>(i));
}

void fillOutputsWithCanary(Instance &instance, const PinLayout &l) {
    // The whole buffer is filled, not just one slice, so processSlice can tell written from
    // unwritten samples anywhere in the block.
    for (int32_t pin : l.outputs)
        std::fill(instance.buffer(pin).begin(), instance.buffer(pin).end(), canary());
}

InputSnapshot snapshotInputs(Instance &instance, const PinLayout &l) {
    InputSnapshot s;
    for (int32_t pin : l.streamInputs)
        s.streams[pin] = instance.buffer(pin);
    for (int32_t pin : l.textInputs) {
        const char *t = textOf(instance, pin);
        s.texts[pin] = t != nullptr ? t : "";
    }
    return s;
}

void checkedProcess(Instance &instance, int32_t offset, int32_t count, const std::string &where,
                    size_t *stackBytes) {
    // One check object is kept across calls and cleared each time, so counts from an earlier call
    // never carry over.
    static wl::realtime::RealtimeCheck check;
    check.clear();
    check.setMeasureStack(stackBytes != nullptr);
    // The where text is set only for the call itself, so a crash during the call can name it.
    crash::setWhere(where.c_str());
    check.run([&] { instance.process(offset, count); });
    crash::setWhere(nullptr);
    if (stackBytes != nullptr)
        *stackBytes = check.stackBytes();
    const wl::realtime::RealtimeCounts counts = check.counts();
    // All faults are joined with commas into one failure, e.g. A, B in the process call (0, 64)
    // where.
    if (!counts.clean()) {
        std::string faults;
        for (const auto &line : counts.faults())
            faults += (faults.empty() ? "" : ", ") + line;
        fail(faults + " in the process call " + sliceText(offset, count) + " " + where);
    }
    // A heap fault that the watch found during the call is reported against this call.
    const std::string heap = ModuleWatch::takeFailure();
    if (!heap.empty())
        fail(heap + "; found at the process call " + sliceText(offset, count) + " " + where);
}

void processSlice(Instance &instance, const PinLayout &l, int32_t offset, int32_t count,
                  const std::string &where) {
    // Outputs must have been canary-filled before the block's first slice, with slices run in
    // rising order; otherwise the checks past the slice's end fail.
    const InputSnapshot inputs = snapshotInputs(instance, l);
    // The samples just before the slice, which earlier slices wrote.
    constexpr int32_t kBefore = 16;
    // Up to 16 samples before the slice are kept per output, e.g. offset 40 keeps samples 24 to
    // 39, and offset 0 keeps none.
    const int32_t from = std::max(0, offset - kBefore);
    std::vector<float> before;
    for (int32_t pin : l.outputs)
        before.insert(before.end(), instance.buffer(pin).begin() + from,
                      instance.buffer(pin).begin() + offset);
    checkedProcess(instance, offset, count, where);
    // Guards are read after the call, so anything written during it is counted.
    checkGuards(instance, l, offset, count, where);
    const int32_t block = instance.blockSize();
    // Walks the saved samples in the same output order they were saved in.
    size_t kept = 0;
    for (int32_t pin : l.outputs) {
        const float *out = instance.buffer(pin).data();
        for (int32_t i = from; i < offset; ++i)
            if (!sameBits(out[i], before[kept++]))
                fail(pinName(l, pin) + ": sample " + std::to_string(i) +
                     " was written by the slice " + sliceText(offset, count) + " " + where +
                     ", before its start");
        for (int32_t i = offset; i < offset + count; ++i)
            if (isCanary(out[i]))
                fail(pinName(l, pin) + ": sample " + std::to_string(i) + " of the slice " +
                     sliceText(offset, count) + " " + where +
                     " was not written (the canary is still there)");
        // Past the slice's end every sample must still be the canary, since later slices of the
        // block have not run yet.
        for (int32_t i = offset + count; i < block; ++i)
            if (!isCanary(out[i]))
                fail(pinName(l, pin) + ": sample " + std::to_string(i) +
                     " was written by the slice " + sliceText(offset, count) + " " + where +
                     ", beyond its end");
        // The inputs are finite, so the output must be: not-a-number and
        // infinities poison whatever follows, subnormals make it crawl.
        for (int32_t i = offset; i < offset + count; ++i) {
            // Checked in order, so each sample gets one name; a sample still holding the canary
            // has already failed above.
            const char *what = std::isnan(out[i])                        ? "not-a-number"
                               : std::isinf(out[i])                      ? "infinite"
                               : std::fpclassify(out[i]) == FP_SUBNORMAL ? "subnormal"
                                                                         : nullptr;
            if (what != nullptr)
                fail(pinName(l, pin) + ": sample " + std::to_string(i) + " of the slice " +
                     sliceText(offset, count) + " " + where + " is " + what + " (" +
                     input::formatSample(out[i]) + ")");
        }
    }
    checkInputs(instance, l, inputs, where);
}

void processEmpty(Instance &instance, const PinLayout &l, int32_t offset, int32_t count,
                  const std::string &where) {
    // Refills the outputs first, so the whole buffer, not just a slice, must stay the canary.
    const InputSnapshot inputs = snapshotInputs(instance, l);
    fillOutputsWithCanary(instance, l);
    checkedProcess(instance, offset, count, where);
    checkGuards(instance, l, offset, count, where);
    for (int32_t pin : l.outputs) {
        const wl::standin::SampleBuffer &out = instance.buffer(pin);
        for (size_t i = 0; i < out.size(); ++i)
            if (!isCanary(out[i]))
                fail(pinName(l, pin) + ": sample " + std::to_string(i) +
                     " was written by the process call " + sliceText(offset, count) + " " + where +
                     ", which asks for no sample");
    }
    checkInputs(instance, l, inputs, where);
}

void checkRecord(Instance &instance, const std::string &where) {
    // The record is read without a null check, so the instance must have one.
    const InstanceRecord *r = instance.record();
    if (r->magic != WL_INSTANCE_MAGIC)
        fail("record magic is 0x" + std::to_string(r->magic) + " " + where);
    if (r->version != WL_INSTANCE_VERSION)
        fail("record version is " + std::to_string(r->version) + " " + where);
    // The host value must still be this instance's address.
    if (r->hostValue != reinterpret_cast<intptr_t>(&instance))
        fail("record host value changed " + where);
    if (r->object == nullptr || r->dispatcher == nullptr || r->process == nullptr ||
        r->event == nullptr)
        fail("record object or entries are null " + where);
    if (r->reserved0 != 0 || r->reserved[0] != 0 || r->reserved[1] != 0 || r->reserved[2] != 0 ||
        r->reserved[3] != 0)
        fail("record reserved fields are not zero " + where);
}

void processChecked(Instance &instance, const PinLayout &l, Random &r, const std::string &who) {
    const int32_t block = instance.blockSize();
    // Each block gets fresh random stream values before its outputs are filled.
    for (int32_t pin : l.streamInputs)
        instance.setStream(pin, randomStreamValue(r, l.streamDefaults.at(pin)));
    fillOutputsWithCanary(instance, l);
    // Random slices cover the block exactly, e.g. block 64 with draws 40 then 50 gives (0, 40)
    // then (40, 24), since the count is cut to what is left.
    for (int32_t offset = 0; offset < block;) {
        const int32_t count = std::min(block - offset, r.between(1, block));
        processSlice(instance, l, offset, count, who);
        offset += count;
    }
}

void applyChange(Instance &instance, const PinLayout &l, const Change &c) {
    // A change to a pin of any other type sets no value, but the module is still told of it.
    const int32_t type = l.pins[static_cast<size_t>(c.pin)].datatype;
    if (type == WL_TYPE_LIST)
        instance.setList(c.pin, c.choice);
    else if (type == WL_TYPE_TEXT)
        instance.setText(c.pin, c.text.c_str());
    instance.pinChanged(c.pin);
}

void randomPinChange(Instance &instance, const PinLayout &l, Random &r, const std::string &tag) {
    std::vector<int32_t> candidates = l.listInputs;
    candidates.insert(candidates.end(), l.textInputs.begin(), l.textInputs.end());
    // With no list or text inputs it returns before any random draw.
    if (candidates.empty())
        return;
    const int32_t pin =
        candidates[static_cast<size_t>(r.between(0, static_cast<int32_t>(candidates.size()) - 1))];
    Change c{0, pin, 0, 0, {}};
    if (l.pins[static_cast<size_t>(pin)].datatype == WL_TYPE_LIST)
        c.choice = randomChoice(r, l.choices.at(pin));
    else
        c.text = randomText(r, tag);
    applyChange(instance, l, c);
}

HostStep drawHostStep(const PinLayout &l, Random &r, const std::string &tag, int32_t block,
                      double changeChance) {
    HostStep step;
    // Draws the whole step up front as data, so runHostStep can run the same step whole or sliced.
    for (int32_t pin : l.streamInputs)
        step.streams[pin] = randomStreamValue(r, l.streamDefaults.at(pin));
    std::vector<int32_t> pins = l.listInputs;
    pins.insert(pins.end(), l.textInputs.begin(), l.textInputs.end());
    // The chance is drawn only when there is a list or text input to change.
    if (!pins.empty() && r.chance(changeChance)) {
        step.change = true;
        step.c.pin = pins[static_cast<size_t>(r.between(0, static_cast<int32_t>(pins.size()) - 1))];
        if (l.pins[static_cast<size_t>(step.c.pin)].datatype == WL_TYPE_LIST)
            step.c.choice = randomChoice(r, l.choices.at(step.c.pin));
        else
            step.c.text = randomText(r, tag);
    }
    // Slices are drawn the same way as in processChecked and always add up to the block.
    for (int32_t done = 0; done < block;) {
        step.slices.push_back(std::min(block - done, r.between(1, block)));
        done += step.slices.back();
    }
    return step;
}

void runHostStep(Instance &instance, const PinLayout &l, const HostStep &step, bool sliced,
                 const std::string &where) {
    for (const auto &s : step.streams)
        instance.setStream(s.first, s.second);
    if (step.change)
        applyChange(instance, l, step.c);
    fillOutputsWithCanary(instance, l);
    // Unsliced, the block is one slice and the drawn slices are ignored.
    if (!sliced) {
        processSlice(instance, l, 0, instance.blockSize(), where);
        return;
    }
    int32_t offset = 0;
    for (int32_t count : step.slices) {
        processSlice(instance, l, offset, count, where);
        offset += count;
    }
}

} // namespace wl::host::validate
