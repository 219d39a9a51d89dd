// Stream deframing: packets split across reads and several in one read, in
// both framings; oversized and broken frames; telling the framings apart.
#include "osc/stream_framing.h"

#include <gtest/gtest.h>

namespace {

using namespace wl::osc;

// Encodes one message, failing the test but not stopping it if encoding fails, and returns
// whatever bytes were written.
Bytes messageBytes(const std::string &address, std::vector<Argument> arguments) {
    Bytes out;
    EXPECT_TRUE(encode(Message{address, std::move(arguments)}, out));
    return out;
}

// What one feed produced, in arrival order, so tests can compare whole packet lists and exact
// problem texts.
struct Fed {
    std::vector<Bytes> packets;
    std::vector<std::string> problems; // reasons of Dropped and Broken steps
};

// Feeds `stream` in pieces of `piece` bytes, draining each piece.
Fed feed(Deframer &d, const Bytes &stream, size_t piece) {
    Fed fed;
    for (size_t at = 0; at < stream.size(); at += piece) {
        const uint8_t *data = stream.data() + at;
        size_t size = std::min(piece, stream.size() - at);
        // The same data and size are handed back to next until it asks for more, so every packet
        // that ends inside this piece comes out before the next piece is read.
        for (;;) {
            const Deframer::Step step = d.next(data, size);
            if (step == Deframer::Step::NeedMore)
                break;
            if (step == Deframer::Step::Packet)
                fed.packets.emplace_back(d.packetData(), d.packetData() + d.packetSize());
            else
                fed.problems.push_back(d.reason());
            // A Broken step ends the stream, so feeding stops there.
            if (step == Deframer::Step::Broken)
                return fed;
        }
    }
    return fed;
}

// Both framings, so each test loop runs once per framing.
const Framing kFramings[] = {Framing::LengthPrefixed, Framing::Slip};

// The stream holds all four packets back to back; it is cut into every piece size from 1 byte up
// to the whole stream in one read, with the framing both forced and left to detection. The limit
// of 400 fits the largest packet: "/farcue/set" pads to 12 bytes, ",s" to 4 and the 300-character
// string plus its terminator to 304, 320 in all.
TEST(OscStreamFraming, PacketsSplitAnywhereOrSharingAReadComeOutWhole) {
    // Bytes that SLIP must escape, inside blobs and an int.
    const std::vector<Bytes> packets = {
        messageBytes("/farcue/GO", {}),
        messageBytes("/farcue/GO", {Argument::int32(static_cast<int32_t>(0xC0DBC0DBu))}),
        messageBytes("/b", {Argument::blob({0xC0, 0xC0, 0xDB, 0xDC, 0xDD, 0xDB})}),
        messageBytes("/farcue/set", {Argument::string(std::string(300, 'n'))}),
    };
    for (const Framing framing : kFramings) {
        Bytes stream;
        for (const Bytes &p : packets)
            ASSERT_TRUE(appendFramed(framing, p, stream));
        for (size_t piece = 1; piece <= stream.size(); ++piece) {
            for (const bool detect : {false, true}) {
                Deframer d(400, detect ? std::nullopt : std::optional<Framing>(framing));
                const Fed fed = feed(d, stream, piece);
                EXPECT_EQ(fed.packets, packets)
                    << "framing " << static_cast<int>(framing) << ", pieces of " << piece;
                EXPECT_TRUE(fed.problems.empty());
                // Even with detection on, the deframer must settle on the framing the stream was
                // written in.
                EXPECT_EQ(d.framing(), framing);
                EXPECT_FALSE(d.midFrame());
            }
        }
    }
}

TEST(OscStreamFraming, EmptyFramesAndSingleEndSendersAreFine) {
    const Bytes p = messageBytes("/a", {});
    // A zero length prefix is an empty frame: one comes before the packet and one after it, and
    // neither may surface as a packet.
    Bytes lengths = {0, 0, 0, 0};
    appendFramed(Framing::LengthPrefixed, p, lengths);
    lengths.insert(lengths.end(), {0, 0, 0, 0});
    Deframer d1(64);
    // Pieces of 3 split the 4-byte length prefixes across reads.
    EXPECT_EQ(feed(d1, lengths, 3).packets, std::vector<Bytes>{p});

    // END only after each packet, and runs of END between them.
    Bytes slip = p;
    // The first packet has no END before it, and three ENDs sit between the two packets; the empty
    // frames between them yield nothing.
    slip.insert(slip.end(), {0xC0, 0xC0, 0xC0});
    slip.insert(slip.end(), p.begin(), p.end());
    slip.push_back(0xC0);
    Deframer d2(64);
    EXPECT_EQ(feed(d2, slip, 5).packets, (std::vector<Bytes>{p, p}));

    Deframer d3(64);
    // The empty frame's 4 bytes, the packet's 4-byte length and 2 of its bytes: a frame is open,
    // so no packet comes out and midFrame is true.
    const Bytes cut(lengths.begin(), lengths.begin() + 10);
    EXPECT_TRUE(feed(d3, cut, 64).packets.empty());
    EXPECT_TRUE(d3.midFrame());
}

TEST(OscStreamFraming, OversizedFramesAreBounded) {
    const Bytes small = messageBytes("/a", {});
    // The blob makes big 112 bytes: "/b" and ",b" pad to 4 bytes each, and the blob's size takes 4
    // more before its 100 bytes.
    const Bytes big = messageBytes("/b", {Argument::blob(Bytes(100, 0xC0))});

    // A length prefix beyond the limit breaks the stream: what follows its
    // header can no longer be trusted to be a frame boundary.
    Bytes lengths;
    appendFramed(Framing::LengthPrefixed, small, lengths);
    appendFramed(Framing::LengthPrefixed, big, lengths);
    appendFramed(Framing::LengthPrefixed, small, lengths);
    Deframer d1(64);
    const Fed fed1 = feed(d1, lengths, 7);
    EXPECT_EQ(fed1.packets, std::vector<Bytes>{small});
    EXPECT_EQ(fed1.problems, std::vector<std::string>{"frame of 112 bytes is longer than 64"});
    const uint8_t *data = small.data();
    size_t size = small.size();
    // Once broken, the deframer stays broken, even for a well-framed packet.
    EXPECT_EQ(d1.next(data, size), Deframer::Step::Broken);

    // SLIP finds the next END: the long frame alone is dropped, and the
    // deframer never holds more than the limit.
    Bytes slip;
    appendFramed(Framing::Slip, small, slip);
    appendFramed(Framing::Slip, big, slip);
    appendFramed(Framing::Slip, small, slip);
    // Each 0xC0 in the blob is escaped on the wire, but the limit applies to the decoded frame.
    Deframer d2(64);
    const Fed fed2 = feed(d2, slip, 7);
    EXPECT_EQ(fed2.packets, (std::vector<Bytes>{small, small}));
    EXPECT_EQ(fed2.problems, std::vector<std::string>{"frame longer than 64 bytes"});

    // Exactly the limit is fine, in both framings.
    const Bytes exact = messageBytes("/c", {Argument::blob(Bytes(52, 0xDB))});
    ASSERT_EQ(exact.size(), 64u);
    for (const Framing framing : kFramings) {
        Bytes stream;
        appendFramed(framing, exact, stream);
        Deframer d(64);
        EXPECT_EQ(feed(d, stream, 64).packets, std::vector<Bytes>{exact});
    }
}

TEST(OscStreamFraming, BadSlipEscapesDropTheirFrameOnly) {
    const Bytes p = messageBytes("/a", {});
    // A frame with 0x41 after ESC, then a good packet, then a frame cut off by END straight after
    // ESC, then another good packet; each broken frame costs only itself.
    Bytes stream = {0xC0, '/', 'x', 0xDB, 0x41, 'y', 0xC0};
    appendFramed(Framing::Slip, p, stream);
    stream.insert(stream.end(), {'/', 0xDB, 0xC0});
    appendFramed(Framing::Slip, p, stream);
    Deframer d(64);
    // Pieces of 2 split some escapes between reads.
    const Fed fed = feed(d, stream, 2);
    EXPECT_EQ(fed.packets, (std::vector<Bytes>{p, p}));
    EXPECT_EQ(fed.problems, (std::vector<std::string>{"bad escape 0x41 in a frame",
                                                      "frame ends inside an escape"}));
}

TEST(OscStreamFraming, TheFirstByteTellsTheFramingsApart) {
    // A length prefix starts with 0 for any frame shorter than 16 MiB, while an OSC message begins
    // with '/' and a bundle with '#'.
    EXPECT_EQ(detectFraming(0x00), Framing::LengthPrefixed);
    for (const uint8_t b : {uint8_t{0xC0}, uint8_t{'/'}, uint8_t{'#'}})
        EXPECT_EQ(detectFraming(b), Framing::Slip) << int{b};
    for (const uint8_t b : {uint8_t{0x01}, uint8_t{'G'}, uint8_t{0xDB}, uint8_t{0xFF}})
        EXPECT_FALSE(detectFraming(b).has_value()) << int{b};

    // A stream that fits neither framing yields one problem naming its first byte, and the framing
    // stays unknown.
    const Bytes http = {'G', 'E', 'T', ' ', '/'};
    Deframer d(64);
    const Fed fed = feed(d, http, 5);
    EXPECT_EQ(fed.problems, std::vector<std::string>{"first byte 0x47 fits neither framing"});
    EXPECT_FALSE(d.framing().has_value());
}

} // namespace
