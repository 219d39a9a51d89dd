// The host boundary of "Farcue In": each input is a sequence of what a host
// can do to one instance (the library's exports, dispatcher requests, events,
// pin values, process calls) plus what other programs do to its channel.
// Nothing may crash or trip a sanitizer; while the sequence keeps to the host
// contract, every process call must leave the host's buffers exactly as the
// per-sample reference routine does, run on a model of the instance that
// sees the same pin values and the same channel answers.
//
// The real channel is shared by name between processes, so every input
// names its own channels (a stem unique to this process and input). The
// model then knows each channel's state: only this input touches it.
//
// The input: a flags byte (1: makeModule's index and kind follow as two
// 32-bit words, else 0 and 1; 2: no callback), the host's pin count (a byte:
// below 128 gives 7, else the byte less 128), the host buffers' length (16
// bits: 1 + value % 4096), then operations, each a byte whose value modulo 16
// picks it (runSequence) followed by its arguments. Numbers are little-endian.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "channel/event_channel.h"
#include "farcuein/farcuein_process.h"
#include "hostabi/host_interface.h"

namespace {

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "fuzz_host: %s\n", what.c_str());
    std::abort();
}

void check(bool ok, const char *what) {
    if (!ok)
        fail(what);
}

// The input read front to back; past its end every read gives zeros.
class Reader {
  public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    float f32() {
        const uint32_t bits = u32();
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

// "Farcue In"'s pins, in its order.
enum Pin : int32_t { kLow, kHigh, kCheckDelay, kPulseWidth, kMode, kEventName, kOutput, kPins };
constexpr int kBuffers = 6;
constexpr int kNameSlots = 4;

// A stem no other process or input uses: process id, a random start and a
// counter.
std::string freshStem() {
    static const unsigned long long start = std::random_device{}();
    static unsigned long long counter = 0;
    char stem[64];
    std::snprintf(stem, sizeof stem, "fz%lx.%llx.%llx.", static_cast<unsigned long>(getpid()),
                  start & 0xFFFFFFFFull, ++counter);
    return stem;
}

// What the host keeps for the instance, and the model the output is checked
// against.
struct Session {
    // ---- the host side
    int32_t pinCount = kPins;
    int32_t blockSize = 1;
    int32_t clock = 0;
    InstanceRecord *record = nullptr;
    std::vector<float> buffers[kBuffers];
    std::optional<PinDescriptor> described[kPins];
    std::deque<std::string> texts; // every text handed out stays alive
    std::string stem;
    std::map<std::string, wl::channel::ChannelHandle> held; // the other program's handles
    std::set<std::string> names;                            // every channel name used
    struct Notice {
        int32_t pin, status;
        intptr_t clock;
    };
    std::vector<Notice> notices; // pin status notices from the module

    // ---- the model
    bool inContract = true;
    bool opened = false;
    float rateRequested = 44100.0f; // ModuleBase's, changed by request 2 at any time
    float rate = 44100.0f;          // the module's copy, taken at open
    uint16_t mode = 0;
    std::optional<std::string> eventName; // what the text pointer points to
    std::optional<int> pinBuffer[kPins];  // which host buffer a stream pin was given
    wl::farcue::ProcessState counters;
    struct ChannelModel {
        bool set = false;
        int holders = 0;
    };
    std::map<std::string, ChannelModel> channels; // live channels only
    std::optional<std::string> joined;            // the module's channel
    std::vector<float> modelBuffers[kBuffers];

    void leaveContract() { inContract = false; }

    void hold(const std::string &key) {
        ++channels[key].holders;
        names.insert(key);
    }
    void release(const std::string &key) {
        auto found = channels.find(key);
        if (found != channels.end() && --found->second.holders == 0)
            channels.erase(found);
    }
};

Session *current = nullptr;

intptr_t HOST_CALL hostCallback(InstanceRecord *record, int32_t request, int32_t index,
                                int32_t value, void *ptr, float opt) {
    Session &s = *current;
    check(record == s.record, "the callback names another record");
    check(opt == 0.0f, "the library passes opt as 0");
    switch (request) {
    case WL_HOST_PIN_STATUS:
        s.notices.push_back({index, value, reinterpret_cast<intptr_t>(ptr)});
        return 0;
    case WL_HOST_SAMPLE_CLOCK:
        return s.clock;
    case WL_HOST_PIN_BUFFER:
        // "Farcue In" names a variable for every stream; a host still answers.
        return index >= 0 && index < kBuffers ? reinterpret_cast<intptr_t>(s.buffers[index].data())
                                              : 0;
    case WL_HOST_PIN_COUNT:
        return s.pinCount;
    default:
        return 0;
    }
}

// The model's channel: the state the real one has, since only this input
// touches it.
struct ModelChannel {
    Session &s;
    bool test() const { return s.joined && s.channels.at(*s.joined).set; }
    void reset() const {
        if (s.joined)
            s.channels.at(*s.joined).set = false;
    }
    void taken() const {}
};

std::string describeBuffers(const Session &s, int b, int32_t at) {
    char text[160];
    float real = s.buffers[b][static_cast<size_t>(at)];
    float model = s.modelBuffers[b][static_cast<size_t>(at)];
    std::snprintf(text, sizeof text, "buffer %d sample %d: module %a, reference %a (mode %u)", b,
                  at, static_cast<double>(real), static_cast<double>(model), s.mode);
    return text;
}

float *bufferOf(Session &s, std::vector<float> (&set)[kBuffers], Pin pin) {
    return s.pinBuffer[pin] ? set[*s.pinBuffer[pin]].data() : nullptr;
}

void modelProcess(Session &s, int32_t offset, int32_t count) {
    wl::farcue::ProcessBuffers b{
        bufferOf(s, s.modelBuffers, kOutput), bufferOf(s, s.modelBuffers, kLow),
        bufferOf(s, s.modelBuffers, kHigh), bufferOf(s, s.modelBuffers, kPulseWidth),
        bufferOf(s, s.modelBuffers, kCheckDelay)};
    ModelChannel channel{s};
    wl::farcue::processReference(s.counters, b, s.mode, s.rate, offset, count, channel);
}

// What the module does on a pin status event for an initialised pin.
void modelPinEvent(Session &s, int32_t pin) {
    if (pin == kMode) {
        s.counters.checkCountdown = 0;
        s.counters.pulseRemaining = 0;
        s.counters.eventSeen = false;
        ModelChannel{s}.reset();
    } else if (pin == kEventName) {
        // Joins the new channel before leaving the old one.
        std::optional<std::string> next;
        if (s.eventName) {
            char name[wl::channel::kNameCapacity];
            wl::channel::makeChannelName(s.eventName->c_str(), name);
            next = name;
            s.hold(*next);
        }
        if (s.joined)
            s.release(*s.joined);
        s.joined = next;
    }
}

void compareBuffers(Session &s) {
    for (int b = 0; b < kBuffers; ++b) {
        if (std::memcmp(s.buffers[b].data(), s.modelBuffers[b].data(),
                        s.buffers[b].size() * sizeof(float)) == 0)
            continue;
        for (int32_t i = 0; i < s.blockSize; ++i)
            if (std::memcmp(&s.buffers[b][static_cast<size_t>(i)],
                            &s.modelBuffers[b][static_cast<size_t>(i)], sizeof(float)) != 0)
                fail("output differs from the reference: " + describeBuffers(s, b, i));
    }
}

// The held handles' view of each channel must be the model's. Outside the
// contract the model no longer follows the process calls' resets.
void compareChannels(Session &s) {
    if (!s.inContract)
        return;
    for (const auto &[key, handle] : s.held) {
        auto found = s.channels.find(key);
        check(found != s.channels.end(), "a held channel is missing from the model");
        if (wl::channel::test(handle) != found->second.set)
            fail("channel " + key + " is " + (found->second.set ? "not set" : "set") +
                 " against the model");
    }
}

int32_t dispatch(Session &s, int32_t request, int32_t index, int32_t value, void *ptr, float opt) {
    return s.record->dispatcher(s.record, request, index, value, ptr, opt);
}

void sendEvent(Session &s, int32_t type, intptr_t target, int32_t value, int16_t value2) {
    HostEvent event{};
    event.timestamp = s.clock;
    event.type = type;
    event.value = value;
    event.value2 = value2;
    event.target = target;
    s.record->event(s.record->object, &event);
    if (type == WL_EVENT_RUN_ROUTINE) {
        // The module registers no routine: any address is outside the contract.
        s.leaveContract();
        return;
    }
    if (type != WL_EVENT_PIN_STATUS)
        return; // data messages change nothing; other types are ignored
    if (!s.opened || s.pinCount < kPins || target < 0 || target >= kPins)
        s.leaveContract();
    // Outside the contract too, the module acts on the pins that open
    // initialised (no more than the host keeps) and ignores the rest; the
    // channel checks rely on the model following it.
    const int32_t initialised = !s.opened ? 0 : s.pinCount < kPins ? s.pinCount : kPins;
    if (target >= 0 && target < initialised)
        modelPinEvent(s, static_cast<int32_t>(target));
}

// Sample values a host sends: mostly ordinary, sometimes any bits.
float sampleValue(Reader &in) {
    const uint8_t kind = in.u8();
    switch (kind % 4) {
    case 0:
        return static_cast<float>(static_cast<int8_t>(in.u8())) / 8.0f;
    case 1:
        return static_cast<float>(in.u16()) / 256.0f;
    case 2:
        return static_cast<float>(in.u8()) / 1024.0f;
    default:
        return in.f32();
    }
}

void fill(Session &s, Reader &in) {
    const int b = in.u8() % kBuffers;
    const int32_t from = in.u16() % s.blockSize;
    const int32_t length = in.u16() % (s.blockSize - from + 1);
    const uint8_t pattern = in.u8() % 4;
    const float first = sampleValue(in);
    const float second = pattern >= 2 ? sampleValue(in) : first;
    const int32_t period = pattern == 3 ? 1 + in.u8() : 1;
    for (int32_t i = 0; i < length; ++i) {
        float v = first;
        if (pattern == 1)
            v = first + static_cast<float>(i) * 0.125f; // a ramp: values change every sample
        else if (pattern >= 2)
            v = (i / period) % 2 == 0 ? first : second;
        const auto at = static_cast<size_t>(from + i);
        s.buffers[b][at] = v;
        s.modelBuffers[b][at] = v;
    }
}

void bindStream(Session &s, Reader &in) {
    const auto pin = static_cast<Pin>(in.u8() % kPins);
    const int b = in.u8() % kBuffers;
    const auto &d = s.described[pin];
    if (!d || d->datatype != WL_TYPE_STREAM || d->variable == nullptr)
        return; // the host knows no variable for it
    *static_cast<float **>(d->variable) = s.buffers[b].data();
    s.pinBuffer[pin] = b;
}

void writeMode(Session &s, Reader &in) {
    const uint16_t value = in.u8() < 200 ? in.u8() % 2 : in.u16();
    const auto &d = s.described[kMode];
    if (!d || d->variable == nullptr)
        return;
    std::memcpy(d->variable, &value, sizeof value);
    s.mode = value;
}

void writeName(Session &s, Reader &in) {
    const uint8_t kind = in.u8();
    const auto &d = s.described[kEventName];
    if (kind == 0) {
        if (d && d->variable != nullptr) {
            *static_cast<const char **>(d->variable) = nullptr;
            s.eventName.reset();
        }
        return;
    }
    // One of a few names of this input, with any bytes after it: long ones
    // are cut to the channel name's length, so different texts may meet.
    std::string text = s.stem + static_cast<char>('a' + kind % kNameSlots);
    const int extra = in.u8() < 192 ? in.u8() % 8 : in.u8();
    for (int i = 0; i < extra; ++i) {
        const char c = static_cast<char>(in.u8());
        text += c != '\0' ? c : 'z';
    }
    if (!d || d->variable == nullptr)
        return;
    s.texts.push_back(text);
    *static_cast<const char **>(d->variable) = s.texts.back().c_str();
    s.eventName = text;
}

// Another program acts on one of the names this input has used.
void outside(Session &s, Reader &in) {
    const uint8_t op = in.u8() % 4;
    const uint8_t pick = in.u8();
    if (s.names.empty())
        return;
    auto it = s.names.begin();
    std::advance(it, static_cast<long>(pick % s.names.size()));
    const std::string key = *it;
    auto held = s.held.find(key);
    switch (op) {
    case 0: // join and hold it, as a second instance does
        if (held == s.held.end()) {
            wl::channel::ChannelHandle h = wl::channel::createOrJoin(key.c_str());
            check(h != nullptr, "createOrJoin failed on a fresh name");
            s.held[key] = h;
            s.hold(key);
        }
        break;
    case 1: // let go
        if (held != s.held.end()) {
            wl::channel::close(held->second);
            s.held.erase(held);
            s.release(key);
        }
        break;
    default: { // set or reset, as farcuesend does: only a live channel opens
        const bool set = op == 2;
        wl::channel::ChannelHandle h =
            held != s.held.end() ? held->second : wl::channel::openExisting(key.c_str());
        auto model = s.channels.find(key);
        check(!s.inContract || (h != nullptr) == (model != s.channels.end()),
              "the channel opens where the model has none, or the reverse");
        if (h == nullptr)
            break;
        check(set ? wl::channel::set(h) : wl::channel::reset(h), "set or reset failed");
        if (model != s.channels.end())
            model->second.set = set;
        if (held == s.held.end())
            wl::channel::close(h);
        break;
    }
    }
}

void processCall(Session &s, Reader &in) {
    const uint8_t kind = in.u8();
    int32_t offset = 0, count = 0;
    if (kind < 240) {
        offset = in.u16() % (s.blockSize + 1);
        count = in.u16() % (s.blockSize - offset + 1);
        if (kind < 128) // most often the rest of the block
            count = s.blockSize - offset;
    } else {
        // Any offset with nothing to do.
        offset = in.i32();
        count = -static_cast<int32_t>(in.u16());
    }
    // Read anew on every call: request 22 may have changed it.
    s.record->process(s.record->object, offset, count);
    if (!s.opened || kind >= 240)
        s.leaveContract();
    if (count > 0)
        s.clock += count;
    if (!s.inContract)
        return;
    modelProcess(s, offset, count);
    compareBuffers(s);
}

void runSequence(Session &s, Reader &in) {
    alignas(PinDescriptor) unsigned char scratch[4 * sizeof(PinDescriptor)];
    while (in.more()) {
        const uint8_t op = in.u8();
        switch (op % 16) {
        case 0: { // sample rate
            const float rate = in.u8() < 128 ? static_cast<float>(in.u16()) : in.f32();
            const int32_t index = in.i32(), value = in.i32();
            dispatch(s, WL_REQ_SET_SAMPLE_RATE, index, value, nullptr, rate);
            s.rateRequested = rate;
            break;
        }
        case 1: { // block size: the module keeps it; the host's buffers stay
            const int32_t index = in.i32(), value = in.i32();
            dispatch(s, WL_REQ_SET_BLOCK_SIZE, index, value, nullptr, 0.0f);
            break;
        }
        case 2: { // describe a pin, as the host does before binding it
            const int32_t index = static_cast<int8_t>(in.u8());
            PinDescriptor d{};
            if (in.u8() == 255) {
                dispatch(s, WL_REQ_DESCRIBE_PIN, index, 0, nullptr, 0.0f);
                s.leaveContract();
                break;
            }
            const int32_t exists = dispatch(s, WL_REQ_DESCRIBE_PIN, index, 0, &d, 0.0f);
            check(exists == (index >= 0 && index < kPins ? 1 : 0), "describe answers wrongly");
            if (exists != 0)
                s.described[index] = d;
            break;
        }
        case 3:
            bindStream(s, in);
            break;
        case 4:
            fill(s, in);
            break;
        case 5:
            writeMode(s, in);
            break;
        case 6:
            writeName(s, in);
            break;
        case 7: { // pin status event
            const uint8_t target = in.u8();
            const int32_t value = in.u8() < 128 ? WL_STATUS_CHANGED : in.i32();
            sendEvent(s, WL_EVENT_PIN_STATUS, target < 200 ? target % kPins : in.i32(), value, 0);
            break;
        }
        case 8: { // an event of any type, target and value
            const int32_t type = in.u8() < 128 ? WL_EVENT_DATA : in.i32();
            const intptr_t target = in.u8() < 200 ? in.i32() : reinterpret_cast<intptr_t>(&fail);
            const int32_t value = in.i32();
            sendEvent(s, type, target, value, static_cast<int16_t>(in.u16()));
            break;
        }
        case 9:
        case 10:
            processCall(s, in);
            break;
        case 11: // open
            s.notices.clear();
            dispatch(s, WL_REQ_OPEN, 0, 0, nullptr, 0.0f);
            if (s.opened)
                s.leaveContract(); // a second open
            // The output is announced as written every sample, when the host
            // keeps a pin for it.
            if (s.inContract)
                check(s.pinCount < kPins ? s.notices.empty()
                                         : s.notices.size() == 1 && s.notices[0].pin == kOutput &&
                                               s.notices[0].status == WL_STATUS_STREAM &&
                                               s.notices[0].clock == s.clock,
                      "open's announcement of the output");
            s.opened = true;
            s.rate = s.rateRequested;
            break;
        case 12: { // any other request, with a zeroed block or none behind ptr
            int32_t request = in.i32();
            if (request == WL_REQ_OPEN || request == WL_REQ_CLOSE)
                request = WL_REQ_REQUEST12;
            std::memset(scratch, 0, sizeof scratch);
            void *ptr = in.u8() < 128 ? scratch : nullptr;
            if (ptr == nullptr && request == WL_REQ_DESCRIBE_PIN)
                s.leaveContract();
            const int32_t index = in.i32(), value = in.i32();
            const float opt = in.f32();
            dispatch(s, request, index, value, ptr, opt);
            if (request == WL_REQ_SET_SAMPLE_RATE)
                s.rateRequested = opt;
            break;
        }
        case 13:
            outside(s, in);
            break;
        case 14: { // the exports, at any time
            ModuleProperties props{};
            const int32_t index = in.u8() < 128 ? 0 : in.i32();
            const bool withProps = in.u8() < 250;
            const int32_t got = getModuleProperties(index, withProps ? &props : nullptr);
            check(got == (withProps && index == 0 ? 1 : 0), "getModuleProperties answer");
            check(!withProps || props.flags == WL_MODULE_FLAGS, "getModuleProperties flags");
            break;
        }
        default: // what no host should do; the entries must still hold
            s.leaveContract();
            s.record->event(s.record->object, nullptr);
            s.record->event(nullptr, nullptr);
            check(s.record->dispatcher(nullptr, in.i32(), 0, 0, nullptr, 0.0f) == 0,
                  "a null record answers 0");
            break;
        }
        compareChannels(s);
    }
}

// The lowest free file descriptor: the same after an input as before it
// unless the input left a file open.
int lowestFreeDescriptor() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "cannot open /dev/null");
    ::close(fd);
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int freeBefore = lowestFreeDescriptor();
    Reader in(data, size);
    Session s;
    current = &s;
    s.stem = freshStem();

    const uint8_t flags = in.u8();
    const uint8_t pins = in.u8();
    s.pinCount = pins < 128 ? kPins : pins - 128;
    s.blockSize = 1 + in.u16() % 4096;
    for (int b = 0; b < kBuffers; ++b) {
        s.buffers[b].assign(static_cast<size_t>(s.blockSize), 0.0f);
        s.modelBuffers[b].assign(static_cast<size_t>(s.blockSize), 0.0f);
    }
    int32_t index = 0, kind = 1;
    if ((flags & 1) != 0) {
        index = in.i32();
        kind = in.i32();
    }
    const bool withCallback = (flags & 2) == 0;
    if (!withCallback) {
        s.leaveContract();
        s.pinCount = 0; // what the module reads without a host to ask
    }
    s.record = makeModule(index, kind, withCallback ? &hostCallback : nullptr,
                          static_cast<intptr_t>(0x5A5A));
    check((s.record != nullptr) == (index == 0 && kind == 1), "makeModule answer");
    if (s.record != nullptr) {
        check(s.record->magic == WL_INSTANCE_MAGIC && s.record->version == WL_INSTANCE_VERSION &&
                  s.record->hostValue == 0x5A5A,
              "the record's header");
        runSequence(s, in);
        check(dispatch(s, WL_REQ_CLOSE, 0, 0, nullptr, 0.0f) == 1, "close answers 1");
        s.record = nullptr;
        if (s.joined)
            s.release(*s.joined);
    }
    for (auto &[key, handle] : s.held) {
        wl::channel::close(handle);
        s.release(key);
    }
    // Every channel went with its last holder.
    for (const std::string &key : s.names) {
        wl::channel::ChannelHandle h = wl::channel::openExisting(key.c_str());
        if (h != nullptr) {
            wl::channel::close(h);
            fail("channel " + key + " outlived its holders");
        }
    }
    current = nullptr;
    check(lowestFreeDescriptor() == freeBefore, "a file descriptor leaked");
    return 0;
}
