// OSC 1.0 packets: messages and (nested) bundles, their decoding from bytes
// under explicit bounds, and their encoding. No networking; the standard
// library only, so every target builds it.
#pragma once

#include "osc/time_tag.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace wl::osc {

using Bytes = std::vector<uint8_t>;

// The argument types, by their type tag. The first group is OSC 1.0's
// required set, the rest its common extensions. '[' and ']' open and close
// an array: they carry no value and appear in Message::arguments as
// arguments of their own, in order, always balanced.
enum class Type : char {
    Int32 = 'i',
    Float32 = 'f',
    String = 's',
    Blob = 'b',
    Int64 = 'h',
    Time = 't',
    Float64 = 'd',
    Symbol = 'S',
    Char = 'c',
    Rgba = 'r',
    Midi = 'm',
    True = 'T',
    False = 'F',
    Nil = 'N',
    Infinitum = 'I',
    ArrayBegin = '[',
    ArrayEnd = ']',
};

// MIDI message: port id, status byte, data 1, data 2, as sent.
using Midi = std::array<uint8_t, 4>;

// One argument. `value` holds, by type:
//   i, c        int32_t (c: the whole 32-bit word as sent; ASCII in its low byte)
//   r           uint32_t (red << 24 | green << 16 | blue << 8 | alpha)
//   h           int64_t
//   f           float
//   d           double
//   t           TimeTag
//   s, S        std::string (never holds a NUL)
//   b           Bytes
//   m           Midi
//   T F N I [ ] std::monostate
struct Argument {
    using Value = std::variant<std::monostate, int32_t, uint32_t, int64_t, float, double, TimeTag,
                               std::string, Bytes, Midi>;
    Type type = Type::Nil;
    Value value;

    static Argument int32(int32_t v) { return {Type::Int32, v}; }
    static Argument float32(float v) { return {Type::Float32, v}; }
    static Argument string(std::string v) { return {Type::String, std::move(v)}; }
    static Argument blob(Bytes v) { return {Type::Blob, std::move(v)}; }
    static Argument int64(int64_t v) { return {Type::Int64, v}; }
    static Argument time(TimeTag v) { return {Type::Time, v}; }
    static Argument float64(double v) { return {Type::Float64, v}; }
    static Argument symbol(std::string v) { return {Type::Symbol, std::move(v)}; }
    static Argument character(char v) {
        return {Type::Char, static_cast<int32_t>(static_cast<unsigned char>(v))};
    }
    static Argument rgba(uint32_t v) { return {Type::Rgba, v}; }
    static Argument midi(Midi v) { return {Type::Midi, v}; }
    static Argument boolean(bool v) { return {v ? Type::True : Type::False, std::monostate{}}; }
    static Argument nil() { return {Type::Nil, std::monostate{}}; }
    static Argument infinitum() { return {Type::Infinitum, std::monostate{}}; }
    static Argument arrayBegin() { return {Type::ArrayBegin, std::monostate{}}; }
    static Argument arrayEnd() { return {Type::ArrayEnd, std::monostate{}}; }

    friend bool operator==(const Argument &a, const Argument &b);
    friend bool operator!=(const Argument &a, const Argument &b) { return !(a == b); }
};

struct Message {
    std::string address; // an address pattern, starting with '/'
    std::vector<Argument> arguments;

    friend bool operator==(const Message &a, const Message &b) {
        return a.address == b.address && a.arguments == b.arguments;
    }
};

// A whole packet: one message, or a bundle of elements that are packets in
// turn.
struct Packet {
    enum class Kind { Message, Bundle };
    Kind kind = Kind::Message;
    Message message;              // Kind::Message
    TimeTag time;                 // Kind::Bundle
    std::vector<Packet> elements; // Kind::Bundle, in the order sent

    static Packet of(Message m);
    static Packet bundle(TimeTag time, std::vector<Packet> elements);

    friend bool operator==(const Packet &a, const Packet &b);
    friend bool operator!=(const Packet &a, const Packet &b) { return !(a == b); }
};

// Calls `visit` for every message of the packet in the order sent, with the
// time it is due: immediately for a bare message, otherwise laterOf() the
// time tags of its enclosing bundles.
void forEachMessage(const Packet &packet,
                    const std::function<void(const Message &, TimeTag due)> &visit);

// ---- Decoding ----

// Every bound the decoder keeps. Decoding takes time and memory linear in
// the packet's size, whatever the bytes.
struct Limits {
    size_t maxPacketBytes = 65536;
    size_t maxBundleDepth = 8;    // bundles inside bundles; a lone bundle is depth 1
    size_t maxElements = 1024;    // messages and bundles in one packet, all levels
    size_t maxArguments = 256;    // per message, '[' and ']' included
    size_t maxStringBytes = 1024; // addresses, strings and symbols, without the NUL
    size_t maxBlobBytes = 65536;
};

// Why a packet was refused. The comment is the gist of reason()'s text.
enum class Fault {
    None,
    Empty,             // empty packet
    TooLarge,          // packet larger than the limit
    Misaligned,        // size, or a bundle element's size, not a multiple of 4
    NotOsc,            // starts with neither '/' nor "#bundle"
    TruncatedString,   // no NUL before the end of the packet or element
    StringTooLong,     // string longer than the limit
    NonZeroPadding,    // padding after a string or blob that is not zero
    MissingTypeTags,   // something follows the address that is not a type tag string
    UnknownType,       // a type tag this decoder does not know
    TruncatedArgument, // argument data runs past the end
    BlobTooLarge,      // blob larger than the limit
    TooManyArguments,  // more arguments than the limit
    UnbalancedArray,   // '[' without ']' or the reverse
    TrailingBytes,     // bytes after a message's last argument
    TruncatedBundle,   // bundle shorter than its 16-byte header
    ElementTooLarge,   // bundle element size beyond the bundle's end
    EmptyElement,      // bundle element of size 0
    NestedTooDeep,     // bundle nested deeper than the limit
    TooManyElements,   // more messages and bundles than the limit
};

struct DecodeResult {
    Fault fault = Fault::None;
    size_t offset = 0;  // where in the packet the fault lies
    uint64_t value = 0; // the fault's figure: the limit broken, the size found, the type tag
    Packet packet;      // when ok()

    bool ok() const { return fault == Fault::None; }
    // One line for a log, such as "truncated string at byte 12" or "bundle
    // nested deeper than 8 at byte 48". Empty when ok().
    std::string reason() const;
};

// Decodes one whole packet (a UDP datagram, a deframed stream frame).
// Padding bytes must be zero, as OSC 1.0 writes them. A message may end
// right after its address (older senders omit the type tag string): it has
// no arguments then.
DecodeResult decode(const uint8_t *data, size_t size, const Limits &limits = {});
inline DecodeResult decode(const Bytes &bytes, const Limits &limits = {}) {
    return decode(bytes.data(), bytes.size(), limits);
}

// ---- Encoding ----

// Appends the packet's bytes to `out` and returns true; returns false, with
// `out` as it was, when it cannot be sent as it stands: an address that does
// not start with '/', a string or symbol holding a NUL, '[' and ']'
// unbalanced, an argument whose value does not match its type, or a size
// beyond 32 bits.
bool encode(const Packet &packet, Bytes &out);
bool encode(const Message &message, Bytes &out);

// The bytes encode() would append; 0 when it would refuse the message.
size_t encodedSize(const Message &message);

} // namespace wl::osc
