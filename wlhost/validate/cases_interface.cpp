// The exports, the instance record and the pin descriptions.
#include <climits>
#include <cstring>
#include <set>

#include "userinput/numbers.h"
#include "wlhost/platform.h"
#include "wlhost/validate/cases.h"
#include "wlhost/validate/crash_report.h"

namespace wl::host::validate {

// Checks getModuleProperties and makeModule against the module count. Index 0 must return 1 and
// write every field. Every index from the first missing one, and -1 and INT_MAX, must return 0 and
// leave name, id and about untouched. makeModule must give null for those indices and for kinds
// other than 1 at index 0.
void exportsCase(CaseContext &c) {
    const Exports &e = c.exports;
    // A sentinel compared by address, not by text: a field still holding this pointer after the
    // call was never written.
    static const char untouched[] = "wlhost: not written";
    auto prefilled = [](int32_t flags) {
        ModuleProperties p{};
        p.name = p.id = p.about = untouched;
        p.flags = flags;
        return p;
    };
    // The two records start with different flags, so after the calls they are equal only if the
    // module wrote flags in both; flags left alone keep their different prefills.
    ModuleProperties first = prefilled(0x5A5A5A5A), second = prefilled(0x3C3C3C3C);
    if (e.getModuleProperties(0, &first) != 1 || e.getModuleProperties(0, &second) != 1)
        fail("getModuleProperties(0) does not return 1");
    // Only the name must also be non-empty; id and about need only have been written.
    if (first.name == nullptr || first.name == untouched || *first.name == '\0' ||
        first.id == nullptr || first.id == untouched || first.about == nullptr ||
        first.about == untouched)
        fail("getModuleProperties(0) leaves name, identifier or about unwritten");
    if (first.flags != second.flags)
        fail("getModuleProperties(0) leaves flags unwritten");
    // Counts modules upward from index 1 until the first index that returns 0, stopping at 256.
    // For a library with 3 modules, index 3 returns 0 and count ends at 3, the first index with no
    // module.
    int32_t count = 1;
    while (count < 256) {
        ModuleProperties p = prefilled(0);
        if (e.getModuleProperties(count, &p) == 0)
            break;
        ++count;
    }
    // For an index with no module, the call must return 0 both times and leave every pointer at
    // the sentinel. Flags must still be written, to the same value in both records.
    for (int32_t index : {count, -1, INT_MAX}) {
        ModuleProperties p = prefilled(0x5A5A5A5A), q = prefilled(0x3C3C3C3C);
        const std::string call = "getModuleProperties(" + std::to_string(index) + ")";
        if (e.getModuleProperties(index, &p) != 0 || e.getModuleProperties(index, &q) != 0)
            fail(call + " answers for a module that does not exist");
        if (p.name != untouched || p.id != untouched || p.about != untouched)
            fail(call + " writes name, identifier or about for a module that does not exist");
        if (p.flags != q.flags)
            fail(call + " leaves flags unwritten");
    }
    struct Make {
        int32_t index, kind;
    };
    // Each pair of index and kind here must make create fail. On an unexpected success the probe
    // is opened before the failure is raised.
    for (Make m : {Make{count, 1}, Make{-1, 1}, Make{0, 0}, Make{0, 2}, Make{0, -1}}) {
        Instance probe(e);
        if (probe.create(m.index, m.kind)) {
            probe.open();
            fail("makeModule(" + std::to_string(m.index) + ", " + std::to_string(m.kind) +
                 ") makes an instance; it should give null");
        }
    }
}

// Two instances made side by side must get distinct records and objects. The record must stay
// valid through process calls before open and keep its object across open. Its process entry may
// change at open only if the module sent WL_HOST_PROCESS_CHANGED during open.
void recordCase(CaseContext &c) {
    Instance a(c.exports, kHostPins, 512), b(c.exports, kHostPins, 512);
    if (!a.create() || !b.create())
        fail("makeModule(0, 1) gave no instance");
    checkRecord(a, "after makeModule");
    if (a.record() == b.record() || a.record()->object == b.record()->object)
        fail("two instances share a record or an object");
    // Before open the process entry must be callable and do nothing.
    checkedProcess(a, 0, 512, "before open");
    // A slice at offset 100 of 7 frames, unlike the whole block just before.
    checkedProcess(a, 100, 7, "before open");
    checkRecord(a, "after process calls before open");
    a.setSampleRate(48000.0f);
    a.setBlockSize(512);
    const PinLayout l = layoutOf(a.bindPins());
    // Snapshots the process entry, the object and the request count, so that only requests made
    // during open are searched below.
    const ProcessEntry before = a.record()->process;
    void *object = a.record()->object;
    const size_t requestsBefore = a.requests.size();
    openForRun(a, l, randomText(c.random, c.textTag));
    checkRecord(a, "after open");
    if (a.record()->object != object)
        fail("the record's object changed at open");
    if (a.record()->process != before) {
        bool told = false;
        // Scans only the requests added since the snapshot, for the one that announces a changed
        // process entry.
        for (size_t i = requestsBefore; i < a.requests.size(); ++i)
            told = told || a.requests[i].request == WL_HOST_PROCESS_CHANGED;
        if (!told)
            fail("the process entry changed at open without host request 22");
    }
    // Outputs get a canary before the first block processed after open.
    fillOutputsWithCanary(a, l);
    processSlice(a, l, 0, 512, "after open");
    if (a.close() != 1)
        fail("the close request does not return 1");
}

void pinsCase(CaseContext &c) {
    Instance instance(c.exports, kHostPins, 256);
    if (!instance.create())
        fail("makeModule(0, 1) gave no instance");
    // Collects descriptors from index 0 until the first index that returns 0 or kHostPins is
    // reached. It then probes -1, the first missing index, INT_MAX and INT_MIN; each must return 0
    // and leave the descriptor unchanged.
    auto describeAll = [&](std::vector<PinDescriptor> &out) {
        out.clear();
        for (int32_t i = 0; i < kHostPins; ++i) {
            PinDescriptor d{};
            if (instance.dispatch(WL_REQ_DESCRIBE_PIN, i, 0, &d) == 0)
                break;
            out.push_back(d);
        }
        for (int32_t i : {-1, static_cast<int32_t>(out.size()), INT_MAX, INT_MIN}) {
            // The first missing index equals kHostPins when every slot answered, and is then not
            // probed.
            if (i == kHostPins)
                continue;
            PinDescriptor d;
            // Every byte, padding included, is filled with a pattern, so memcmp catches a write to
            // any part of the descriptor.
            std::memset(&d, 0xA5, sizeof d);
            const PinDescriptor copy = d;
            if (instance.dispatch(WL_REQ_DESCRIBE_PIN, i, 0, &d) != 0)
                fail("describePin(" + std::to_string(i) +
                     ") answers for a pin that does not exist");
            if (std::memcmp(&d, &copy, sizeof d) != 0)
                fail("describePin(" + std::to_string(i) +
                     ") writes into the descriptor of a pin that does not exist");
        }
    };
    std::vector<PinDescriptor> pins;
    describeAll(pins);
    if (pins.empty())
        fail("the module describes no pins");
    std::set<std::string> names;
    for (size_t i = 0; i < pins.size(); ++i) {
        const PinDescriptor &d = pins[i];
        std::string which = "pin " + std::to_string(i);
        if (d.name == nullptr || *d.name == '\0')
            fail(which + " has no name");
        which += std::string(" \"") + d.name + "\"";
        // A set insert returns false for a name seen before, so repeated names fail here.
        if (!names.insert(d.name).second)
            fail("two pins are named \"" + std::string(d.name) + "\"");
        if (d.direction != WL_DIR_INPUT && d.direction != WL_DIR_OUTPUT)
            fail(which + " has direction " + std::to_string(d.direction));
        // The accepted datatypes are the inclusive range from WL_TYPE_LIST to WL_TYPE_INT32.
        if (d.datatype < WL_TYPE_LIST || d.datatype > WL_TYPE_INT32)
            fail(which + " has datatype " + std::to_string(d.datatype));
        if (d.reserved != 0)
            fail(which + " writes the reserved field");
        // A list pin must yield at least one choice when its extra text is parsed.
        if (d.datatype == WL_TYPE_LIST && parseListChoices(d.extra).empty())
            fail(which + " is a list without choices");
        double v = 0;
        std::string why;
        // Only stream inputs with a default are checked. The default must parse as a number within
        // ±3.4e38, about the range of float; `why` receives the parser's reason.
        if (d.datatype == WL_TYPE_STREAM && d.direction == WL_DIR_INPUT &&
            d.defaultValue != nullptr &&
            !input::parseNumber(d.defaultValue, -3.4e38, 3.4e38, v, why))
            fail(which + " has the default \"" + d.defaultValue + "\", which is " + why);
    }
    instance.setSampleRate(44100.0f);
    instance.setBlockSize(256);
    const PinLayout l = layoutOf(instance.bindPins());
    openForRun(instance, l, randomText(c.random, c.textTag));
    std::vector<PinDescriptor> afterOpen;
    describeAll(afterOpen);
    if (afterOpen.size() != pins.size())
        fail("the module describes " + std::to_string(afterOpen.size()) + " pins after open, " +
             std::to_string(pins.size()) + " before");
    // A null name after open is compared as "", so it differs from the non-empty name read before
    // open.
    for (size_t i = 0; i < pins.size(); ++i)
        if (afterOpen[i].datatype != pins[i].datatype ||
            afterOpen[i].direction != pins[i].direction ||
            std::strcmp(afterOpen[i].name != nullptr ? afterOpen[i].name : "", pins[i].name) != 0)
            fail("pin " + std::to_string(i) + " is described differently after open");
}

namespace {

// A text the library handed out, as it read then.
struct KeptText {
    // Says which text this is in a failure message.
    std::string what; // "the about text of getModuleProperties(0)", say
    // The pointer exactly as the library handed it out; it is read again later.
    const char *text;
    // Its contents at the time it was kept, for comparison.
    std::string copy;
};

void keep(std::vector<KeptText> &texts, const std::string &what, const char *text) {
    // Null texts are skipped, since there would be nothing to read back.
    if (text != nullptr)
        texts.push_back({what, text, text});
}

// A text that may be garbage, fit to show: bytes outside printable ASCII
// as \xHH.
std::string shown(const std::string &text) {
    // Printable ASCII is kept as it is; any other byte is written as \x and two hex digits, high
    // nibble first. For example, byte 0x0A becomes \x0A.
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F) {
            out += ch;
        } else {
            static const char digits[] = "0123456789ABCDEF";
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// What the text reads now, through a copy that cannot fault; "" with
// `gone` when its memory is not there any more.
std::string readAgain(const KeptText &t, bool &gone) {
    // Reads one byte more than the kept copy, so a text that grew past its old end shows as
    // different. A text that shrank is cut at its first NUL.
    std::string now(t.copy.size() + 1, '\0');
    gone = !platform::readMemory(t.text, &now[0], now.size());
    const size_t end = now.find('\0');
    // With no NUL at all in the buffer, the whole longer buffer is returned, which cannot equal
    // the copy.
    return end == std::string::npos ? now : now.substr(0, end);
}

// An instance that runs a while and is gone, its pins' texts kept.
void runOneAndClose(CaseContext &c, std::vector<KeptText> &texts, const std::string &which) {
    auto instance = makeInstance(c.exports, 44100.0f, 256);
    const PinLayout l = layoutOf(instance->pins());
    // The pins' texts are kept before open, from the descriptors taken at layout time.
    for (size_t i = 0; i < l.pins.size(); ++i) {
        const std::string pin = "of pin " + std::to_string(i) + ", described by " + which;
        keep(texts, "the name " + pin, l.pins[i].name);
        keep(texts, "the default " + pin, l.pins[i].defaultValue);
        keep(texts, "the choices " + pin, l.pins[i].extra);
    }
    openForRun(*instance, l, randomText(c.random, c.textTag));
    // Three blocks, each after a random pin change, so the instance really runs before it is
    // closed.
    for (int block = 0; block < 3; ++block) {
        randomPinChange(*instance, l, c.random, c.textTag);
        processChecked(*instance, l, c.random, "of " + which);
    }
    if (instance->close() != 1)
        fail("the close request of " + which + " does not return 1");
}

} // namespace

// Keeps every text the library handed out, from getModuleProperties(0) and from the pins of two
// instances. Both instances are run and closed, and getModuleProperties is called again. Each kept
// pointer must then still be readable and read as it did when it was kept.
void textsKeptCase(CaseContext &c) {
    std::vector<KeptText> texts;
    ModuleProperties p{};
    if (c.exports.getModuleProperties(0, &p) != 1)
        fail("getModuleProperties(0) does not return 1");
    keep(texts, "the name given by getModuleProperties(0)", p.name);
    keep(texts, "the identifier given by getModuleProperties(0)", p.id);
    keep(texts, "the about text given by getModuleProperties(0)", p.about);
    runOneAndClose(c, texts, "an instance closed since");
    // More calls that may reuse a dead stack frame or a freed block.
    runOneAndClose(c, texts, "another instance closed since");
    ModuleProperties other{};
    // The result for index 1 is ignored; these calls exist only to give the library the chance to
    // reuse memory.
    c.exports.getModuleProperties(1, &other);
    c.exports.getModuleProperties(0, &other);
    // While this object lives, a crash during the read-back is reported as happening during this
    // activity.
    crash::Activity activity("reading again the texts the library handed out");
    for (const KeptText &t : texts) {
        bool gone = false;
        const std::string now = readAgain(t, gone);
        if (gone)
            fail(t.what + " (\"" + shown(t.copy) +
                 "\") points to memory that is no longer there: texts "
                 "must live as long as the library is loaded");
        if (now != t.copy)
            fail(t.what + " read \"" + shown(t.copy) + "\" then but \"" + shown(now) +
                 "\" after later "
                 "calls: texts must live as long as the library is loaded (one in a dead "
                 "stack frame, or in memory freed since?)");
    }
}

} // namespace wl::host::validate
