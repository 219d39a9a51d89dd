// The relay's whole handling of packets, as the network side feeds it, with
// no sockets: the sender's rights and rate, decoding, matching against the
// known addresses, holding timed bundles and carrying them out, acting on a
// recording channel, logging and replying.
//
// Input: one byte of settings (bit 0 replies, bit 1 --names and --map in
// force, bit 2 JSON log, bit 3 set and reset calls fail, bit 4 the sender is
// outside --allow), then packets, each as a 16-bit little-endian size, one
// byte of clock advance (in 10 ms) before it, and its bytes. The clock
// starts at 1.8e9 s (2027), so seeds hold bundles due a little after it.
//
// Beyond no crash: the replies to a packet never outgrow it, every channel
// opened is closed, held bundles stay within their bound, and every held
// message is carried out once its time has passed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "farcuerelay/limits.h"
#include "farcuerelay/relay.h"
#include "tests/support/relay_stand_ins.h"

namespace {

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "fuzz_relay: %s\n", what.c_str());
    std::abort();
}

class MeasuredReplies final : public wl::relay::ReplySink {
  public:
    size_t bytes = 0;
    void reply(const wl::relay::Source &, const wl::osc::Bytes &message) override {
        bytes += message.size();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t flags = data[0];
    wl::relay::RelaySettings s;
    s.reply = (flags & 1) != 0;
    if ((flags & 2) != 0) {
        s.nameGlobs = {"GO", "STOP", "St[a-z]ge*", "?"};
        s.mappings = {{"/1/push1", "GO"},
                      {"/1/push2", "STOP"},
                      {"/2/fader", "Stage Left"},
                      {"/1/push3", "A", wl::relay::Trigger::Toggle}};
    }
    s.rate = 200;
    wl::test::ManualClock clock;
    wl::test::RecordingEventChannel channel;
    channel.events = {"GO", "STOP", "Stage Left", "A"};
    channel.callsWork = (flags & 8) == 0;
    channel.testsWork = (flags & 32) == 0;
    MeasuredReplies replies;
    wl::test::KeptLog log(clock, (flags & 4) != 0);
    wl::relay::Relay relay(s, channel, clock, log, &replies);
    wl::relay::Source source;
    source.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    if ((flags & 16) != 0)
        source.address[12] = 10;
    source.text = "udp 127.0.0.1:5000";

    size_t at = 1;
    while (at + 3 <= size) {
        const size_t n = data[at] | static_cast<size_t>(data[at + 1]) << 8;
        clock.advance(data[at + 2] * 0.01);
        at += 3;
        const size_t take = n < size - at ? n : size - at;
        relay.runDue();
        replies.bytes = 0;
        relay.receive(data + at, take, source);
        if (replies.bytes > take)
            fail("replies of " + std::to_string(replies.bytes) + " bytes to a packet of " +
                 std::to_string(take));
        at += take;
        if (channel.openHandles != 0)
            fail("a channel was left open");
        if (relay.pendingBundles() > wl::relay::kMaxPendingBundles)
            fail("more timed bundles held than the bound");
    }
    // Everything held is due within the hour: carried out once it has passed.
    clock.advance(wl::relay::kMaxAheadSeconds + 1);
    relay.runDue();
    if (relay.pendingBundles() != 0)
        fail("held bundles left after their time");
    if (channel.openHandles != 0)
        fail("a channel was left open");
    return 0;
}
