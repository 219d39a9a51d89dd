// The common part of the broken libraries written the way a third-party
// author ships a module: against hostabi/host_interface.h alone, built
// optimised and without sanitizers (tests/CMakeLists.txt). One module type
// with three pins, "In", "Choice" (Calm=0, Other=1) and "Output", which
// copies In. Each library overrides the part it gets wrong.
#pragma once

#include <cstdint>
#include <new>

#include "hostabi/host_interface.h"
#include "tests/broken_modules/module_properties.h"

namespace wl::plain {

// Packs one instance into the InstanceRecord the host gets; the static entry points recover the
// object through record.object or the object pointer the host passes back. Subclasses override
// describe, open, process, changed or close; WL_REQ_CLOSE runs close and then deletes the object.
class Module {
  public:
    enum Pins { kIn = 0, kChoice = 1, kOutput = 2, kPins = 3 };

    // The process slot starts as processNothing, so until open installs processEntry a process
    // call writes nothing. The callback may be null; host() checks it.
    Module(HostCallback hostCallback, intptr_t hostValue) : callback(hostCallback) {
        record.magic = WL_INSTANCE_MAGIC;
        record.version = WL_INSTANCE_VERSION;
        record.hostValue = hostValue;
        record.object = this;
        record.dispatcher = &Module::dispatcherEntry;
        record.process = &Module::processNothing;
        record.event = &Module::eventEntry;
    }
    virtual ~Module() = default;
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    // Public so makeModule can hand out its address; its object field points back to this
    // instance.
    InstanceRecord record{};

  protected:
    // Each descriptor carries the address of the member that pin reaches: in and choice for the
    // two inputs, out for the output. An index past kOutput returns false, which the dispatcher
    // reports as 0.
    virtual bool describe(int32_t index, PinDescriptor *d) {
        switch (index) {
        case kIn:
            *d = PinDescriptor{&in, WL_DIR_INPUT, WL_TYPE_STREAM, "In", "1.0", nullptr, 0, 0};
            return true;
        case kChoice:
            *d = PinDescriptor{
                &choice, WL_DIR_INPUT, WL_TYPE_LIST, "Choice", "0", "Calm=0,Other=1", 0, 0};
            return true;
        case kOutput:
            *d = PinDescriptor{&out, WL_DIR_OUTPUT, WL_TYPE_STREAM, "Output", nullptr, nullptr, 0,
                               0};
            return true;
        default:
            return false;
        }
    }
    // What the header asks at open: the output written every sample says
    // so, and the host hears of the new process entry.
    virtual void open() {
        // The sample clock is asked first, and its value goes as the pointer argument of the
        // output's status request.
        host(WL_HOST_PIN_STATUS, kOutput, WL_STATUS_STREAM,
             reinterpret_cast<void *>(host(WL_HOST_SAMPLE_CLOCK)));
        record.process = &Module::processEntry;
        host(WL_HOST_PROCESS_CHANGED);
    }
    virtual void process(int32_t offset, int32_t count) {
        for (int32_t i = offset; i < offset + count; ++i)
            out[i] = in[i];
    }
    virtual void changed(int32_t /*pin*/) {}
    virtual void close() {}

    // Without a callback every request returns 0, so calls such as open's do nothing.
    intptr_t host(int32_t request, int32_t index = 0, int32_t value = 0, void *ptr = nullptr) {
        return callback != nullptr ? callback(&record, request, index, value, ptr, 0.0f) : 0;
    }

    HostCallback callback;
    // Stays 44100 until WL_REQ_SET_SAMPLE_RATE, which carries the rate in opt, not in value.
    float rate = 44100.0f;
    int32_t block = 1024;
    float *in = nullptr;
    float *out = nullptr;
    uint16_t choice = 0;

    // Protected rather than private so a subclass's own open, as in NoAnnounce, can install it.
    static void HOST_CALL processEntry(void *object, int32_t offset, int32_t count) {
        of(object)->process(offset, count);
    }

  private:
    static Module *of(void *object) { return static_cast<Module *>(object); }
    static int32_t HOST_CALL dispatcherEntry(InstanceRecord *r, int32_t request, int32_t index,
                                             int32_t value, void *ptr, float opt) {
        Module *m = of(r->object);
        switch (request) {
        case WL_REQ_OPEN:
            m->open();
            return 0;
        case WL_REQ_CLOSE:
            m->close();
            // The record is a member, so r dangles once this delete runs; nothing may touch it
            // afterwards.
            delete m;
            return 1;
        case WL_REQ_SET_SAMPLE_RATE:
            m->rate = opt;
            return 0;
        case WL_REQ_SET_BLOCK_SIZE:
            m->block = value;
            return 0;
        case WL_REQ_DESCRIBE_PIN:
            // Answers 1 only when ptr is not null and describe accepts the index.
            return ptr != nullptr && m->describe(index, static_cast<PinDescriptor *>(ptr)) ? 1 : 0;
        default:
            return 0;
        }
    }
    static void HOST_CALL processNothing(void *, int32_t, int32_t) {}
    static void HOST_CALL eventEntry(void *object, HostEvent *event) {
        // Only pin status events for targets 0 to 2 reach changed; other types and targets are
        // dropped.
        if (event->type == WL_EVENT_PIN_STATUS && event->target >= 0 && event->target < kPins)
            of(object)->changed(static_cast<int32_t>(event->target));
    }
};

} // namespace wl::plain

// The two exports, for a library whose one module type is `Type`.
#define WLPLAIN_EXPORTS(Type, Name)                                                                \
    WLTEST_GET_MODULE_PROPERTIES(Name)                                                             \
    extern "C" WLM_EXPORT InstanceRecord *HOST_CALL makeModule(                                    \
        int32_t index, int32_t kind, HostCallback callback, intptr_t hostValue) {                  \
        if (index != 0 || kind != 1)                                                               \
            return nullptr;                                                                        \
        auto *m = new (std::nothrow) Type(callback, hostValue);                                    \
        return m != nullptr ? &m->record : nullptr;                                                \
    }
