// wlhost's reading of pin values and list choices: applyPinText on the pins
// of a made-up module whose pin table comes from the input, with the list
// text and the values also from the input. Beyond no crash: a value is taken
// exactly when the number rule (or the list) allows it, what lands in the
// pin is that value, and a refused value changes nothing.
//
// The input: one byte of pin count, one byte per pin (datatype in the low
// three bits; bit 7: no variable), then NUL-separated pieces: the list text
// of every list pin, then values, each led by a byte that picks the pin.
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostabi/host_interface.h"
#include "standin/standin_host.h"
#include "userinput/numbers.h"
#include "wlhost/pin_values.h"

namespace {

[[noreturn]] void fail(const std::string &what, const std::string &text) {
    std::fprintf(stderr, "fuzz_pin_values: %s (text \"%s\")\n", what.c_str(), text.c_str());
    std::abort();
}

constexpr int kMaxPins = 8;

// The made-up module: its pins and the storage its variables name.
struct FakeModule {
    int pins = 0;
    int32_t datatype[kMaxPins] = {};
    bool hasVariable[kMaxPins] = {};
    std::string extra;
    union Storage {
        void *pointer;
        uint8_t bytes[8];
    } storage[kMaxPins] = {};
    InstanceRecord record{};
};
FakeModule module;

int32_t HOST_CALL fakeDispatcher(InstanceRecord *, int32_t request, int32_t index, int32_t,
                                 void *ptr, float) {
    if (request == WL_REQ_CLOSE)
        return 1;
    if (request != WL_REQ_DESCRIBE_PIN || ptr == nullptr || index < 0 || index >= module.pins)
        return 0;
    auto *d = static_cast<PinDescriptor *>(ptr);
    d->direction = WL_DIR_INPUT;
    d->datatype = module.datatype[index];
    d->variable = module.hasVariable[index] ? &module.storage[index] : nullptr;
    d->name = "pin";
    d->extra = module.extra.c_str();
    return 1;
}
void HOST_CALL fakeProcess(void *, int32_t, int32_t) {}
void HOST_CALL fakeEvent(void *, HostEvent *) {}

int32_t HOST_CALL fakeProperties(int32_t, ModuleProperties *) { return 0; }
InstanceRecord *HOST_CALL fakeMake(int32_t, int32_t, HostCallback, intptr_t hostValue) {
    module.record = InstanceRecord{};
    module.record.magic = WL_INSTANCE_MAGIC;
    module.record.version = WL_INSTANCE_VERSION;
    module.record.hostValue = hostValue;
    module.record.object = &module;
    module.record.dispatcher = &fakeDispatcher;
    module.record.process = &fakeProcess;
    module.record.event = &fakeEvent;
    return &module.record;
}

// The number rule by other means: only the characters of decimal notation,
// and the C library reads all of them (which rules out "", ".", "e5", "1e",
// "+-1" and the like).
bool decimalByC(const std::string &text, double &value) {
    if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos)
        return false;
    char *end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
}

bool wholeByC(const std::string &text, long long min, long long max, long long &value) {
    const size_t digits = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos)
        return false;
    errno = 0;
    value = std::strtoll(text.c_str(), nullptr, 10);
    return errno != ERANGE && value >= min && value <= max;
}

// The choice a list text names: the first with that label, else the first
// with that value; -1 for none.
long long listedChoice(const std::vector<wl::host::ListChoice> &choices, const std::string &text) {
    for (const auto &c : choices)
        if (c.label == text)
            return c.value;
    long long number = 0;
    if (wholeByC(text, -0x7FFFFFFFLL, 0x7FFFFFFFLL, number))
        for (const auto &c : choices)
            if (c.value == number)
                return c.value;
    return -1;
}

void checkChoices(const std::string &extra) {
    const auto choices = wl::host::parseListChoices(extra.c_str());
    size_t commas = 0;
    for (char c : extra)
        commas += c == ',' ? 1 : 0;
    if (choices.size() > commas + 1)
        fail("more choices than items", extra);
    std::string again;
    for (const auto &c : choices) {
        if (c.label.empty() || c.label.find_first_of(",=") != std::string::npos)
            fail("a choice's label is empty or holds a separator", extra);
        if (c.value < -0x7FFFFFFFLL || c.value > 0x7FFFFFFFLL)
            fail("a choice's value is beyond 32 bits", extra);
        again += (again.empty() ? "" : ",") + c.label + "=" + std::to_string(c.value);
    }
    // Written out in full, the choices read back the same.
    const auto reread = wl::host::parseListChoices(again.c_str());
    if (reread.size() != choices.size())
        fail("choices written out read back as a different list", extra);
    for (size_t i = 0; i < choices.size(); ++i)
        if (reread[i].label != choices[i].label || reread[i].value != choices[i].value)
            fail("choices written out read back as a different list", extra);
}

void applyAndCheck(wl::standin::Instance &instance, int32_t pin, const std::string &text) {
    const auto index = static_cast<size_t>(pin);
    const std::vector<float> bufferBefore = instance.buffer(pin);
    FakeModule::Storage storageBefore = module.storage[index];
    std::string why;
    const bool accepted = wl::host::applyPinText(instance, pin, text, why);
    if (!accepted && why.empty())
        fail("a refusal without a reason", text);

    void *variable = module.hasVariable[index] ? &module.storage[index] : nullptr;
    const std::vector<float> &buffer = instance.buffer(pin);
    bool expected = false;
    switch (module.datatype[index]) {
    case WL_TYPE_STREAM: {
        double value = 0;
        expected = decimalByC(text, value) && std::isfinite(value) && std::fabs(value) <= FLT_MAX;
        if (accepted && expected) {
            const auto f = static_cast<float>(value);
            for (float v : buffer)
                if (std::memcmp(&v, &f, sizeof f) != 0)
                    fail("the stream does not hold the value", text);
            // The shortest text of a sample reads back as the same float.
            if (std::strtof(wl::input::formatSample(f).c_str(), nullptr) != f)
                fail("formatSample does not read back", text);
        }
        break;
    }
    case WL_TYPE_LIST: {
        const long long v = listedChoice(wl::host::parseListChoices(module.extra.c_str()), text);
        expected = v >= 0 && v <= 0xFFFF;
        uint16_t held = 0;
        if (accepted && expected && variable != nullptr &&
            (std::memcpy(&held, variable, sizeof held), held != v))
            fail("the list variable does not hold the choice", text);
        break;
    }
    case WL_TYPE_TEXT:
        expected = true;
        if (variable != nullptr) {
            const char *held = *static_cast<const char **>(variable);
            if (held == nullptr || std::strcmp(held, text.c_str()) != 0)
                fail("the text variable does not point at the text", text);
        }
        break;
    case WL_TYPE_BYTE:
    case WL_TYPE_INT32: {
        const bool byte = module.datatype[index] == WL_TYPE_BYTE;
        long long v = 0;
        expected = wholeByC(text, byte ? 0 : INT32_MIN, byte ? 255 : INT32_MAX, v);
        if (accepted && expected && variable != nullptr) {
            int32_t word = 0;
            uint8_t b = 0;
            std::memcpy(&word, variable, sizeof word);
            std::memcpy(&b, variable, sizeof b);
            if (byte ? b != v : word != v)
                fail("the variable does not hold the number", text);
        }
        break;
    }
    default:
        expected = false;
        break;
    }
    if (accepted != expected)
        fail(accepted ? "a value the rule refuses was taken"
                      : "a value the rule allows was refused",
             text);
    if (!accepted && (buffer != bufferBefore ||
                      std::memcmp(&storageBefore, &module.storage[index], sizeof storageBefore)))
        fail("a refused value changed the pin", text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    size_t at = 0;
    module = FakeModule{};
    module.pins = 1 + data[at++] % kMaxPins;
    for (int i = 0; i < module.pins; ++i) {
        const uint8_t b = at < size ? data[at++] : 0;
        module.datatype[i] = b % 8; // 7 is no datatype at all
        module.hasVariable[i] = (b & 0x80) == 0;
    }
    std::vector<std::string> pieces(1);
    for (; at < size; ++at) {
        if (data[at] == 0)
            pieces.emplace_back();
        else
            pieces.back() += static_cast<char>(data[at]);
    }
    module.extra = pieces[0];
    checkChoices(module.extra);

    wl::standin::Exports exports;
    exports.getModuleProperties = &fakeProperties;
    exports.makeModule = &fakeMake;
    wl::standin::Instance instance(exports, kMaxPins, 16);
    if (!instance.create())
        fail("the made-up module gave no instance", "");
    if (instance.bindPins().size() != static_cast<size_t>(module.pins))
        fail("bindPins missed pins", "");
    for (size_t i = 1; i < pieces.size(); ++i) {
        const std::string &piece = pieces[i];
        const auto pin = static_cast<int32_t>(
            piece.empty() ? 0 : static_cast<unsigned char>(piece[0]) % module.pins);
        applyAndCheck(instance, pin, piece.empty() ? piece : piece.substr(1));
    }
    return 0;
}
