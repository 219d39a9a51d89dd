/*
 * Gives every module its host-facing half. The constructor fills the InstanceRecord: its
 * dispatcher and event entries are static trampolines into the virtual dispatch and handleEvent,
 * and its process entry is processNothing until setProcessRoutine replaces it. The open request
 * builds the pin array from the host's pin count and the module's describePin answers. Pin-status
 * events then reach only those pins, and changeStatus calls back into onPinStatusChange. Every
 * request to the host goes through callHost with the record as its first argument, and a routine
 * named by an event runs only if registerRoutine stored it first.
 */
#include "framework/module_base.h"

#include <climits>
#include <new>

namespace wl {

void Pin::init(ModuleBase *owner, int32_t pinIndex, int32_t pinDatatype, void *pinVariable) {
    module = owner;
    index = pinIndex;
    datatype = pinDatatype;
    variable = pinVariable;
    status = WL_STATUS_IDLE;
    // A variable from the descriptor wins: the pin keeps the host's location, and its own storage
    // stays zero and unused.
    if (variable != nullptr) {
        storage.u32 = 0;
        return;
    }
    // Text, the two host-defined types and unknown codes get no storage, so variable stays null
    // for them.
    switch (datatype) {
    case WL_TYPE_LIST:
        storage.u16 = 0;
        variable = &storage;
        break;
    case WL_TYPE_BYTE:
        storage.u8 = 0;
        variable = &storage;
        break;
    case WL_TYPE_INT32:
        storage.u32 = 0;
        variable = &storage;
        break;
    case WL_TYPE_STREAM:
        // Storage holds the buffer's address, so variable points at a pointer to the samples, not
        // at the samples themselves.
        storage.address =
            reinterpret_cast<void *>(module->callHost(WL_HOST_PIN_BUFFER, index, 0, nullptr, 0.0f));
        variable = &storage;
        break;
    default:
        break;
    }
}

void Pin::announceStatus(int32_t clock, int32_t newStatus) {
    // The clock travels in ptr, widened through intptr_t first so a negative clock keeps its value
    // on 64-bit builds.
    module->callHost(WL_HOST_PIN_STATUS, index, newStatus,
                     reinterpret_cast<void *>(static_cast<intptr_t>(clock)), 0.0f);
}

void Pin::changeStatus(int32_t newStatus) {
    status = newStatus;
    module->onPinStatusChange(*this);
    // While onPinStatusChange runs, status holds CHANGED, so the module can read it; afterwards it
    // drops back to IDLE, and any other value stays.
    if (newStatus == WL_STATUS_CHANGED)
        status = WL_STATUS_IDLE;
}

// The rate of 44100 and the block size of 1024 stand until the host sends its own; record_()
// zeroes the reserved fields.
ModuleBase::ModuleBase(HostCallback callback, intptr_t hostValue)
    : callback_(callback), record_(), sampleRate_(44100.0f), blockSize_(1024), pins_(nullptr),
      processRoutine_(&ModuleBase::processNothing) {
    record_.magic = WL_INSTANCE_MAGIC;
    record_.version = WL_INSTANCE_VERSION;
    record_.hostValue = hostValue;
    record_.object = this;
    record_.dispatcher = &ModuleBase::dispatcherEntry;
    record_.event = &ModuleBase::eventEntry;
    // The host reads process from the record, so until a routine is selected each slice calls
    // processNothing.
    record_.process = &ModuleBase::processNothing;
}

ModuleBase::~ModuleBase() { destroyPins(); }

void ModuleBase::destroyPins() {
    // delete[] destroys the pins from the last to the first.
    delete[] pins_;
    pins_ = nullptr;
    pinCount_ = 0;
    initialisedPins_ = 0;
}

void ModuleBase::onPinStatusChange(Pin &) {}

void ModuleBase::handleEvent(const HostEvent *event) {
    if (event == nullptr)
        return;
    switch (event->type) {
    case WL_EVENT_PIN_STATUS:
        // Only pins that open initialised exist for the module; anything else
        // (before open, negative, beyond them) is ignored.
        if (event->target >= 0 && event->target < initialisedPins_)
            pins_[event->target].changeStatus(event->value);
        break;
    case WL_EVENT_DATA:
        onDataMessage(event->timestamp, event->value, event->value2);
        break;
    case WL_EVENT_RUN_ROUTINE:
        runRoutine(event->target);
        break;
    default:
        break;
    }
}

int32_t ModuleBase::dispatch(int32_t request, int32_t index, int32_t value, void *ptr, float opt) {
    switch (request) {
    case WL_REQ_OPEN:
        open();
        return 0;
    case WL_REQ_CLOSE:
        close();
        // After delete this no member may be touched, which is why the result is a literal.
        delete this;
        return 1;
    case WL_REQ_SET_SAMPLE_RATE:
        setSampleRate(opt);
        return 0;
    case WL_REQ_SET_BLOCK_SIZE:
        setBlockSize(value);
        return 0;
    case WL_REQ_DESCRIBE_PIN:
        return describePin(index, static_cast<PinDescriptor *>(ptr)) ? 1 : 0;
    case WL_REQ_REQUEST8:
        onRequest8();
        return 0;
    case WL_REQ_REQUEST12:
        onRequest12(index, ptr);
        return 0;
    default:
        return 0;
    }
}

void ModuleBase::open() { createPins(); }
void ModuleBase::close() {}
void ModuleBase::unusedOperation1(int32_t, int32_t) {}
void ModuleBase::setSampleRate(float rate) { sampleRate_ = rate; }
void ModuleBase::setBlockSize(int32_t size) { blockSize_ = size; }
float ModuleBase::getSampleRate() const { return sampleRate_; }
int32_t ModuleBase::getBlockSize() const { return blockSize_; }
bool ModuleBase::describePin(int32_t, PinDescriptor *) { return false; }
bool ModuleBase::unusedOperation2(int32_t) { return false; }
bool ModuleBase::unusedOperation3(int32_t) { return false; }
void ModuleBase::onRequest8() {}
void ModuleBase::onDataMessage(int32_t, int32_t, int16_t) {}
void ModuleBase::onRequest12(int32_t, void *) {}

void HOST_CALL ModuleBase::processNothing(void *, int32_t, int32_t) {}

intptr_t ModuleBase::callHost(int32_t request, int32_t index, int32_t value, void *ptr,
                              float opt) const {
    // With no callback, every request answers 0: open then sees a pin count of 0, and stream pins
    // get a null buffer.
    if (callback_ == nullptr)
        return 0;
    // The callback takes a non-const record, so the const method casts its own record.
    return callback_(const_cast<InstanceRecord *>(&record_), request, index, value, ptr, opt);
}

int32_t ModuleBase::sampleClock() const {
    // The pointer-wide answer is narrowed to 32 bits.
    return static_cast<int32_t>(callHost(WL_HOST_SAMPLE_CLOCK, 0, 0, nullptr, 0.0f));
}

void ModuleBase::setProcessRoutine(ProcessRoutine routine) {
    // Selecting the current routine again sends no notice to the host.
    if (routine == processRoutine_)
        return;
    processRoutine_ = routine;
    record_.process = routine;
    callHost(WL_HOST_PROCESS_CHANGED, 0, 0, nullptr, 0.0f);
}

void ModuleBase::createPins() {
    // A second open starts afresh rather than leaking the earlier array.
    destroyPins();

    intptr_t reported = callHost(WL_HOST_PIN_COUNT, 0, 0, nullptr, 0.0f);
    // Example: a reported -3 gives 0 pins, and a 64-bit answer of 2^32 gives INT32_MAX.
    int32_t count = reported < 0           ? 0
                    : reported > INT32_MAX ? INT32_MAX
                                           : static_cast<int32_t>(reported);
    pins_ = new (std::nothrow) Pin[static_cast<size_t>(count)];
    if (pins_ == nullptr)
        count = 0; // no pins: every later pin event is ignored
    pinCount_ = count;

    int32_t i = 0;
    PinDescriptor d{};
    // Pins are described in order from 0. The loop ends at the first index the module does not
    // describe, or at the host's count, whichever comes first.
    bool described = describePin(0, &d);
    while (described && i < count) {
        pins_[i].init(this, i, d.datatype, d.variable);
        ++i;
        d = PinDescriptor{};
        described = describePin(i, &d);
    }
    initialisedPins_ = i;

    // Example: the host counts 5 and the module describes pins 0 and 1, with pin 1 flagged
    // WL_PIN_REPEATS. The loop stops at i = 2, pin 1 is read again, and pins 2 to 4 take its
    // datatype, each with its own storage, so initialisedPins_ becomes 5.
    d = PinDescriptor{};
    describePin(i - 1, &d);
    if ((d.flags & WL_PIN_REPEATS) != 0) {
        for (int32_t j = i; j < count; ++j)
            pins_[j].init(this, j, d.datatype, nullptr);
        initialisedPins_ = count;
    }
}

bool ModuleBase::registerRoutine(ModuleRoutine routine) {
    // A routine already stored takes no second slot, and at most kMaxRoutines (8) distinct
    // routines fit.
    for (auto &slot : routines_) {
        if (slot == routine)
            return true;
        if (slot == nullptr) {
            slot = routine;
            return true;
        }
    }
    return false;
}

void ModuleBase::runRoutine(intptr_t address) {
    if (address == 0)
        return;
    for (ModuleRoutine routine : routines_) {
        // Only a stored routine's exact address matches, so an arbitrary address from an event is
        // never called.
        if (routine != nullptr && reinterpret_cast<intptr_t>(routine) == address) {
            routine(*this);
            return;
        }
    }
}

// Nothing may unwind into the host: a throwing module answers as a failed
// request instead.
int32_t HOST_CALL ModuleBase::dispatcherEntry(InstanceRecord *record, int32_t request,
                                              int32_t index, int32_t value, void *ptr, float opt) {
    // A null record or object answers 0, the same as an unknown request.
    if (record == nullptr || record->object == nullptr)
        return 0;
    try {
        return static_cast<ModuleBase *>(record->object)->dispatch(request, index, value, ptr, opt);
    } catch (...) {
        return 0;
    }
}

void HOST_CALL ModuleBase::eventEntry(void *object, HostEvent *event) {
    if (object == nullptr)
        return;
    try {
        // Exceptions are swallowed here too, so a throwing handler leaves the event without
        // effect.
        static_cast<ModuleBase *>(object)->handleEvent(event);
    } catch (...) {
    }
}

} // namespace wl
