// A stand-in for the real host: it loads a module library through the OS
// loader and drives instances only through the two exports and the
// InstanceRecord entries, as the real host does. Tests and the wlhost
// program share it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostabi/host_interface.h"

namespace wl::standin {

struct Exports {
    GetModulePropertiesFn getModuleProperties = nullptr;
    MakeModuleFn makeModule = nullptr;
};

// A loaded module library; unloaded on destruction.
class Library {
  public:
    enum class Stage { Loaded, LoadFailed, SymbolsMissing };

    // Null on failure; `stage` and `error` say which step failed and why.
    static std::unique_ptr<Library> open(const std::string &path, Stage &stage, std::string &error);
    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    const Exports &exports() const { return exports_; }

  private:
    Library(void *handle, Exports exports) : handle_(handle), exports_(exports) {}
    void *handle_;
    Exports exports_;
};

// The host's buffer of one pin: one block of samples, with a guard zone on
// each side that the host fills with a pattern, so that a module writing past
// either end shows; or placed against an inaccessible page, so that reading
// or writing one sample past that end faults at once.
class SampleBuffer {
  public:
    enum class Placement { Guarded, PageAfter, PageBefore };
    static constexpr size_t kGuardSamples = 16;

    SampleBuffer(size_t size, Placement placement, int32_t pin);
    ~SampleBuffer();
    SampleBuffer(const SampleBuffer &) = delete;
    SampleBuffer &operator=(const SampleBuffer &) = delete;

    float *data() { return data_; }
    const float *data() const { return data_; }
    size_t size() const { return size_; }
    float *begin() { return data_; }
    float *end() { return data_ + size_; }
    const float *begin() const { return data_; }
    const float *end() const { return data_ + size_; }
    float &operator[](size_t i) { return data_[i]; }
    const float &operator[](size_t i) const { return data_[i]; }
    operator std::vector<float>() const { return std::vector<float>(begin(), end()); }
    Placement placement() const { return placement_; }

    // How far before the start and past the end the furthest guard sample
    // that lost its pattern lies (1: the sample next to the buffer); 0 where
    // the zone is whole. A page has no zone.
    struct Damage {
        size_t before = 0, after = 0;
    };
    Damage damage() const;
    void restoreGuards();
    // A new size in place, where the memory has room; false otherwise.
    bool resizeInPlace(size_t size);

  private:
    struct Memory;
    std::unique_ptr<Memory> memory_;
    Placement placement_;
    size_t size_ = 0;
    size_t capacity_ = 0; // samples the memory holds after the data, guard zone included
    float *data_ = nullptr;
    bool guardBefore_ = true, guardAfter_ = true;
};

// One call of the host into the module.
struct ModuleCall {
    enum class Kind { Make, Dispatch, Event, Process };
    Kind kind;
    const class Instance *instance;
    int32_t code;          // the dispatcher request, or the event type
    int32_t offset, count; // of a process call
};

// One request the module made through its HostCallback.
struct HostRequest {
    int32_t request;
    int32_t index;
    int32_t value;
    void *ptr;
    float opt;
};

// One instance, with the buffers, texts and list values the host keeps for
// its pins. Closes the instance on destruction if it is still alive.
class Instance {
  public:
    // `pinCount` is what the host answers to request 14.
    explicit Instance(const Exports &exports, int32_t pinCount = 64, int32_t blockSize = 1024);
    ~Instance();
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;

    // makeModule; false when it returned null.
    bool create(int32_t index = 0, int32_t kind = 1, bool withCallback = true);
    InstanceRecord *record() const { return record_; }
    bool alive() const { return record_ != nullptr; }

    int32_t dispatch(int32_t request, int32_t index = 0, int32_t value = 0, void *ptr = nullptr,
                     float opt = 0.0f);
    void setSampleRate(float rate);
    // Also resizes the host's buffers: at new addresses, but for those handed
    // out by request 7 where they fit; the old memory stays the host's as long
    // as the instance lives.
    void setBlockSize(int32_t size);
    // Zero-fills `d`, then asks; true when the pin exists.
    bool describePin(int32_t index, PinDescriptor &d);
    // Describes pins 0, 1, ... until the module says no, and writes the host's
    // side of every pin variable (buffer addresses, texts, list choices).
    const std::vector<PinDescriptor> &bindPins();
    const std::vector<PinDescriptor> &pins() const { return pins_; }
    int findPin(const std::string &name) const;
    void open();
    // The close request; the instance is gone afterwards.
    int32_t close();

    // The host's buffer for a pin, one block long. Streams fill the whole buffer.
    SampleBuffer &buffer(int32_t pin);
    // Where the buffers live from now on: every buffer not yet handed out by
    // request 7 moves there.
    void setBufferPlacement(SampleBuffer::Placement placement);
    // Gives every buffer not handed out by request 7 a new address, its
    // samples copied, as a host may between two calls; the old memory stays
    // the host's, so a module that kept an address writes there harmlessly.
    void moveBuffers();
    void setStream(int32_t pin, float value);
    void setList(int32_t pin, uint16_t choice);
    // Keeps its own copy of the text; a null text clears the pointer.
    void setText(int32_t pin, const char *text);

    void sendEvent(int32_t type, intptr_t target, int32_t value = 0, int16_t value2 = 0);
    // A pin status event (type 0).
    void pinChanged(int32_t pin, int32_t status = WL_STATUS_CHANGED);

    // One process call on the current buffers; the clock advances by count.
    void process(int32_t offset, int32_t count);
    // A whole block, cut into slices that add up to the block size.
    void processBlock(const std::vector<int32_t> &slices = {});

    int32_t clock() const { return clock_; }
    int32_t blockSize() const { return blockSize_; }
    // 1 for the first instance of the process, 2 for the next, ...
    uint32_t serial() const { return serial_; }
    std::vector<HostRequest> requests; // every callback, in order

    // Runs `body` as the host's own work. Every callback of every instance
    // runs through it when set, so that a tool watching what a module does
    // inside a call (the validator's real-time checks) can tell the host's
    // part apart.
    using HostScope = void (*)(void (*body)(void *), void *context);
    static void setHostScope(HostScope scope);

    // Runs `body` as one call into the module. Every call of every instance
    // into its module runs through it when set, so that a tool can tell which
    // instance and call is running (the validator's memory checks) and look
    // at what it left.
    using CallScope = void (*)(const ModuleCall &call, void (*body)(void *), void *context);
    static void setCallScope(CallScope scope);

  private:
    static intptr_t HOST_CALL callback(InstanceRecord *record, int32_t request, int32_t index,
                                       int32_t value, void *ptr, float opt);
    intptr_t answer(int32_t request, int32_t index, int32_t value, void *ptr, float opt);
    void writeStreamVariables();
    template <class Body>
    void callModule(ModuleCall::Kind kind, int32_t code, Body &&body, int32_t offset = 0,
                    int32_t count = 0);
    // A new buffer for the pin of `size` samples, the old one's samples copied.
    void replaceBuffer(int32_t pin, size_t size);

    Exports exports_;
    int32_t pinCount_;
    int32_t blockSize_;
    int32_t clock_ = 0;
    uint32_t serial_;
    InstanceRecord *record_ = nullptr;
    std::vector<PinDescriptor> pins_;
    SampleBuffer::Placement placement_ = SampleBuffer::Placement::Guarded;
    // Per pin: the buffer, and the one it last moved from.
    std::map<int32_t, std::unique_ptr<SampleBuffer>> buffers_, former_;
    std::vector<std::unique_ptr<SampleBuffer>> retired_; // older ones, kept as long as it lives
    std::vector<bool> handedOut_;                        // by request 7: those addresses stay put
    std::vector<std::unique_ptr<std::string>> texts_;
};

} // namespace wl::standin
