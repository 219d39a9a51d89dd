// What the relay spends on one incoming OSC message before it acts: decoding
// the datagram and matching its address against the addresses it knows (64
// here), for a plain address, patterns, messages in a bundle and a pattern
// made to be slow. Beside it, in the same run and timed the same way, the
// least any receiver does: copy the datagram into a buffer of its own. After Google Benchmark's
// lines it prints ns per message (the fastest repetition, with
// --benchmark_repetitions=N), the ratio to that copy, and the share of the
// relay's budget of 20 us a message (50,000 messages a second on one core).
#include "osc/address_pattern.h"
#include "osc/packet.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using namespace wl::osc;

constexpr double kBudgetNs = 1e9 / 50000;

// The relay's known addresses: mapped control-surface ones and /farcue/NAME.
struct Known {
    Known() {
        for (int i = 0; i < 32; ++i) {
            addresses.push_back("/1/push" + std::to_string(i + 1));
            addresses.push_back("/farcue/event" + std::to_string(i));
        }
        lookup.insert(addresses.begin(), addresses.end());
    }
    std::vector<std::string> addresses;
    std::unordered_set<std::string> lookup;
};

Bytes encoded(const Packet &p) {
    Bytes out;
    encode(p, out);
    return out;
}

Bytes press(const char *address) {
    return encoded(Packet::of(Message{address, {Argument::int32(1)}}));
}

// Decodes and matches as the relay does: a plain address is looked up, a
// pattern is tried against every known address. Returns the matches.
size_t decodeAndMatch(const Known &known, const Bytes &datagram) {
    const DecodeResult r = decode(datagram);
    size_t matches = 0;
    forEachMessage(r.packet, [&](const Message &m, TimeTag) {
        const AddressPattern pattern(m.address);
        if (pattern.isLiteral()) {
            matches += known.lookup.count(m.address);
            return;
        }
        for (const std::string &address : known.addresses)
            matches += pattern.matches(address) ? 1 : 0;
    });
    return matches;
}

void copyDatagram(benchmark::State &state) {
    const Bytes datagram = press("/farcue/event7");
    Bytes buffer;
    for (auto _ : state) {
        buffer.assign(datagram.begin(), datagram.end());
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
}

void decodeOnly(benchmark::State &state) {
    const Bytes datagram = press("/farcue/event7");
    for (auto _ : state)
        benchmark::DoNotOptimize(decode(datagram).ok());
}

void decodeMatch(benchmark::State &state, const Bytes &datagram, int messages) {
    const Known known;
    if (decodeAndMatch(known, datagram) == 0) {
        state.SkipWithError("no known address matches");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(decodeAndMatch(known, datagram));
    state.counters["messages"] = messages;
}

std::vector<Packet> presses(int n) {
    std::vector<Packet> out;
    for (int i = 0; i < n; ++i)
        out.push_back(
            Packet::of(Message{"/farcue/event" + std::to_string(i), {Argument::int32(i % 2)}}));
    return out;
}

// The fastest repetition of each benchmark, per message, then the table.
class Reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0)
                continue;
            const auto messages = run.counters.find("messages");
            const double perRun = messages != run.counters.end() ? messages->second.value : 1.0;
            const double ns =
                run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations) / perRun;
            const std::string name = run.run_name.function_name;
            if (!fastest.count(name))
                order.push_back(name);
            double &best = fastest.emplace(name, ns).first->second;
            best = std::min(best, ns);
        }
    }
    std::map<std::string, double> fastest;
    std::vector<std::string> order;
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    const Bytes plain = press("/farcue/event7");
    const Bytes pattern = press("/farcue/event{7,12}");
    const Bytes glob = press("/1/push[1-4]*");
    const Bytes bundle = encoded(Packet::bundle(TimeTag::immediately(), presses(8)));
    // A pattern built to be slow: as many wildcards as a pattern may hold,
    // each able to match at every place.
    std::string slow = "/farcue/";
    for (size_t i = 1; i < AddressPattern::kMaxWildcards; ++i)
        slow += "{e,}";
    const Bytes hostile = press((slow + "*").c_str());
    benchmark::RegisterBenchmark("copy_datagram", copyDatagram);
    benchmark::RegisterBenchmark("decode_message", decodeOnly);
    benchmark::RegisterBenchmark("decode_match_plain", decodeMatch, plain, 1);
    benchmark::RegisterBenchmark("decode_match_choice", decodeMatch, pattern, 1);
    benchmark::RegisterBenchmark("decode_match_glob", decodeMatch, glob, 1);
    benchmark::RegisterBenchmark("decode_match_bundle_of_8", decodeMatch, bundle, 8);
    benchmark::RegisterBenchmark("decode_match_hostile", decodeMatch, hostile, 1);

    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto base = reporter.fastest.find("copy_datagram");
    if (base == reporter.fastest.end())
        return 0;
    std::printf("\n%-26s %12s %12s %14s\n", "per message", "ns", "x copy", "% of 20 us");
    for (const std::string &name : reporter.order) {
        const double ns = reporter.fastest[name];
        std::printf("%-26s %12.1f %12.1f %14.3f\n", name.c_str(), ns, ns / base->second,
                    100.0 * ns / kBudgetNs);
    }
    return 0;
}
