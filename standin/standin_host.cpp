#include "standin/standin_host.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "standin/library_loader.h"
#include "standin/page_memory.h"

namespace wl::standin {

namespace {

// The guard zones' pattern: a quiet NaN whose payload no arithmetic makes,
// so that a module reading it also shows in its output.
constexpr uint32_t kGuardBits = 0x7FD0BEEFu;

// Copies the bits rather than casting a pointer, so the exact payload survives without breaking
// aliasing rules.
float guardValue() {
    float f;
    std::memcpy(&f, &kGuardBits, sizeof f);
    return f;
}

// Compares bit patterns, not floats: a NaN never equals itself under ==, so a float comparison
// would call every guard sample damaged.
bool isGuard(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits == kGuardBits;
}

} // namespace

struct SampleBuffer::Memory {
    std::vector<float> heap;
    PageMemory pages;
};

SampleBuffer::SampleBuffer(size_t size, Placement placement, int32_t pin)
    : memory_(std::make_unique<Memory>()), placement_(placement), size_(size) {
    if (placement != Placement::Guarded) {
        const bool after = placement == Placement::PageAfter;
        const size_t samples = size + kGuardSamples;
        if (memory_->pages.make(samples * sizeof(float),
                                after ? PageMemory::Edge::After : PageMemory::Edge::Before, pin)) {
            float *start = static_cast<float *>(memory_->pages.data());
            // With the page after, the zone comes first and the samples end at the page, so
            // capacity_ is just size; with the page before, the samples start at the page and the
            // zone follows them.
            data_ = after ? start + kGuardSamples : start;
            guardBefore_ = after;
            guardAfter_ = !after;
            capacity_ = after ? size : size + kGuardSamples;
        } else {
            placement_ = Placement::Guarded; // no pages to be had: a heap buffer after all
        }
    }
    if (placement_ == Placement::Guarded) {
        // Zone, samples, zone: size 1024 gives 1056 floats, data_ at index 16 and capacity_ 1040.
        memory_->heap.assign(2 * kGuardSamples + size, 0.0f);
        data_ = memory_->heap.data() + kGuardSamples;
        capacity_ = size + kGuardSamples;
    }
    std::fill(begin(), end(), 0.0f);
    restoreGuards();
}

SampleBuffer::~SampleBuffer() = default;

void SampleBuffer::restoreGuards() {
    if (guardBefore_)
        std::fill(data_ - kGuardSamples, data_, guardValue());
    if (guardAfter_)
        std::fill(data_ + size_, data_ + size_ + kGuardSamples, guardValue());
}

SampleBuffer::Damage SampleBuffer::damage() const {
    Damage d;
    // Keeps the largest distance that lost the pattern, not the first: if samples -1 and -3 were
    // written, before is 3.
    for (size_t i = 1; guardBefore_ && i <= kGuardSamples; ++i)
        if (!isGuard(data_[-static_cast<ptrdiff_t>(i)]))
            d.before = i;
    for (size_t i = 1; guardAfter_ && i <= kGuardSamples; ++i)
        if (!isGuard(data_[size_ + i - 1]))
            d.after = i;
    return d;
}

bool SampleBuffer::resizeInPlace(size_t size) {
    // The new size plus any trailing zone must fit: with capacity_ 1040, 1024 may shrink to 512
    // but not grow to 1025. A PageAfter buffer keeps its size, since its end must stay against the
    // page.
    if (size + (guardAfter_ ? kGuardSamples : 0) > capacity_ ||
        (placement_ == Placement::PageAfter && size != size_))
        return false;
    // Samples that held the trailing pattern become data and are zeroed; restoreGuards then writes
    // the zone at the new end.
    if (size > size_)
        std::fill(data_ + size_, data_ + size, 0.0f);
    size_ = size;
    restoreGuards();
    return true;
}

std::unique_ptr<Library> Library::open(const std::string &path, Stage &stage, std::string &error) {
    void *handle = loadLibrary(path, error);
    if (handle == nullptr) {
        stage = Stage::LoadFailed;
        return nullptr;
    }
    Exports exports;
    exports.getModuleProperties =
        reinterpret_cast<GetModulePropertiesFn>(findSymbol(handle, "getModuleProperties"));
    exports.makeModule = reinterpret_cast<MakeModuleFn>(findSymbol(handle, "makeModule"));
    // With both exports missing the error names getModuleProperties; the library is unloaded
    // before returning.
    if (exports.getModuleProperties == nullptr || exports.makeModule == nullptr) {
        error = exports.getModuleProperties == nullptr ? "no export getModuleProperties"
                                                       : "no export makeModule";
        unloadLibrary(handle);
        stage = Stage::SymbolsMissing;
        return nullptr;
    }
    stage = Stage::Loaded;
    return std::unique_ptr<Library>(new Library(handle, exports));
}

Library::~Library() { unloadLibrary(handle_); }

namespace {

Instance::HostScope hostScope = nullptr;
Instance::CallScope callScope = nullptr;
uint32_t instancesMade = 0;

} // namespace

void Instance::setHostScope(HostScope scope) { hostScope = scope; }
void Instance::setCallScope(CallScope scope) { callScope = scope; }

// Without a call scope the body runs directly. Otherwise the capture-less lambda turns the typed
// body into a function pointer plus context for the scope's C-style signature; body lives in the
// caller's frame, so the scope has to run it before it returns.
template <class Body>
void Instance::callModule(ModuleCall::Kind kind, int32_t code, Body &&body, int32_t offset,
                          int32_t count) {
    if (callScope == nullptr) {
        body();
        return;
    }
    using B = std::remove_reference_t<Body>;
    callScope(
        ModuleCall{kind, this, code, offset, count}, [](void *p) { (*static_cast<B *>(p))(); },
        static_cast<void *>(&body));
}

Instance::Instance(const Exports &exports, int32_t pinCount, int32_t blockSize)
    : exports_(exports), pinCount_(pinCount), blockSize_(blockSize), serial_(++instancesMade) {}

Instance::~Instance() {
    if (alive())
        close();
}

// The Instance's own address is the host value, which callback reads back from the record.
bool Instance::create(int32_t index, int32_t kind, bool withCallback) {
    callModule(ModuleCall::Kind::Make, 0, [&] {
        record_ = exports_.makeModule(index, kind, withCallback ? &Instance::callback : nullptr,
                                      reinterpret_cast<intptr_t>(this));
    });
    return record_ != nullptr;
}

intptr_t HOST_CALL Instance::callback(InstanceRecord *record, int32_t request, int32_t index,
                                      int32_t value, void *ptr, float opt) {
    // The host value the instance was made with is this Instance.
    auto *self = reinterpret_cast<Instance *>(record->hostValue);
    if (hostScope == nullptr)
        return self->answer(request, index, value, ptr, opt);
    // Carries the arguments in and the result out through the one void pointer that hostScope
    // hands to body.
    struct Call {
        Instance *self;
        HostRequest r;
        intptr_t result;
    } call{self, HostRequest{request, index, value, ptr, opt}, 0};
    hostScope(
        [](void *p) {
            auto &c = *static_cast<Call *>(p);
            c.result = c.self->answer(c.r.request, c.r.index, c.r.value, c.r.ptr, c.r.opt);
        },
        &call);
    return call.result;
}

intptr_t Instance::answer(int32_t request, int32_t index, int32_t value, void *ptr, float opt) {
    requests.push_back(HostRequest{request, index, value, ptr, opt});
    switch (request) {
    case WL_HOST_SAMPLE_CLOCK:
        return clock_;
    case WL_HOST_PIN_BUFFER:
        // Pins outside 0 to pinCount_-1 get 0. A valid one is marked in handedOut_, grown as
        // needed, which setBlockSize and moveBuffers read to leave this buffer in place.
        if (index >= 0 && index < pinCount_) {
            // The module keeps this address: it never moves again.
            if (handedOut_.size() <= static_cast<size_t>(index))
                handedOut_.resize(static_cast<size_t>(index) + 1, false);
            handedOut_[static_cast<size_t>(index)] = true;
            return reinterpret_cast<intptr_t>(buffer(index).data());
        }
        return 0;
    case WL_HOST_PIN_COUNT:
        return pinCount_;
    default:
        return 0;
    }
}

int32_t Instance::dispatch(int32_t request, int32_t index, int32_t value, void *ptr, float opt) {
    // The record is read before record_ is cleared, so the close request still reaches the module
    // while alive() already reports false.
    InstanceRecord *record = record_;
    // After a close request the instance is gone, whatever happens next.
    if (request == WL_REQ_CLOSE)
        record_ = nullptr;
    int32_t result = 0;
    callModule(ModuleCall::Kind::Dispatch, request,
               [&] { result = record->dispatcher(record, request, index, value, ptr, opt); });
    return result;
}

void Instance::setSampleRate(float rate) { dispatch(WL_REQ_SET_SAMPLE_RATE, 0, 0, nullptr, rate); }

void Instance::setBlockSize(int32_t size) {
    blockSize_ = size;
    const auto samples = static_cast<size_t>(size > 0 ? size : 0);
    for (auto &entry : buffers_) {
        const bool keep = static_cast<size_t>(entry.first) < handedOut_.size() &&
                          handedOut_[static_cast<size_t>(entry.first)];
        // A handed-out buffer stays put when resizeInPlace succeeds; every other buffer, and a
        // handed-out one that does not fit, gets new memory.
        if (!keep || !entry.second->resizeInPlace(samples))
            replaceBuffer(entry.first, samples);
    }
    // Stream variables point at the new addresses before the module hears of the new size.
    writeStreamVariables();
    dispatch(WL_REQ_SET_BLOCK_SIZE, 0, size);
}

void Instance::replaceBuffer(int32_t pin, size_t size) {
    auto fresh = std::make_unique<SampleBuffer>(size, placement_, pin);
    auto &current = buffers_[pin];
    // Copies as many samples as both hold; the rest of the fresh buffer stays zeroed by its
    // constructor.
    if (current != nullptr)
        std::copy(current->begin(), current->begin() + std::min(size, current->size()),
                  fresh->begin());
    // Memory a module may still write into stays the host's until the
    // instance is gone: a write there must not land in anyone else's.
    auto &former = former_[pin];
    // Each pin thus keeps its current and previous buffers in the maps, and anything older in
    // retired_.
    if (former != nullptr)
        retired_.push_back(std::move(former));
    former = std::move(current);
    current = std::move(fresh);
}

void Instance::setBufferPlacement(SampleBuffer::Placement placement) {
    placement_ = placement;
    moveBuffers();
}

void Instance::moveBuffers() {
    for (auto &entry : buffers_) {
        const auto pin = static_cast<size_t>(entry.first);
        if (pin < handedOut_.size() && handedOut_[pin])
            continue;
        auto &former = former_[entry.first];
        // Back and forth between two places, rather than a new one each time.
        if (former != nullptr && former->placement() == placement_ &&
            former->resizeInPlace(entry.second->size())) {
            std::copy(entry.second->begin(), entry.second->end(), former->begin());
            std::swap(former, entry.second);
        } else {
            replaceBuffer(entry.first, entry.second->size());
        }
    }
    writeStreamVariables();
}

bool Instance::describePin(int32_t index, PinDescriptor &d) {
    d = PinDescriptor{};
    return dispatch(WL_REQ_DESCRIBE_PIN, index, 0, &d) != 0;
}

const std::vector<PinDescriptor> &Instance::bindPins() {
    pins_.clear();
    PinDescriptor d;
    // Stops at pinCount_ or at the first pin the module does not describe, so pins after a gap are
    // never bound.
    while (static_cast<int32_t>(pins_.size()) < pinCount_ &&
           describePin(static_cast<int32_t>(pins_.size()), d))
        pins_.push_back(d);
    texts_.resize(pins_.size());
    for (size_t i = 0; i < pins_.size(); ++i) {
        // Only text pins with a default are written here, each through setText so it gets its own
        // copy.
        if (pins_[i].datatype == WL_TYPE_TEXT && pins_[i].defaultValue != nullptr)
            setText(static_cast<int32_t>(i), pins_[i].defaultValue);
    }
    writeStreamVariables();
    return pins_;
}

int Instance::findPin(const std::string &name) const {
    for (size_t i = 0; i < pins_.size(); ++i)
        if (pins_[i].name != nullptr && name == pins_[i].name)
            return static_cast<int>(i);
    return -1;
}

void Instance::writeStreamVariables() {
    for (size_t i = 0; i < pins_.size(); ++i) {
        // A stream pin's variable is taken to hold a float pointer; buffer() makes the buffer if
        // the pin had none.
        if (pins_[i].datatype == WL_TYPE_STREAM && pins_[i].variable != nullptr)
            *static_cast<float **>(pins_[i].variable) = buffer(static_cast<int32_t>(i)).data();
    }
}

void Instance::open() { dispatch(WL_REQ_OPEN); }

int32_t Instance::close() { return dispatch(WL_REQ_CLOSE); }

SampleBuffer &Instance::buffer(int32_t pin) {
    // Made on first use: a host may keep far more pins than anyone asks about.
    auto &slot = buffers_[pin];
    if (slot == nullptr)
        slot = std::make_unique<SampleBuffer>(static_cast<size_t>(blockSize_ > 0 ? blockSize_ : 0),
                                              placement_, pin);
    return *slot;
}

void Instance::setStream(int32_t pin, float value) {
    auto &b = buffer(pin);
    std::fill(b.begin(), b.end(), value);
}

void Instance::setList(int32_t pin, uint16_t choice) {
    // pins_.at throws std::out_of_range for a pin bindPins did not record; the choice is written
    // as its raw 16 bits.
    void *variable = pins_.at(static_cast<size_t>(pin)).variable;
    if (variable != nullptr)
        std::memcpy(variable, &choice, sizeof choice);
}

void Instance::setText(int32_t pin, const char *text) {
    size_t i = static_cast<size_t>(pin);
    void *variable = pins_.at(i).variable;
    if (text == nullptr) {
        texts_[i].reset();
    } else {
        // Each text lives in its own heap string, so the pointer given to the module survives
        // texts_ growing, until this pin's text is set again.
        texts_[i] = std::make_unique<std::string>(text);
    }
    if (variable != nullptr)
        *static_cast<const char **>(variable) = texts_[i] ? texts_[i]->c_str() : nullptr;
}

void Instance::sendEvent(int32_t type, intptr_t target, int32_t value, int16_t value2) {
    HostEvent event{};
    event.timestamp = clock_;
    event.type = type;
    event.value = value;
    event.value2 = value2;
    event.target = target;
    // record_ is dereferenced directly, so this needs a live instance: after create and before
    // close.
    callModule(ModuleCall::Kind::Event, type, [&] { record_->event(record_->object, &event); });
}

void Instance::pinChanged(int32_t pin, int32_t status) {
    sendEvent(WL_EVENT_PIN_STATUS, pin, status);
}

void Instance::process(int32_t offset, int32_t count) {
    // The entry is read anew on every call: request 22 may have changed it.
    callModule(
        ModuleCall::Kind::Process, 0, [&] { record_->process(record_->object, offset, count); },
        offset, count);
    // A count of zero or less leaves the clock where it was.
    if (count > 0)
        clock_ += count;
}

void Instance::processBlock(const std::vector<int32_t> &slices) {
    if (slices.empty()) {
        process(0, blockSize_);
        return;
    }
    // Offsets are running sums of the slices: {256, 768} calls at offsets 0 and 256, and the clock
    // advances by 1024.
    int32_t offset = 0;
    for (int32_t count : slices) {
        process(offset, count);
        offset += count;
    }
}

} // namespace wl::standin
