// OSC packets: decoding against known bytes, encode/decode round trips, and
// every refusal of the decoder with the reason it gives.
#include "osc/packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using namespace wl::osc;

// The bytes of a string literal, embedded NULs included, the final one not.
template <size_t N> Bytes bytesOf(const char (&text)[N]) {
    // N - 1 drops only the literal's terminating NUL. Embedded NULs stay, so a test can write
    // padding out byte by byte.
    return Bytes(reinterpret_cast<const uint8_t *>(text),
                 reinterpret_cast<const uint8_t *>(text) + N - 1);
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Prefixes an element with its size as a big-endian 32-bit number, as bundle elements are framed:
// an 8-byte element gets 00 00 00 08.
Bytes sizePrefixed(const Bytes &element) {
    const auto n = static_cast<uint32_t>(element.size());
    return concat({{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                    static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)},
                   element});
}

// The literal gives a 16-byte header: seven characters, eight NULs and one final byte. Every
// element then follows with its size prefix, which is why the first element starts at byte 16 in
// the refusal cases.
Bytes bundleOf(std::initializer_list<Bytes> elements) {
    Bytes out = bytesOf("#bundle\0\0\0\0\0\0\0\0\1");
    for (const Bytes &e : elements) {
        const Bytes framed = sizePrefixed(e);
        out.insert(out.end(), framed.begin(), framed.end());
    }
    return out;
}

// A failed encode is reported through EXPECT, yet whatever was written is still returned, so the
// calling test keeps running.
Bytes encoded(const Packet &p) {
    Bytes out;
    EXPECT_TRUE(encode(p, out));
    return out;
}

// The mixed message is decoded and then encoded back, and must give the very same bytes. Its
// address and type tags are each padded with NULs to 8 bytes.
TEST(OscPacket, DecodesKnownBytes) {
    const DecodeResult frequency = decode(bytesOf("/oscillator/4/frequency\0,f\0\0\x43\xdc\0\0"));
    ASSERT_TRUE(frequency.ok()) << frequency.reason();
    EXPECT_EQ(frequency.packet.message,
              (Message{"/oscillator/4/frequency", {Argument::float32(440.0f)}}));

    const Bytes mixed = bytesOf("/foo\0\0\0\0,iisff\0\0\0\0\x03\xe8\xff\xff\xff\xff"
                                "hello\0\0\0\x3f\x9d\xf3\xb6\x40\xb5\xb2\x2d");
    const Message expected{"/foo",
                           {Argument::int32(1000), Argument::int32(-1), Argument::string("hello"),
                            Argument::float32(1.234f), Argument::float32(5.678f)}};
    const DecodeResult r = decode(mixed);
    ASSERT_TRUE(r.ok()) << r.reason();
    EXPECT_EQ(r.packet.message, expected);
    EXPECT_EQ(encoded(Packet::of(expected)), mixed);

    // Older senders write no type tag string at all.
    const DecodeResult bare = decode(bytesOf("/farcue/GO\0\0"));
    ASSERT_TRUE(bare.ok()) << bare.reason();
    EXPECT_EQ(bare.packet.message, (Message{"/farcue/GO", {}}));
}

// Every argument type is covered, with extreme values, a signed zero and a NaN. For EXPECT_EQ on
// the decoded packet to pass, packet equality must hold a NaN equal to itself, which plain float
// == does not.
TEST(OscPacket, RoundTripsEveryTypeAndNestedBundles) {
    const Message everything{"/all/types",
                             {Argument::int32(std::numeric_limits<int32_t>::min()),
                              Argument::float32(-0.0f),
                              Argument::float32(std::numeric_limits<float>::quiet_NaN()),
                              Argument::string(""),
                              Argument::string("abc"),
                              Argument::blob({}),
                              Argument::blob({1, 2, 3, 4, 5}),
                              Argument::int64(std::numeric_limits<int64_t>::min()),
                              Argument::time(TimeTag::fromParts(0xE5000000u, 0x80000000u)),
                              Argument::float64(std::numeric_limits<double>::infinity()),
                              Argument::symbol("sym"),
                              Argument::character('x'),
                              Argument::rgba(0xFF8000C0u),
                              Argument::midi({0, 0x90, 60, 127}),
                              Argument::boolean(true),
                              Argument::boolean(false),
                              Argument::nil(),
                              Argument::infinitum(),
                              Argument::arrayBegin(),
                              Argument::int32(1),
                              Argument::arrayBegin(),
                              Argument::arrayEnd(),
                              Argument::arrayEnd()}};
    // A bundle nested inside another, carrying its own message and an empty bundle with a default
    // time tag.
    const Packet inner = Packet::bundle(TimeTag::fromParts(0xE6000000u, 1),
                                        {Packet::of(Message{"/b", {}}), Packet::bundle({}, {})});
    const Packet packets[] = {
        Packet::of(everything),
        Packet::of(Message{"/", {}}),
        Packet::bundle(TimeTag::immediately(), {}),
        Packet::bundle(TimeTag::fromParts(0xE5000000u, 0),
                       {Packet::of(everything), inner, Packet::of(Message{"/c", {}})}),
    };
    // Bounds as high as they go change nothing (none may overflow).
    Limits unbounded;
    // With every limit at SIZE_MAX, decoding must still give the same packets, so no check may
    // overflow when it adds to a limit.
    unbounded.maxPacketBytes = unbounded.maxBundleDepth = unbounded.maxElements =
        unbounded.maxArguments = unbounded.maxStringBytes = unbounded.maxBlobBytes = SIZE_MAX;
    for (const Packet &p : packets) {
        const Bytes bytes = encoded(p);
        // Every encoded packet is padded to a multiple of 4 bytes.
        EXPECT_EQ(bytes.size() % 4, 0u);
        const DecodeResult r = decode(bytes);
        ASSERT_TRUE(r.ok()) << r.reason();
        EXPECT_EQ(r.packet, p);
        EXPECT_EQ(decode(bytes, unbounded).packet, p);
        if (p.kind == Packet::Kind::Message) {
            // For a message, encodedSize must predict the encoded length exactly.
            EXPECT_EQ(encodedSize(p.message), bytes.size());
        }
    }
}

TEST(OscPacket, EncodeRefusesWhatCannotBeSent) {
    // The refused messages include a bad or empty address, a NUL inside the address or a string,
    // unbalanced array markers, and a type paired with a value of another kind.
    const Message refused[] = {
        {"farcue/GO", {}},
        {"", {}},
        {std::string("/a\0b", 4), {}},
        {"/a", {Argument::string(std::string("x\0y", 3))}},
        {"/a", {Argument::arrayBegin()}},
        {"/a", {Argument::arrayEnd(), Argument::arrayBegin()}},
        {"/a", {Argument{Type::Int32, 1.5f}}},
        {"/a", {Argument{Type::True, 1}}},
    };
    for (const Message &m : refused) {
        // out starts with one byte, 9, so the test can see that a refusal appends nothing at all,
        // not even part of an encoding.
        Bytes out{9};
        EXPECT_FALSE(encode(m, out)) << m.address;
        EXPECT_EQ(out, Bytes{9}) << "output left as it was";
        EXPECT_EQ(encodedSize(m), 0u);
        // Inside a bundle, the whole packet is refused and nothing is left behind.
        EXPECT_FALSE(
            encode(Packet::bundle({}, {Packet::of(Message{"/ok", {}}), Packet::of(m)}), out));
        EXPECT_EQ(out, Bytes{9});
    }
}

TEST(OscPacket, RefusesMalformedPacketsWithTheirReasons) {
    // The lower limits are for the cases that pass small. Every other case uses default Limits,
    // whose blob limit of 65536 and bundle depth of 8 appear in the reasons.
    Limits small;
    small.maxPacketBytes = 64;
    small.maxArguments = 2;
    small.maxStringBytes = 8;
    small.maxBlobBytes = 4;
    small.maxElements = 3;

    // The smallest valid message, 8 bytes long. nine wraps it in nine bundles, one level past the
    // default depth.
    const Bytes message = bytesOf("/a\0\0,\0\0\0");
    Bytes nine = message;
    for (int i = 0; i < 9; ++i)
        nine = bundleOf({nine});
    struct Case {
        const char *what;
        Bytes bytes;
        Fault fault;
        const char *reason;
        Limits limits = {};
    };
    // Byte offsets come from the layout. In "/a\0\0,iq" the 'q' is at byte 6, after 4 address
    // bytes, ',' and 'i'. The bad element sits at byte 37: 16 header bytes, then 4 + 8 for the
    // first message, 4 for the second size, and ',' at 36. Nesting is reported at 160, since each
    // level adds 16 + 4 bytes and 8 × 20 = 160. The limit of 3 elements counts the bundle itself,
    // so the third message, at 16 + 2 × 12 + 4 = 44, is one too many.
    const Case cases[] = {
        {"empty", {}, Fault::Empty, "empty packet"},
        {"odd size", bytesOf("/a\0"), Fault::Misaligned, "packet size 3 is not a multiple of 4"},
        {"too large", Bytes(68, 0), Fault::TooLarge, "packet larger than 64 bytes", small},
        {"not OSC", bytesOf("abc\0"), Fault::NotOsc, "neither a message nor a bundle at byte 0"},
        {"bundle misspelt", bytesOf("#bundlx\0\0\0\0\0\0\0\0\1"), Fault::NotOsc,
         "neither a message nor a bundle at byte 0"},
        {"address without NUL", bytesOf("/abc"), Fault::TruncatedString,
         "truncated string at byte 0"},
        {"address padding", bytesOf("/a\0x"), Fault::NonZeroPadding, "non-zero padding at byte 3"},
        {"address too long", bytesOf("/abcdefghij\0"), Fault::StringTooLong,
         "string longer than 8 bytes at byte 0", small},
        {"no type tags", bytesOf("/a\0\0x\0\0\0"), Fault::MissingTypeTags,
         "no type tag string after the address at byte 4"},
        {"type tags padding", bytesOf("/a\0\0,\0\0\x01"), Fault::NonZeroPadding,
         "non-zero padding at byte 7"},
        {"unknown type", bytesOf("/a\0\0,iq\0\0\0\0\0"), Fault::UnknownType,
         "unknown type tag 'q' at byte 6"},
        {"unknown type, not printable", bytesOf("/a\0\0,\x01\0\0"), Fault::UnknownType,
         "unknown type tag 0x01 at byte 5"},
        {"int32 missing", bytesOf("/a\0\0,i\0\0"), Fault::TruncatedArgument,
         "truncated argument of type 'i' at byte 8"},
        {"double cut short", bytesOf("/a\0\0,d\0\0\0\0\0\0"), Fault::TruncatedArgument,
         "truncated argument of type 'd' at byte 8"},
        {"string without NUL", bytesOf("/a\0\0,s\0\0abcd"), Fault::TruncatedString,
         "truncated string at byte 8"},
        {"string padding", bytesOf("/a\0\0,s\0\0ab\0\x7f"), Fault::NonZeroPadding,
         "non-zero padding at byte 11"},
        {"blob past the end",
         bytesOf("/a\0\0,b\0\0\0\0\0\x05"
                 "abcd"),
         Fault::TruncatedArgument, "truncated argument of type 'b' at byte 8"},
        {"blob size negative", bytesOf("/a\0\0,b\0\0\xff\xff\xff\xfc"), Fault::BlobTooLarge,
         "blob larger than 65536 bytes at byte 8"},
        {"blob padding", bytesOf("/a\0\0,b\0\0\0\0\0\x01\x61\0\x01\0"), Fault::NonZeroPadding,
         "non-zero padding at byte 14"},
        {"blob too large", bytesOf("/a\0\0,b\0\0\0\0\0\x08\0\0\0\0\0\0\0\0"), Fault::BlobTooLarge,
         "blob larger than 4 bytes at byte 8", small},
        {"too many arguments", bytesOf("/a\0\0,NNN\0\0\0\0"), Fault::TooManyArguments,
         "more than 2 arguments at byte 7", small},
        {"array not closed", bytesOf("/a\0\0,[\0\0"), Fault::UnbalancedArray,
         "unbalanced [ ] in type tags at byte 6"},
        {"array not opened", bytesOf("/a\0\0,]\0\0"), Fault::UnbalancedArray,
         "unbalanced [ ] in type tags at byte 5"},
        {"trailing bytes", bytesOf("/a\0\0,\0\0\0\0\0\0\0"), Fault::TrailingBytes,
         "4 bytes after the last argument at byte 8"},
        {"bundle header cut", bytesOf("#bundle\0\0\0\0\0"), Fault::TruncatedBundle,
         "truncated bundle header at byte 0"},
        {"element of size 0", concat({bundleOf({}), bytesOf("\0\0\0\0")}), Fault::EmptyElement,
         "empty bundle element at byte 16"},
        {"element size odd", concat({bundleOf({}), bytesOf("\0\0\0\x03/a\0\0")}), Fault::Misaligned,
         "bundle element size 3 is not a multiple of 4 at byte 16"},
        {"element past the end", concat({bundleOf({}), bytesOf("\0\0\0\x10/a\0\0")}),
         Fault::ElementTooLarge, "bundle element of 16 bytes runs past its bundle at byte 16"},
        {"element malformed", bundleOf({message, bytesOf("/a\0\0,x\0\0")}), Fault::UnknownType,
         "unknown type tag 'x' at byte 37"},
        {"nested too deep", nine, Fault::NestedTooDeep, "bundle nested deeper than 8 at byte 160"},
        {"too many elements", bundleOf({message, message, message}), Fault::TooManyElements,
         "more than 3 messages and bundles at byte 44", small},
    };
    for (const Case &c : cases) {
        const DecodeResult r = decode(c.bytes, c.limits);
        EXPECT_EQ(r.fault, c.fault) << c.what;
        EXPECT_EQ(r.reason(), c.reason) << c.what;
        // Every refusal hands back a default Packet, never a partly decoded one.
        EXPECT_EQ(r.packet, Packet{}) << c.what << ": nothing half-decoded is handed out";
    }
    // One level less than the limit is fine.
    Bytes eight = message;
    for (int i = 0; i < 8; ++i)
        eight = bundleOf({eight});
    EXPECT_TRUE(decode(eight).ok());
}

// A message comes due at the later of its own bundle's time and that of any bundle around it. The
// "immediately" bundle inherits t1, and "/earlier", tagged t1 inside t2, still comes due at t2.
TEST(OscPacket, MessagesComeDueAtTheLaterOfTheirBundlesTimes) {
    const TimeTag t1 = TimeTag::fromParts(0xE5000000u, 0);
    const TimeTag t2 = TimeTag::fromParts(0xE5000010u, 0);
    const auto m = [](const char *address) { return Packet::of(Message{address, {}}); };
    const Packet p = Packet::bundle(
        t1, {m("/first"), Packet::bundle(TimeTag::immediately(), {m("/immediate")}),
             Packet::bundle(t2, {m("/later"), Packet::bundle(t1, {m("/earlier")})})});
    std::vector<std::pair<std::string, TimeTag>> seen;
    forEachMessage(
        p, [&](const Message &message, TimeTag due) { seen.emplace_back(message.address, due); });
    const std::vector<std::pair<std::string, TimeTag>> expected = {
        {"/first", t1}, {"/immediate", t1}, {"/later", t2}, {"/earlier", t2}};
    EXPECT_EQ(seen, expected);

    seen.clear();
    // A message outside any bundle comes due immediately.
    forEachMessage(m("/bare"), [&](const Message &message, TimeTag due) {
        seen.emplace_back(message.address, due);
    });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].second.isImmediate());
}

} // namespace
