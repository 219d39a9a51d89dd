// Many instances of the module, one after another and side by side; those
// side by side are each run alone afterwards, on the same input.
#include "userinput/numbers.h"
#include "wlhost/validate/cases.h"

namespace wl::host::validate {

void instancesInARowCase(CaseContext &c) {
    Random &r = c.random;
    for (int n = 0; n < 150; ++n) {
        const int32_t block = r.between(1, 300);
        auto instance = makeInstance(c.exports, 44100.0f, block);
        const PinLayout l = layoutOf(instance->pins());
        openForRun(*instance, l, randomText(r, c.textTag));
        randomPinChange(*instance, l, r, c.textTag);
        processChecked(*instance, l, r, "of instance " + std::to_string(n) + " made in a row");
        if (instance->close() != 1)
            fail("the close request of instance " + std::to_string(n) + " does not return 1");
    }
}

namespace {

// One of the instances side by side: what the host did to it, and what came out.
struct Member {
    std::unique_ptr<Instance> instance;
    PinLayout l;
    int32_t block = 0;
    std::string text;
    std::vector<HostStep> steps;
    std::map<int32_t, std::vector<float>> out;
};

void runStep(Member &m, HostStep step, const std::string &where, bool keep) {
    runHostStep(*m.instance, m.l, step, true, where);
    for (int32_t pin : m.l.outputs) {
        const auto &buffer = m.instance->buffer(pin);
        m.out[pin].insert(m.out[pin].end(), buffer.begin(), buffer.end());
    }
    if (keep)
        m.steps.push_back(std::move(step));
}

} // namespace

void instancesSideBySideCase(CaseContext &c) {
    Random &r = c.random;
    std::vector<Member> members(24);
    for (Member &m : members) {
        m.block = r.between(16, 512);
        m.text = randomText(r, c.textTag);
        m.instance = makeInstance(c.exports, 48000.0f, m.block);
        m.l = layoutOf(m.instance->pins());
        openForRun(*m.instance, m.l, m.text);
    }
    const std::string of = " of " + std::to_string(members.size()) + " side by side";
    for (int round = 0; round < 12; ++round)
        for (size_t n = 0; n < members.size(); ++n)
            runStep(members[n], drawHostStep(members[n].l, r, c.textTag, members[n].block, 0.3),
                    "of instance " + std::to_string(n) + of, true);
    // Closed in random order; the others must go on working meanwhile.
    std::vector<size_t> open(members.size());
    for (size_t n = 0; n < open.size(); ++n)
        open[n] = n;
    while (!open.empty()) {
        const auto k = static_cast<size_t>(r.between(0, static_cast<int32_t>(open.size()) - 1));
        if (members[open[k]].instance->close() != 1)
            fail("a close request does not return 1");
        open.erase(open.begin() + static_cast<long>(k));
        for (size_t n : open)
            runStep(members[n], drawHostStep(members[n].l, r, c.textTag, members[n].block, 0.0),
                    "of instance " + std::to_string(n) + " after another closed", true);
    }
    // Each alone, the same steps: state one instance shares with another
    // shows as a difference, whether or not open resets it.
    for (size_t n = 0; n < members.size(); ++n) {
        Member alone;
        alone.block = members[n].block;
        alone.instance = makeInstance(c.exports, 48000.0f, alone.block);
        alone.l = members[n].l;
        openForRun(*alone.instance, alone.l, members[n].text);
        for (const HostStep &step : members[n].steps)
            runStep(alone, step, "of instance " + std::to_string(n) + " run alone", false);
        if (alone.instance->close() != 1)
            fail("a close request does not return 1");
        for (int32_t pin : alone.l.outputs) {
            const auto &together = members[n].out.at(pin), &solo = alone.out.at(pin);
            for (size_t i = 0; i < solo.size(); ++i)
                if (!sameBits(together[i], solo[i]))
                    fail(pinName(alone.l, pin) + ": instance " + std::to_string(n) + of +
                         " gives " + input::formatSample(together[i]) + " at frame " +
                         std::to_string(i) + ", but " + input::formatSample(solo[i]) +
                         " when it runs alone on the same input: instances share state");
        }
    }
}

} // namespace wl::host::validate
