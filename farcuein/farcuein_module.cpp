/*
 * Implements the Farcue In module, which has six input pins and one output pin. A change to the
 * name pin joins the named event, and a change to the mode pin starts the counters over and resets
 * the event. On each host call, processSamples runs farcue::processFast against the joined handle.
 * Calls and takes are counted in the joined event's counters, or in those that channel::counters
 * gives for no handle.
 */
#include "farcuein/farcuein_module.h"

#include <cmath>

namespace wl {

// The first test repeats truncProduct's, so that truncProductQuick's narrower magnitude test still
// truncates in-range products such as -2147483648.5 directly. Otherwise the result is the low 32
// bits of the 64-bit truncation: 3e9 gives 3e9 - 2^32 = -1294967296.
int32_t truncProductWide(double product) {
    if (product > -2147483649.0 && product < 2147483648.0)
        return static_cast<int32_t>(product);
    if (std::isnan(product) || std::fabs(product) >= 9223372036854775808.0)
        return 0;
    auto low = static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(product)));
    return static_cast<int32_t>(low);
}

namespace {

// The shipped channel policy of the process routines: straight calls, and
// takes counted in the report mapped when the instance joined.
struct HandleChannel {
    channel::ChannelHandle handle;
    channel::Counters counts;
    bool test() const { return channel::test(handle); }
    void reset() const { channel::reset(handle); }
    void taken() const { counts.countTake(); }
};

// Any nonzero Mode counts as Continuous, not only the list's 1, just as the process routines test
// mode != 0.
channel::HolderMode holderMode(uint16_t mode) {
    return mode != 0 ? channel::HolderMode::continuous : channel::HolderMode::pulsed;
}

} // namespace

FarcueInModule::FarcueInModule(HostCallback callback, intptr_t hostValue)
    : ModuleBase(callback, hostValue), counts(channel::counters(nullptr)) {}

FarcueInModule::~FarcueInModule() {
    channel::close(eventHandle);
    eventHandle = nullptr;
}

bool FarcueInModule::describePin(int32_t index, PinDescriptor *d) {
    if (d == nullptr)
        return false;
    // Sets the fields that every input shares. Mode then adds its list text, and the output, which
    // has no default, fills its own fields.
    auto input = [d](void *variable, int32_t datatype, const char *name, const char *def) {
        d->variable = variable;
        d->direction = WL_DIR_INPUT;
        d->datatype = datatype;
        d->name = name;
        d->defaultValue = def;
    };
    switch (index) {
    case kLowValue:
        input(&lowValue, WL_TYPE_STREAM, "Low Value", "0.0");
        return true;
    case kHighValue:
        input(&highValue, WL_TYPE_STREAM, "High Value", "5.0");
        return true;
    case kCheckDelay:
        input(&checkDelay, WL_TYPE_STREAM, "Check Delay", "5.0");
        return true;
    case kPulseWidth:
        input(&pulseWidth, WL_TYPE_STREAM, "Pulse Width", "1.0");
        return true;
    case kMode:
        input(&mode, WL_TYPE_LIST, "Mode", "0");
        d->extra = "Pulsed=0,Continuous=1";
        return true;
    case kEventName:
        input(&eventName, WL_TYPE_TEXT, "Event Name", "EVENT");
        return true;
    case kOutput:
        d->variable = &output;
        d->direction = WL_DIR_OUTPUT;
        d->datatype = WL_TYPE_STREAM;
        d->name = "Output";
        return true;
    default:
        return false;
    }
}

void FarcueInModule::open() {
    ModuleBase::open();
    setProcessRoutine(&FarcueInModule::processSamples);
    sampleRate = getSampleRate();
    // A host that keeps fewer pins than the output's index has no pin to
    // announce on.
    if (initialisedPinCount() > kOutput)
        pin(kOutput).announceStatus(sampleClock(), WL_STATUS_STREAM);
}

void FarcueInModule::close() {}

void FarcueInModule::onPinStatusChange(Pin &changed) {
    switch (changed.index) {
    case kMode:
        // A zero countdown makes the next sample test the event at once. The reset discards a set
        // left from the old mode before the holder mode is registered again.
        counters.checkCountdown = 0;
        counters.pulseRemaining = 0;
        counters.eventSeen = false;
        channel::reset(eventHandle);
        channel::hold(eventHandle, holderMode(mode));
        break;
    case kEventName:
        joinChannel();
        break;
    default:
        break;
    }
}

void FarcueInModule::joinChannel() {
    // Join the new name before letting go of the old one: when the host
    // reports the same name again, the event (and a pending set) survives.
    channel::ChannelHandle joined = nullptr;
    // A null name joins nothing: counts fall back to the no-handle counters, the old event is
    // closed, and eventHandle becomes null.
    if (eventName != nullptr) {
        channel::makeChannelName(eventName, objectName);
        joined = channel::createOrJoin(objectName);
        channel::hold(joined, holderMode(mode));
    }
    // The process routine counts into the new report from its next call on;
    // the host makes no call while a pin's status changes.
    counts = channel::counters(joined);
    channel::close(eventHandle);
    eventHandle = joined;
}

// Built afresh on each call from the pointers the host stored. A pointer still null fails
// complete(), so that call writes nothing.
farcue::ProcessBuffers FarcueInModule::buffers() const {
    return farcue::ProcessBuffers{output, lowValue, highValue, pulseWidth, checkDelay};
}

void HOST_CALL FarcueInModule::processSamples(void *object, int32_t offset, int32_t count) {
    // object is cast to ModuleBase before down to the module, which holds whatever the base's
    // offset is.
    auto *self = static_cast<FarcueInModule *>(static_cast<ModuleBase *>(object));
    // Calls without samples are not counted, and the routine also returns for them at once.
    if (count > 0)
        self->counts.countCall();
    HandleChannel channel{self->eventHandle, self->counts};
    farcue::processFast(self->counters, self->buffers(), self->mode, self->sampleRate, offset,
                        count, channel);
}

void HOST_CALL FarcueInModule::processSamplesReference(void *object, int32_t offset,
                                                       int32_t count) {
    auto *self = static_cast<FarcueInModule *>(static_cast<ModuleBase *>(object));
    if (count > 0)
        self->counts.countCall();
    HandleChannel channel{self->eventHandle, self->counts};
    farcue::processReference(self->counters, self->buffers(), self->mode, self->sampleRate, offset,
                             count, channel);
}

} // namespace wl
