// The stream deframers. The input: a byte of options (bit 0: SLIP rather
// than length prefixes; bit 1: let the first byte decide), a byte that sets
// the packet limit (1 to 256), a byte that seeds the piece sizes, then the
// stream. Checked:
//   - the stream fed in pieces of varying sizes gives exactly what it gives
//     fed whole: the same packets, drops and break, in the same order;
//   - no packet is empty or beyond the limit;
//   - the stream's bytes, cut into packets and framed by appendFramed, come
//     back as exactly those packets, with nothing dropped, in any pieces.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "osc/stream_framing.h"

namespace {

using namespace wl::osc;

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "fuzz_osc_framing: %s\n", what);
    std::abort();
}

// Piece sizes from 1 to 17, from a small generator.
struct Pieces {
    uint32_t state;
    size_t next() {
        state = state * 1103515245u + 12345u;
        return 1 + (state >> 16) % 17;
    }
};

// Every step but NeedMore, as text: "P" and the packet's bytes, "D" or "B"
// and the reason.
std::vector<std::string> deframe(Deframer &d, const uint8_t *data, size_t size, Pieces *pieces,
                                 size_t limit) {
    std::vector<std::string> steps;
    while (size != 0) {
        size_t piece = pieces != nullptr ? std::min(pieces->next(), size) : size;
        const uint8_t *at = data;
        data += piece;
        size -= piece;
        for (;;) {
            const Deframer::Step step = d.next(at, piece);
            if (step == Deframer::Step::NeedMore) {
                if (piece != 0)
                    fail("NeedMore with bytes left");
                break;
            }
            if (step == Deframer::Step::Packet) {
                if (d.packetSize() == 0 || d.packetSize() > limit)
                    fail("a packet empty or beyond the limit");
                steps.push_back("P" + std::string(reinterpret_cast<const char *>(d.packetData()),
                                                  d.packetSize()));
                continue;
            }
            steps.push_back((step == Deframer::Step::Broken ? "B" : "D") + d.reason());
            if (step == Deframer::Step::Broken)
                return steps;
        }
    }
    return steps;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3)
        return 0;
    const Framing framing = (data[0] & 1) != 0 ? Framing::Slip : Framing::LengthPrefixed;
    const std::optional<Framing> given = (data[0] & 2) != 0 ? std::nullopt : std::optional(framing);
    const size_t limit = size_t{data[1]} + 1;
    const uint32_t seed = data[2];
    data += 3;
    size -= 3;

    Deframer whole(limit, given);
    const std::vector<std::string> once = deframe(whole, data, size, nullptr, limit);
    Deframer cut(limit, given);
    Pieces pieces{seed};
    if (deframe(cut, data, size, &pieces, limit) != once)
        fail("fed in pieces, the stream gives something else than fed whole");

    // Cut the bytes into packets of 1 to `limit` bytes and frame them.
    std::vector<std::string> packets;
    Bytes stream;
    Pieces lengths{seed ^ 0x5a5a5a5au};
    for (size_t at = 0; at < size;) {
        const size_t n = std::min({lengths.next() * 16 % limit + 1, size - at});
        packets.push_back("P" + std::string(reinterpret_cast<const char *>(data + at), n));
        if (!appendFramed(framing, data + at, n, stream))
            fail("appendFramed refuses a small packet");
        at += n;
    }
    Deframer back(limit, given);
    Pieces again{seed + 1};
    if (deframe(back, stream.data(), stream.size(), &again, limit) != packets)
        fail("framed packets do not come back as they were");
    if (back.midFrame())
        fail("a frame is left open after the last packet");
    return 0;
}
