/*
 * Turns OSC packets into Packet trees and back. Decoding runs a Decoder over the bytes: element()
 * picks a bundle or a message from the first bytes, bundle() walks the size-prefixed elements and
 * recurses into them, and message() reads the address, the type tags and then one argument per
 * tag. The first failure writes a Fault, an offset and a figure into the shared DecodeResult, and
 * every caller returns false at once. Encoding first checks and sizes a message with
 * messageSize(), then writes it with putMessage(). putPacket() writes bundles and fills in each
 * element's size after the element is written.
 */
#include "osc/packet.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace wl::osc {

namespace {

// The 8-byte bundle marker, its NUL included; element() compares all 8 bytes and putPacket()
// writes all 8.
const char kBundleId[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};

// Rounds up to a multiple of 4: padded(0) = 0, padded(5) = 8, padded(8) = 8.
size_t padded(size_t n) { return (n + 3) & ~size_t{3}; }

// Big-endian read, high byte first; the caller must make sure 4 bytes are there.
uint32_t readU32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// The high 32-bit word comes first, as putU64 writes it.
uint64_t readU64(const uint8_t *p) { return uint64_t{readU32(p)} << 32 | readU32(p + 4); }

// Floats travel as their IEEE bits; copying the bits keeps every NaN as sent.
template <typename T, typename U> T fromBits(U bits) {
    static_assert(sizeof(T) == sizeof(U));
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Whether `value` holds the alternative that type `t` stores.
bool valueFits(Type t, const Argument::Value &value) {
    switch (t) {
    case Type::Int32:
    case Type::Char:
        return std::holds_alternative<int32_t>(value);
    case Type::Rgba:
        return std::holds_alternative<uint32_t>(value);
    case Type::Int64:
        return std::holds_alternative<int64_t>(value);
    case Type::Float32:
        return std::holds_alternative<float>(value);
    case Type::Float64:
        return std::holds_alternative<double>(value);
    case Type::Time:
        return std::holds_alternative<TimeTag>(value);
    case Type::String:
    case Type::Symbol:
        return std::holds_alternative<std::string>(value);
    case Type::Blob:
        return std::holds_alternative<Bytes>(value);
    case Type::Midi:
        return std::holds_alternative<Midi>(value);
    case Type::True:
    case Type::False:
    case Type::Nil:
    case Type::Infinitum:
    case Type::ArrayBegin:
    case Type::ArrayEnd:
        return std::holds_alternative<std::monostate>(value);
    }
    return false;
}

// The tags argument() can decode. After this check argument() casts the tag straight to Type, so
// this list and the Type enumerators must stay the same.
bool knownType(char c) {
    switch (c) {
    case 'i':
    case 'f':
    case 's':
    case 'b':
    case 'h':
    case 't':
    case 'd':
    case 'S':
    case 'c':
    case 'r':
    case 'm':
    case 'T':
    case 'F':
    case 'N':
    case 'I':
    case '[':
    case ']':
        return true;
    default:
        return false;
    }
}

// ---- Decoding ----

class Decoder {
  public:
    // Offsets are counted from `data`. The Decoder keeps references to the limits and the result,
    // so both must outlive it.
    Decoder(const uint8_t *data, const Limits &limits, DecodeResult &result)
        : base_(data), limits_(limits), result_(result) {}

    // Decodes the element at [begin, end) into `out`; false once a fault is set.
    bool element(size_t begin, size_t end, size_t depth, Packet &out) {
        // elements_ lives in the Decoder, so this counts messages and bundles at every level of
        // the packet, not per bundle.
        if (++elements_ > limits_.maxElements)
            return fail(Fault::TooManyElements, begin, limits_.maxElements);
        const size_t size = end - begin;
        // Callers never pass an empty range: decode() refuses size 0 and bundle() refuses size 0.
        // The `depth + 1` makes the outermost bundle depth 1.
        if (size >= 8 && std::memcmp(base_ + begin, kBundleId, 8) == 0)
            return bundle(begin, end, depth + 1, out);
        if (base_[begin] == '/')
            return message(begin, end, out);
        return fail(Fault::NotOsc, begin);
    }

  private:
    // Returns false so callers can write `return fail(...)`. Every caller unwinds at once, so only
    // the first fault is recorded.
    bool fail(Fault fault, size_t offset, uint64_t value = 0) {
        result_.fault = fault;
        result_.offset = offset;
        result_.value = value;
        return false;
    }

    bool bundle(size_t begin, size_t end, size_t depth, Packet &out) {
        if (depth > limits_.maxBundleDepth)
            return fail(Fault::NestedTooDeep, begin, limits_.maxBundleDepth);
        // 16 bytes: the 8-byte marker and the 8-byte time tag.
        if (end - begin < 16)
            return fail(Fault::TruncatedBundle, begin);
        out.kind = Packet::Kind::Bundle;
        out.time = TimeTag{readU64(base_ + begin + 8)};
        size_t at = begin + 16;
        while (at < end) {
            // Sizes and ends stay multiples of 4, so 4 bytes are always there.
            const uint32_t size = readU32(base_ + at);
            if (size == 0)
                return fail(Fault::EmptyElement, at);
            if (size % 4 != 0)
                return fail(Fault::Misaligned, at, size);
            // `at` and `end` are both multiples of 4 and at < end, so end - at is at least 4 and
            // this cannot wrap. With 20 bytes left, a size of 16 fits and a size of 20 does not.
            if (size > end - at - 4)
                return fail(Fault::ElementTooLarge, at, size);
            out.elements.emplace_back();
            // Passes `depth` unchanged; element() adds one only when the element is itself a
            // bundle.
            if (!element(at + 4, at + 4 + size, depth, out.elements.back()))
                return false;
            at += 4 + size;
        }
        return true;
    }

    // An OSC string at `at` within `end`: its text, its padded end in `next`.
    bool string(size_t at, size_t end, size_t limit, std::string *text, size_t &next) {
        // The search stops at the element's end, so a string never reads into the next element.
        const auto *nul = static_cast<const uint8_t *>(std::memchr(base_ + at, 0, end - at));
        if (nul == nullptr)
            return fail(Fault::TruncatedString, at);
        const size_t length = static_cast<size_t>(nul - (base_ + at));
        if (length > limit)
            return fail(Fault::StringTooLong, at, limit);
        // The element's end is a multiple of 4 from the packet's start, so
        // the padding never runs past it.
        next = at + padded(length + 1);
        for (size_t i = at + length + 1; i < next; ++i)
            if (base_[i] != 0)
                return fail(Fault::NonZeroPadding, i);
        // A null `text` only validates the string; message() does this for the type tag string.
        if (text != nullptr)
            text->assign(reinterpret_cast<const char *>(base_ + at), length);
        return true;
    }

    bool message(size_t begin, size_t end, Packet &out) {
        out.kind = Packet::Kind::Message;
        Message &m = out.message;
        size_t at = begin;
        if (!string(at, end, limits_.maxStringBytes, &m.address, at))
            return false;
        // The address fills the whole element: an older sender left out the type tags, so the
        // message has no arguments.
        if (at == end)
            return true; // no type tag string: no arguments
        if (base_[at] != ',')
            return fail(Fault::MissingTypeTags, at);
        // The tag string is read from the comma, but the tags themselves start after it.
        const size_t tagsAt = at + 1;
        // No length limit here, because the number of tags is checked against maxArguments just
        // below.
        if (!string(at, end, std::numeric_limits<size_t>::max(), nullptr, at))
            return false;
        // string() found a NUL inside the element, so strlen stays in bounds.
        const char *tags = reinterpret_cast<const char *>(base_ + tagsAt);
        const size_t count = std::strlen(tags);
        // The offset points at the first tag over the limit.
        if (count > limits_.maxArguments)
            return fail(Fault::TooManyArguments, tagsAt + limits_.maxArguments,
                        limits_.maxArguments);
        // Safe to reserve, since count is at most maxArguments.
        m.arguments.reserve(count);
        size_t openArrays = 0;
        // Each tag reads its data at `at` and moves `at` past it, so the data is read in tag
        // order.
        for (size_t i = 0; i < count; ++i) {
            if (!argument(tags[i], tagsAt + i, at, end, openArrays, m.arguments))
                return false;
        }
        // The offset is the tag string's NUL, just past the last tag.
        if (openArrays != 0)
            return fail(Fault::UnbalancedArray, tagsAt + count);
        if (at != end)
            return fail(Fault::TrailingBytes, at, end - at);
        return true;
    }

    // `at` never passes `end`: string() ends on an aligned `next`, and arguments move `at` only
    // after a size check. So end - at does not wrap.
    bool need(size_t at, size_t end, size_t bytes, char tag) {
        if (end - at < bytes)
            return fail(Fault::TruncatedArgument, at, static_cast<unsigned char>(tag));
        return true;
    }

    bool argument(char tag, size_t tagAt, size_t &at, size_t end, size_t &openArrays,
                  std::vector<Argument> &out) {
        if (!knownType(tag))
            return fail(Fault::UnknownType, tagAt, static_cast<unsigned char>(tag));
        Argument a;
        // Valid because knownType() accepted only tags that are Type enumerators.
        a.type = static_cast<Type>(tag);
        switch (a.type) {
        case Type::Int32:
        case Type::Char:
        case Type::Rgba:
        case Type::Float32:
            if (!need(at, end, 4, tag))
                return false;
            // A Char keeps the whole 32-bit word, not only its low byte.
            if (a.type == Type::Float32)
                a.value = fromBits<float>(readU32(base_ + at));
            else if (a.type == Type::Rgba)
                a.value = readU32(base_ + at);
            else
                a.value = static_cast<int32_t>(readU32(base_ + at));
            at += 4;
            break;
        case Type::Int64:
        case Type::Float64:
        case Type::Time:
            if (!need(at, end, 8, tag))
                return false;
            if (a.type == Type::Int64)
                a.value = static_cast<int64_t>(readU64(base_ + at));
            else if (a.type == Type::Float64)
                a.value = fromBits<double>(readU64(base_ + at));
            else
                a.value = TimeTag{readU64(base_ + at)};
            at += 8;
            break;
        case Type::Midi:
            if (!need(at, end, 4, tag))
                return false;
            // The four bytes are taken in the order sent.
            a.value = Midi{base_[at], base_[at + 1], base_[at + 2], base_[at + 3]};
            at += 4;
            break;
        case Type::String:
        case Type::Symbol: {
            std::string text;
            if (!string(at, end, limits_.maxStringBytes, &text, at))
                return false;
            a.value = std::move(text);
            break;
        }
        case Type::Blob: {
            if (!need(at, end, 4, tag))
                return false;
            const uint32_t size = readU32(base_ + at);
            // The size is checked against the limit before anything else is read or padded.
            if (size > limits_.maxBlobBytes)
                return fail(Fault::BlobTooLarge, at, limits_.maxBlobBytes);
            // need() made sure 4 bytes were there, so end - at - 4 does not wrap. A size of 5
            // needs padded(5) = 8 data bytes.
            if (end - at - 4 < padded(size))
                return fail(Fault::TruncatedArgument, at, static_cast<unsigned char>(tag));
            const uint8_t *bytes = base_ + at + 4;
            for (size_t i = size; i < padded(size); ++i)
                if (bytes[i] != 0)
                    return fail(Fault::NonZeroPadding, at + 4 + i);
            a.value = Bytes(bytes, bytes + size);
            at += 4 + padded(size);
            break;
        }
        // Array markers read no data, but they are still added to the arguments in order.
        case Type::ArrayBegin:
            ++openArrays;
            break;
        case Type::ArrayEnd:
            if (openArrays == 0)
                return fail(Fault::UnbalancedArray, tagAt);
            --openArrays;
            break;
        case Type::True:
        case Type::False:
        case Type::Nil:
        case Type::Infinitum:
            break;
        }
        out.push_back(std::move(a));
        return true;
    }

    const uint8_t *base_;
    const Limits &limits_;
    DecodeResult &result_;
    // Counts elements across the whole decode; it is checked in element().
    size_t elements_ = 0;
};

// ---- Encoding ----

void putU32(Bytes &out, uint32_t v) {
    // Big-endian, high byte first, as readU32 reads it.
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void putU64(Bytes &out, uint64_t v) {
    putU32(out, static_cast<uint32_t>(v >> 32));
    putU32(out, static_cast<uint32_t>(v));
}

// The reverse of fromBits: the float's bits go out unchanged, NaN payloads included.
template <typename U, typename T> U toBits(T value) {
    static_assert(sizeof(T) == sizeof(U));
    U bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Writes the text, then 1 to 4 zero bytes: the NUL and the padding. "/ab" gets 1 zero byte; "/abc"
// gets 4, since padded(5) = 8.
void putString(Bytes &out, const std::string &s) {
    out.insert(out.end(), s.begin(), s.end());
    out.resize(out.size() + padded(s.size() + 1) - s.size(), 0);
}

// The largest element, message or bundle, whose size a bundle can carry.
constexpr size_t kMaxElementBytes = std::numeric_limits<int32_t>::max() & ~size_t{3};

// The encoded size of a message, or 0 when it cannot be encoded.
size_t messageSize(const Message &m) {
    // A NUL inside a string would end it early on the wire.
    const auto fits = [](const std::string &s) { return s.find('\0') == std::string::npos; };
    if (m.address.empty() || m.address[0] != '/' || !fits(m.address))
        return 0;
    // The tag string holds the comma, one tag per argument and a NUL. With 2 arguments it takes
    // padded(4) = 4 bytes; with 3 it takes padded(5) = 8. The size is kept in a uint64_t so these
    // sums cannot wrap where size_t is 32 bits.
    uint64_t size = padded(m.address.size() + 1) + padded(m.arguments.size() + 2);
    size_t openArrays = 0;
    for (const Argument &a : m.arguments) {
        // Checking this first also means the std::get calls below and in putMessage cannot throw.
        if (!valueFits(a.type, a.value))
            return 0;
        switch (a.type) {
        case Type::Int32:
        case Type::Char:
        case Type::Rgba:
        case Type::Float32:
        case Type::Midi:
            size += 4;
            break;
        case Type::Int64:
        case Type::Float64:
        case Type::Time:
            size += 8;
            break;
        case Type::String:
        case Type::Symbol: {
            const auto &s = std::get<std::string>(a.value);
            if (!fits(s))
                return 0;
            size += padded(s.size() + 1);
            break;
        }
        case Type::Blob: {
            const auto &b = std::get<Bytes>(a.value);
            // Checked before adding, and `size` is checked after every argument, so the uint64_t
            // total never grows past about twice kMaxElementBytes.
            if (b.size() > kMaxElementBytes)
                return 0;
            size += 4 + padded(b.size());
            break;
        }
        case Type::ArrayBegin:
            ++openArrays;
            break;
        case Type::ArrayEnd:
            if (openArrays == 0)
                return 0;
            --openArrays;
            break;
        case Type::True:
        case Type::False:
        case Type::Nil:
        case Type::Infinitum:
            break;
        }
        if (size > kMaxElementBytes)
            return 0;
    }
    // Leftover open '[' makes the message unencodable.
    return openArrays == 0 ? static_cast<size_t>(size) : 0;
}

// Writes a message that messageSize() accepted.
void putMessage(Bytes &out, const Message &m) {
    putString(out, m.address);
    out.push_back(',');
    for (const Argument &a : m.arguments)
        out.push_back(static_cast<uint8_t>(a.type));
    // The comma and tags took count + 1 bytes; this adds the NUL and the padding up to
    // padded(count + 2). With 3 arguments, 4 bytes were written and 4 zero bytes are added, for 8
    // in all.
    out.resize(out.size() + padded(m.arguments.size() + 2) - m.arguments.size() - 1, 0);
    for (const Argument &a : m.arguments) {
        switch (a.type) {
        case Type::Int32:
        case Type::Char:
            putU32(out, static_cast<uint32_t>(std::get<int32_t>(a.value)));
            break;
        case Type::Rgba:
            putU32(out, std::get<uint32_t>(a.value));
            break;
        case Type::Float32:
            putU32(out, toBits<uint32_t>(std::get<float>(a.value)));
            break;
        case Type::Midi: {
            const Midi &midi = std::get<Midi>(a.value);
            out.insert(out.end(), midi.begin(), midi.end());
            break;
        }
        case Type::Int64:
            putU64(out, static_cast<uint64_t>(std::get<int64_t>(a.value)));
            break;
        case Type::Float64:
            putU64(out, toBits<uint64_t>(std::get<double>(a.value)));
            break;
        case Type::Time:
            putU64(out, std::get<TimeTag>(a.value).ntp);
            break;
        case Type::String:
        case Type::Symbol:
            putString(out, std::get<std::string>(a.value));
            break;
        case Type::Blob: {
            const Bytes &b = std::get<Bytes>(a.value);
            putU32(out, static_cast<uint32_t>(b.size()));
            out.insert(out.end(), b.begin(), b.end());
            out.resize(out.size() + padded(b.size()) - b.size(), 0);
            break;
        }
        // True, False, Nil, Infinitum, '[' and ']' carry no data bytes.
        default:
            break;
        }
    }
}

// Appends the packet; false when some part of it cannot be encoded.
bool putPacket(Bytes &out, const Packet &p) {
    if (p.kind == Packet::Kind::Message) {
        if (messageSize(p.message) == 0)
            return false;
        putMessage(out, p.message);
        return true;
    }
    // Bundle header: the marker, then the time tag.
    out.insert(out.end(), kBundleId, kBundleId + 8);
    putU64(out, p.time.ntp);
    for (const Packet &e : p.elements) {
        // Writes a size of zero for now; it is overwritten once the element's length is known.
        const size_t sizeAt = out.size();
        putU32(out, 0);
        // Bytes already written are left in `out`; encode() cuts them off.
        if (!putPacket(out, e))
            return false;
        const size_t size = out.size() - sizeAt - 4;
        // Messages are already bounded by messageSize(); this check catches bundles that grow too
        // large.
        if (size > kMaxElementBytes)
            return false;
        const auto s = static_cast<uint32_t>(size);
        // Writes the real size big-endian into the zero placeholder.
        out[sizeAt] = static_cast<uint8_t>(s >> 24);
        out[sizeAt + 1] = static_cast<uint8_t>(s >> 16);
        out[sizeAt + 2] = static_cast<uint8_t>(s >> 8);
        out[sizeAt + 3] = static_cast<uint8_t>(s);
    }
    return true;
}

void visitMessages(const Packet &p, TimeTag due,
                   const std::function<void(const Message &, TimeTag)> &visit) {
    if (p.kind == Packet::Kind::Message) {
        visit(p.message, due);
        return;
    }
    // A nested bundle's time is combined with the time it inherits through laterOf(), and this
    // result is passed to every element inside it.
    const TimeTag inner = laterOf(due, p.time);
    for (const Packet &e : p.elements)
        visitMessages(e, inner, visit);
}

// Printable ASCII other than space is quoted ('x'); any other value is shown in hex (0x01).
std::string typeText(uint64_t tag) {
    char text[16];
    if (tag >= 0x21 && tag < 0x7f)
        std::snprintf(text, sizeof text, "'%c'", static_cast<char>(tag));
    else
        std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned>(tag));
    return text;
}

} // namespace

bool operator==(const Argument &a, const Argument &b) {
    // Matching indexes also make the std::get calls on `b` below safe.
    if (a.type != b.type || a.value.index() != b.value.index())
        return false;
    // Floats compare by their bits: a NaN equals the same NaN, as decoding
    // what was encoded must give back.
    if (const float *f = std::get_if<float>(&a.value))
        return toBits<uint32_t>(*f) == toBits<uint32_t>(std::get<float>(b.value));
    if (const double *d = std::get_if<double>(&a.value))
        return toBits<uint64_t>(*d) == toBits<uint64_t>(std::get<double>(b.value));
    // All other alternatives compare with the variant's own ==.
    return a.value == b.value;
}

// `kind` keeps its default, Message.
Packet Packet::of(Message m) {
    Packet p;
    p.message = std::move(m);
    return p;
}

Packet Packet::bundle(TimeTag time, std::vector<Packet> elements) {
    Packet p;
    p.kind = Kind::Bundle;
    p.time = time;
    p.elements = std::move(elements);
    return p;
}

// Only the fields that belong to the kind are compared, so a stale `message` in a bundle does not
// matter.
bool operator==(const Packet &a, const Packet &b) {
    if (a.kind != b.kind)
        return false;
    if (a.kind == Packet::Kind::Message)
        return a.message == b.message;
    return a.time == b.time && a.elements == b.elements;
}

void forEachMessage(const Packet &packet,
                    const std::function<void(const Message &, TimeTag due)> &visit) {
    // The top level starts due immediately, so a bare message is due immediately.
    visitMessages(packet, TimeTag::immediately(), visit);
}

// Checked in order: empty, too large, misaligned. The Decoder depends on the size being a multiple
// of 4 for its bundle walk and its padding checks.
DecodeResult decode(const uint8_t *data, size_t size, const Limits &limits) {
    DecodeResult result;
    if (size == 0) {
        result.fault = Fault::Empty;
    } else if (size > limits.maxPacketBytes) {
        result.fault = Fault::TooLarge;
        result.value = limits.maxPacketBytes;
    } else if (size % 4 != 0) {
        result.fault = Fault::Misaligned;
        result.value = size;
    } else {
        Decoder decoder(data, limits, result);
        if (!decoder.element(0, size, 0, result.packet))
            result.packet = Packet{};
    }
    return result;
}

std::string DecodeResult::reason() const {
    const std::string at = " at byte " + std::to_string(offset);
    const std::string n = std::to_string(value);
    switch (fault) {
    case Fault::None:
        return "";
    case Fault::Empty:
        return "empty packet";
    case Fault::TooLarge:
        return "packet larger than " + n + " bytes";
    case Fault::Misaligned:
        // A bundle element can never start at byte 0, so offset 0 means the packet's own size was
        // at fault.
        if (offset == 0)
            return "packet size " + n + " is not a multiple of 4";
        return "bundle element size " + n + " is not a multiple of 4" + at;
    case Fault::NotOsc:
        return "neither a message nor a bundle" + at;
    case Fault::TruncatedString:
        return "truncated string" + at;
    case Fault::StringTooLong:
        return "string longer than " + n + " bytes" + at;
    case Fault::NonZeroPadding:
        return "non-zero padding" + at;
    case Fault::MissingTypeTags:
        return "no type tag string after the address" + at;
    case Fault::UnknownType:
        return "unknown type tag " + typeText(value) + at;
    case Fault::TruncatedArgument:
        return "truncated argument of type " + typeText(value) + at;
    case Fault::BlobTooLarge:
        return "blob larger than " + n + " bytes" + at;
    case Fault::TooManyArguments:
        return "more than " + n + " arguments" + at;
    case Fault::UnbalancedArray:
        return "unbalanced [ ] in type tags" + at;
    case Fault::TrailingBytes:
        return n + " bytes after the last argument" + at;
    case Fault::TruncatedBundle:
        return "truncated bundle header" + at;
    case Fault::ElementTooLarge:
        return "bundle element of " + n + " bytes runs past its bundle" + at;
    case Fault::EmptyElement:
        return "empty bundle element" + at;
    case Fault::NestedTooDeep:
        return "bundle nested deeper than " + n + at;
    case Fault::TooManyElements:
        return "more than " + n + " messages and bundles" + at;
    }
    // Reached only for a Fault value outside the named ones.
    return "malformed packet" + at;
}

bool encode(const Packet &packet, Bytes &out) {
    // Bundles are written as they are checked, so a failure midway cuts `out` back to its old
    // size.
    const size_t before = out.size();
    if (putPacket(out, packet))
        return true;
    out.resize(before);
    return false;
}

bool encode(const Message &message, Bytes &out) {
    // Checked before anything is written, so `out` is untouched on failure.
    const size_t size = messageSize(message);
    if (size == 0)
        return false;
    // Reserves only when empty, where `size` is the whole final length.
    if (out.empty())
        out.reserve(size);
    putMessage(out, message);
    return true;
}

size_t encodedSize(const Message &message) { return messageSize(message); }

} // namespace wl::osc
