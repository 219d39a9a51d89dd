// ModuleBase and Pin, driven through the InstanceRecord entries by the
// stand-in host, as the real host would drive them.
#include "framework/module_base.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <vector>

#include "standin/standin_host.h"

namespace {

// The datatype and flags that ProbeModule reports for one pin index; the direction and name are
// the same for every pin.
struct PinShape {
    int32_t datatype;
    int32_t flags;
};

// A module whose pins and reactions a test chooses, and which records what
// the framework asks of it.
class ProbeModule : public wl::ModuleBase {
  public:
    using ModuleBase::ModuleBase;
    // The count is shared by every ProbeModule, so tests compare it before and after a close
    // rather than with a fixed number.
    ~ProbeModule() override { ++destroyed; }

    // Every index the framework asks about is recorded, out-of-range ones included, so
    // CreatePinsTable can compare the exact order of questions. Any index outside shapes, negative
    // ones too, is refused with false.
    bool describePin(int32_t index, PinDescriptor *d) override {
        describeCalls.push_back(index);
        if (index < 0 || index >= static_cast<int32_t>(shapes.size()))
            return false;
        d->datatype = shapes[static_cast<size_t>(index)].datatype;
        d->flags = shapes[static_cast<size_t>(index)].flags;
        d->direction = WL_DIR_INPUT;
        d->name = "probe";
        return true;
    }
    // The pin and status are recorded before any throw, so ExceptionsStopAtTheEntries can tell
    // that the handler really ran.
    void onPinStatusChange(wl::Pin &pin) override {
        changes.push_back({pin.index, pin.status});
        if (throwOnChange)
            throw std::runtime_error("module fault");
    }
    void onRequest8() override { ++request8; }
    void onRequest12(int32_t index, void *ptr) override {
        request12Index = index;
        request12Ptr = ptr;
    }
    void onDataMessage(int32_t timestamp, int32_t value, int16_t value2) override {
        data = {timestamp, value, value2};
    }

    // A process routine with the raw entry signature that does nothing, distinct from
    // processNothing, so setProcessRoutine sees a real change.
    static void HOST_CALL otherRoutine(void *, int32_t, int32_t) {}
    // routine and unregisteredRoutine have identical bodies and differ only in whether a test
    // registers them. The run count therefore shows whether the event dispatcher checks
    // registration or calls any pointer it is given.
    static void routine(wl::ModuleBase &m) { ++static_cast<ProbeModule &>(m).routineRuns; }
    static void unregisteredRoutine(wl::ModuleBase &m) {
        ++static_cast<ProbeModule &>(m).routineRuns;
    }
    using ModuleBase::registerRoutine;

    // shapes is static because makeProbe builds the module inside the host's create, before a test
    // can reach the instance. make assigns shapes before that call.
    static std::vector<PinShape> shapes;
    static int destroyed;
    bool throwOnChange = false;
    std::vector<int32_t> describeCalls;
    std::vector<std::pair<int32_t, int32_t>> changes;
    int request8 = 0;
    int32_t request12Index = 0;
    void *request12Ptr = nullptr;
    std::vector<int32_t> data;
    int routineRuns = 0;
};
std::vector<PinShape> ProbeModule::shapes;
int ProbeModule::destroyed = 0;

InstanceRecord *HOST_CALL makeProbe(int32_t, int32_t, HostCallback callback, intptr_t hostValue) {
    return (new ProbeModule(callback, hostValue))->record();
}

const wl::standin::Exports kProbeExports{nullptr, &makeProbe};

class ModuleBaseTest : public ::testing::Test {
  protected:
    void make(int32_t hostPins, std::vector<PinShape> shapes = {}, bool withCallback = true) {
        ProbeModule::shapes = std::move(shapes);
        host = std::make_unique<wl::standin::Instance>(kProbeExports, hostPins);
        ASSERT_TRUE(host->create(0, 1, withCallback));
    }
    ProbeModule &module() {
        // The record stores a ModuleBase pointer, so the cast goes to ModuleBase first and only
        // then down to ProbeModule. A direct cast from the stored pointer would be wrong if the
        // base sat at a non-zero offset.
        return *static_cast<ProbeModule *>(static_cast<wl::ModuleBase *>(host->record()->object));
    }
    // Counts how many times the module has called back into the host with this request code, as
    // logged in host->requests.
    int countRequests(int32_t request) const {
        int n = 0;
        for (const auto &r : host->requests)
            n += r.request == request;
        return n;
    }
    std::unique_ptr<wl::standin::Instance> host;
};

// A record straight from creation should carry the fixed four-byte signature, version 1, and the
// host's own address as hostValue. Its object is the module, every reserved word is zero, and the
// defaults are 44100 Hz and 1024 samples with no pins.
TEST_F(ModuleBaseTest, FreshInstanceRecordAndDefaults) {
    make(4);
    const InstanceRecord &r = *host->record();
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&r);
    EXPECT_EQ(bytes[0], 0x4C);
    EXPECT_EQ(bytes[1], 0x50);
    EXPECT_EQ(bytes[2], 0x4C);
    EXPECT_EQ(bytes[3], 0x57);
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(r.hostValue, reinterpret_cast<intptr_t>(host.get()));
    EXPECT_EQ(r.object, static_cast<wl::ModuleBase *>(&module()));
    EXPECT_EQ(r.reserved0, 0);
    for (int32_t word : r.reserved)
        EXPECT_EQ(word, 0);
    EXPECT_FLOAT_EQ(module().getSampleRate(), 44100.0f);
    EXPECT_EQ(module().getBlockSize(), 1024);
    EXPECT_EQ(module().pinCount(), 0);
    // The process entry is called before open, when no pins exist yet; it must make no request of
    // the host.
    host->process(0, 16); // before open: the entry does nothing
    EXPECT_TRUE(host->requests.empty());
}

// The sample rate travels in the float argument and the block size in the integer argument.
// Describing a pin answers 1 for a described index and 0 past the end.
TEST_F(ModuleBaseTest, DispatcherRequests) {
    make(4, {{WL_TYPE_INT32, 0}});
    EXPECT_EQ(host->dispatch(WL_REQ_SET_SAMPLE_RATE, 0, 0, nullptr, 500.0f), 0);
    EXPECT_FLOAT_EQ(module().getSampleRate(), 500.0f);
    EXPECT_EQ(host->dispatch(WL_REQ_SET_BLOCK_SIZE, 0, 256), 0);
    EXPECT_EQ(module().getBlockSize(), 256);

    PinDescriptor d{};
    EXPECT_EQ(host->dispatch(WL_REQ_DESCRIBE_PIN, 0, 0, &d), 1);
    EXPECT_EQ(d.datatype, WL_TYPE_INT32);
    EXPECT_EQ(host->dispatch(WL_REQ_DESCRIBE_PIN, 1, 0, &d), 0);

    int marker = 0;
    // REQUEST8 takes no arguments, while REQUEST12 passes its index and pointer to the module
    // unchanged; both answer 0.
    EXPECT_EQ(host->dispatch(WL_REQ_REQUEST8), 0);
    EXPECT_EQ(host->dispatch(WL_REQ_REQUEST12, 9, 0, &marker), 0);
    EXPECT_EQ(module().request8, 1);
    EXPECT_EQ(module().request12Index, 9);
    EXPECT_EQ(module().request12Ptr, &marker);

    // Unknown codes, including negatives and both 32-bit extremes, must answer 0 and leave the
    // rate, block size, pins and host log exactly as they were.
    for (int32_t request : {4, 5, 7, 9, 10, 11, 13, -1, INT32_MIN, INT32_MAX})
        EXPECT_EQ(host->dispatch(request, 1, 2, &marker, 3.0f), 0) << request;
    EXPECT_FLOAT_EQ(module().getSampleRate(), 500.0f);
    EXPECT_EQ(module().getBlockSize(), 256);
    EXPECT_EQ(module().pinCount(), 0);
    EXPECT_TRUE(host->requests.empty());
}

// The close entry answers 1 and destroys the module exactly once.
TEST_F(ModuleBaseTest, CloseReturnsOneAndDestroys) {
    make(4);
    int before = ProbeModule::destroyed;
    EXPECT_EQ(host->close(), 1);
    EXPECT_EQ(ProbeModule::destroyed, before + 1);
}

// Setting processNothing on a fresh module sends no notice. Installing otherRoutine sends one
// notice and writes it into the record, and installing the same routine again sends nothing more,
// so the host hears only of real changes.
TEST_F(ModuleBaseTest, ProcessRoutineChangeNotifiesOnce) {
    make(4);
    module().setProcessRoutine(&wl::ModuleBase::processNothing);
    EXPECT_EQ(countRequests(WL_HOST_PROCESS_CHANGED), 0);
    module().setProcessRoutine(&ProbeModule::otherRoutine);
    EXPECT_EQ(countRequests(WL_HOST_PROCESS_CHANGED), 1);
    EXPECT_EQ(host->record()->process, &ProbeModule::otherRoutine);
    module().setProcessRoutine(&ProbeModule::otherRoutine);
    EXPECT_EQ(countRequests(WL_HOST_PROCESS_CHANGED), 1);
}

// A status event before open is dropped, since there are no pins yet. After open, the handler sees
// WL_STATUS_CHANGED, yet the pin reads 0 once the handler returns, while status 2 stays on the
// pin.
TEST_F(ModuleBaseTest, PinStatusEvents) {
    make(3, {{WL_TYPE_INT32, 0}, {WL_TYPE_LIST, 0}});
    host->pinChanged(0, 1); // before open: no pins yet
    EXPECT_TRUE(module().changes.empty());
    host->open();

    host->pinChanged(1, WL_STATUS_CHANGED);
    ASSERT_EQ(module().changes.size(), 1u);
    EXPECT_EQ(module().changes[0], std::make_pair(1, 1));
    EXPECT_EQ(module().pin(1).status, 0);
    host->pinChanged(0, 2);
    EXPECT_EQ(module().pin(0).status, 2);

    // Pin 2 is kept by the host but never described, so never initialised.
    for (intptr_t target : {intptr_t{-1}, intptr_t{2}, intptr_t{3}, intptr_t{INT32_MAX}})
        host->sendEvent(WL_EVENT_PIN_STATUS, target, 1);
    EXPECT_EQ(module().changes.size(), 2u);

    // A data event carries the host's current clock as its timestamp, followed by the event's two
    // values.
    host->sendEvent(WL_EVENT_DATA, 0, 77, 5);
    EXPECT_EQ(module().data, (std::vector<int32_t>{host->clock(), 77, 5}));
    host->sendEvent(99, 0, 1); // unknown type: ignored
    EXPECT_EQ(module().changes.size(), 2u);
}

// Only a pointer registered beforehand may run. An unregistered routine, a null pointer and an
// arbitrary integer are all ignored, so the run count stays at 1.
TEST_F(ModuleBaseTest, RoutineEventsRunOnlyRegisteredRoutines) {
    make(1);
    ASSERT_TRUE(module().registerRoutine(&ProbeModule::routine));
    host->sendEvent(WL_EVENT_RUN_ROUTINE, reinterpret_cast<intptr_t>(&ProbeModule::routine));
    EXPECT_EQ(module().routineRuns, 1);
    host->sendEvent(WL_EVENT_RUN_ROUTINE,
                    reinterpret_cast<intptr_t>(&ProbeModule::unregisteredRoutine));
    host->sendEvent(WL_EVENT_RUN_ROUTINE, 0);
    host->sendEvent(WL_EVENT_RUN_ROUTINE, 12345);
    EXPECT_EQ(module().routineRuns, 1);
}

// describeCalls is the exact sequence of indices that describePin should be asked. initialised is
// how many pins should be set up once open has run.
struct CreatePinsCase {
    const char *what;
    int32_t hostPins;
    std::vector<PinShape> shapes;
    std::vector<int32_t> describeCalls;
    int32_t initialised;
};

// Take the first case. Indices 0 to 3 are asked in turn, and 3 is refused because there are only
// three shapes. Then 2 is asked again; it is the repeating stream, and it fills host pins 2 to 4,
// giving 5 pins. When nothing can be set up, the second question is for -1, which describePin
// refuses.
TEST_F(ModuleBaseTest, CreatePinsTable) {
    const CreatePinsCase cases[] = {
        {"repeating stream fills the host's extra pins",
         5,
         {{WL_TYPE_INT32, 0}, {WL_TYPE_LIST, 0}, {WL_TYPE_STREAM, WL_PIN_REPEATS}},
         {0, 1, 2, 3, 2},
         5},
        {"as many pins as the host keeps: no repeats",
         2,
         {{WL_TYPE_INT32, 0}, {WL_TYPE_STREAM, WL_PIN_REPEATS}},
         {0, 1, 2, 1},
         2},
        {"no repeat flag: extra host pins stay uninitialised",
         4,
         {{WL_TYPE_INT32, 0}},
         {0, 1, 0},
         1},
        {"host keeps no pins", 0, {{WL_TYPE_INT32, 0}}, {0, -1}, 0},
        {"module describes no pins", 3, {}, {0, -1}, 0},
        {"negative pin count counts as none", -5, {{WL_TYPE_INT32, 0}}, {0, -1}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        make(c.hostPins, c.shapes);
        host->open();
        EXPECT_EQ(module().describeCalls, c.describeCalls);
        EXPECT_EQ(module().initialisedPinCount(), c.initialised);
        // Closing each case destroys its module before the next make replaces the host.
        host->close();
    }
}

// Each repeated stream pin gets its own variable, pointing at its own storage, and its own host
// buffer. The host is asked for one buffer per stream pin, in the order 2, 3, 4.
TEST_F(ModuleBaseTest, RepeatedStreamPinsGetTheirOwnBuffers) {
    make(5, {{WL_TYPE_INT32, 0}, {WL_TYPE_LIST, 0}, {WL_TYPE_STREAM, WL_PIN_REPEATS}});
    host->open();
    for (int32_t j : {2, 3, 4}) {
        const wl::Pin &p = module().pin(j);
        EXPECT_EQ(p.datatype, WL_TYPE_STREAM);
        EXPECT_EQ(p.variable, &p.storage);
        EXPECT_EQ(p.storage.address, host->buffer(j).data());
    }
    std::vector<int32_t> bufferAsks;
    for (const auto &r : host->requests)
        if (r.request == WL_HOST_PIN_BUFFER)
            bufferAsks.push_back(r.index);
    EXPECT_EQ(bufferAsks, (std::vector<int32_t>{2, 3, 4}));
    // Storage-backed list and 32-bit pins start at zero in their own storage.
    EXPECT_EQ(module().pin(0).variable, &module().pin(0).storage);
    EXPECT_EQ(module().pin(1).storage.u16, 0);
}

// A second open builds the pins again, still two of them, and events keep reaching pin 1.
TEST_F(ModuleBaseTest, SecondOpenReplacesThePins) {
    make(3, {{WL_TYPE_INT32, 0}, {WL_TYPE_BYTE, 0}});
    host->open();
    host->open(); // LeakSanitizer reports the first array if it leaks
    EXPECT_EQ(module().initialisedPinCount(), 2);
    host->pinChanged(1, 2);
    EXPECT_EQ(module().pin(1).status, 2);
}

// With INT32_MAX host pins the pin array cannot be allocated. The module is left with no pins,
// ignores pin events, survives a processed block, and still closes with 1.
TEST_F(ModuleBaseTest, UnallocatablePinArrayLeavesNoPins) {
    make(INT32_MAX, {{WL_TYPE_INT32, 0}});
    host->open();
    EXPECT_EQ(module().pinCount(), 0);
    host->pinChanged(0, 1);
    EXPECT_TRUE(module().changes.empty());
    host->processBlock();
    EXPECT_EQ(host->close(), 1);
}

// With no host callback, every call to the host yields 0. setProcessRoutine and open send nothing,
// and open builds no pins because the pin count it is told is 0.
TEST_F(ModuleBaseTest, NullCallbackYieldsZeroes) {
    make(4, {{WL_TYPE_STREAM, 0}}, /*withCallback=*/false);
    EXPECT_EQ(module().sampleClock(), 0);
    EXPECT_EQ(module().callHost(WL_HOST_PIN_COUNT, 0, 0, nullptr, 0.0f), 0);
    module().setProcessRoutine(&ProbeModule::otherRoutine);
    host->open();
    EXPECT_EQ(module().pinCount(), 0);
    EXPECT_TRUE(host->requests.empty());
}

// The throw inside the handler is caught at the entry: the handler ran once and the host call
// returns normally.
TEST_F(ModuleBaseTest, ExceptionsStopAtTheEntries) {
    make(2, {{WL_TYPE_INT32, 0}});
    host->open();
    module().throwOnChange = true;
    host->pinChanged(0, 1); // must not unwind into the host
    EXPECT_EQ(module().changes.size(), 1u);
}

} // namespace
