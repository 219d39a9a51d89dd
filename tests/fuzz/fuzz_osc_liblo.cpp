// Differential: every input is one OSC packet, decoded by wl::osc and by
// liblo (Debian's liblo, as a liblo server would take it from a datagram).
// Both must give the same verdict, and where both accept it, the same
// bundles, time tags, messages, type tags and values, in the same order.
// Where the two differ by design, the input is set aside below, each case
// with the reason. Inputs that decode are also encoded again and must decode
// to the same, and the default bounds may only refuse a packet with a
// bound's own reason.
#include <lo/lo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "osc/packet.h"

namespace {

using namespace wl::osc;

[[noreturn]] void fail(const char *what, const std::string &detail) {
    std::fprintf(stderr, "fuzz_osc_liblo: %s\n%s\n", what, detail.c_str());
    std::abort();
}

std::string hex(const void *data, size_t size) {
    std::string out;
    char two[4];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", static_cast<const uint8_t *>(data)[i]);
        out += two;
    }
    return out;
}

template <typename T> std::string bitsOf(T value) { return hex(&value, sizeof value); }

// What a packet comes to, one line per event: "{ <time>" opens a bundle, "}"
// closes it, and a message is its address, its type tags and each value.
using Trace = std::vector<std::string>;

std::string timeText(uint32_t seconds, uint32_t fraction) {
    return std::to_string(seconds) + "." + std::to_string(fraction);
}

// ---- Our side ----

std::string valueText(const Argument &a) {
    switch (a.type) {
    case Type::Int32:
        return std::to_string(std::get<int32_t>(a.value));
    case Type::Char: // liblo keeps the low byte of the word, as a character
        return std::to_string(std::get<int32_t>(a.value) & 0xFF);
    case Type::Int64:
        return std::to_string(std::get<int64_t>(a.value));
    case Type::Float32:
        return bitsOf(std::get<float>(a.value));
    case Type::Float64:
        return bitsOf(std::get<double>(a.value));
    case Type::Time: {
        const TimeTag t = std::get<TimeTag>(a.value);
        return timeText(t.seconds(), t.fraction());
    }
    case Type::String:
    case Type::Symbol:
        return hex(std::get<std::string>(a.value).data(), std::get<std::string>(a.value).size());
    case Type::Blob:
        return hex(std::get<Bytes>(a.value).data(), std::get<Bytes>(a.value).size());
    case Type::Midi:
        return hex(std::get<Midi>(a.value).data(), 4);
    default:
        return "";
    }
}

void trace(const Packet &p, Trace &out) {
    if (p.kind == Packet::Kind::Bundle) {
        out.push_back("{ " + timeText(p.time.seconds(), p.time.fraction()));
        for (const Packet &e : p.elements)
            trace(e, out);
        out.push_back("}");
        return;
    }
    std::string line = p.message.address + " ,";
    for (const Argument &a : p.message.arguments)
        line += static_cast<char>(a.type);
    for (const Argument &a : p.message.arguments)
        line += " " + valueText(a);
    out.push_back(line);
}

// ---- liblo's side ----

Trace liblo;

// liblo's values lie in its message buffer at 4-byte alignment, less than
// lo_arg's: each is copied out before it is read.
template <typename T> T loRead(const lo_arg *a) {
    T value;
    std::memcpy(&value, a, sizeof value);
    return value;
}

std::string loValueText(char type, const lo_arg *a) {
    const auto *bytes = reinterpret_cast<const char *>(a);
    switch (type) {
    case LO_INT32:
        return std::to_string(loRead<int32_t>(a));
    case LO_CHAR:
        return std::to_string(loRead<unsigned char>(a));
    case LO_INT64:
        return std::to_string(loRead<int64_t>(a));
    case LO_FLOAT:
        return bitsOf(loRead<float>(a));
    case LO_DOUBLE:
        return bitsOf(loRead<double>(a));
    case LO_TIMETAG: {
        const auto t = loRead<lo_timetag>(a);
        return timeText(t.sec, t.frac);
    }
    case LO_STRING:
    case LO_SYMBOL:
        return hex(bytes, std::strlen(bytes));
    case LO_BLOB:
        return hex(bytes + 4, static_cast<size_t>(loRead<int32_t>(a)));
    case LO_MIDI:
        return hex(bytes, 4);
    default:
        return "";
    }
}

int onMessage(const char *path, const char *types, lo_arg **argv, int argc, lo_message, void *) {
    std::string line = std::string(path) + " ," + types;
    for (int i = 0; i < argc; ++i)
        line += " " + loValueText(types[i], argv[i]);
    liblo.push_back(line);
    return 0;
}

int onBundleStart(lo_timetag time, void *) {
    liblo.push_back("{ " + timeText(time.sec, time.frac));
    return 0;
}

int onBundleEnd(void *) {
    liblo.push_back("}");
    return 0;
}

int libloErrors = 0;
void onError(int, const char *, const char *) { ++libloErrors; }

// Whether some type tag string in the bytes (a ',' then type tags up to a
// NUL or the end) names a blob. Loose on purpose: it errs towards yes.
bool mayHoldBlob(const uint8_t *data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != ',')
            continue;
        for (size_t k = i + 1; k < size && data[k] != 0 && data[k] != ','; ++k) {
            if (data[k] == 'b')
                return true;
        }
    }
    return false;
}

lo_server server() {
    static lo_server s = [] {
        lo_server made = lo_server_new_with_proto(nullptr, LO_UDP, onError);
        if (made == nullptr)
            fail("no liblo server", "");
        // Every bundle at once, whatever its time tag: only decoding is compared.
        lo_server_enable_queue(made, 0, 1);
        lo_server_add_method(made, nullptr, nullptr, onMessage, nullptr);
        lo_server_add_bundle_handlers(made, onBundleStart, onBundleEnd, nullptr);
        return made;
    }();
    return s;
}

// ---- Where the two differ by design ----

// Type tags liblo does not know: RGBA colours and arrays. We decode them;
// liblo refuses the packet.
bool usesTypesLibloLacks(const Packet &p) {
    if (p.kind == Packet::Kind::Bundle) {
        for (const Packet &e : p.elements)
            if (usesTypesLibloLacks(e))
                return true;
        return false;
    }
    for (const Argument &a : p.message.arguments)
        if (a.type == Type::Rgba || a.type == Type::ArrayBegin || a.type == Type::ArrayEnd)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Beyond any bound of ours: the verdict compared is the format's own.
    Limits open;
    open.maxPacketBytes = open.maxBundleDepth = open.maxElements = open.maxArguments =
        open.maxStringBytes = open.maxBlobBytes = SIZE_MAX;
    const DecodeResult ours = decode(data, size, open);

    // The default bounds refuse only with a bound's reason, and otherwise
    // change nothing.
    const DecodeResult bounded = decode(data, size);
    if (bounded.ok() != ours.ok() || (ours.ok() && bounded.packet != ours.packet)) {
        switch (bounded.fault) {
        case Fault::TooLarge:
        case Fault::NestedTooDeep:
        case Fault::TooManyElements:
        case Fault::TooManyArguments:
        case Fault::StringTooLong:
        case Fault::BlobTooLarge:
            break;
        default:
            fail("the default bounds change the outcome",
                 bounded.reason() + " / " + ours.reason() + "\n" + hex(data, size));
        }
    }

    if (ours.ok()) {
        // Encoded again, it decodes to the same; the bytes are the same too,
        // unless a message had no type tag string, which encoding adds.
        Bytes again;
        if (!encode(ours.packet, again))
            fail("a decoded packet does not encode", hex(data, size));
        const DecodeResult back = decode(again, open);
        if (!back.ok() || back.packet != ours.packet ||
            (again.size() == size && std::memcmp(again.data(), data, size) != 0))
            fail("a decoded packet encodes to something else",
                 hex(data, size) + "\n" + hex(again.data(), again.size()));
        if (usesTypesLibloLacks(ours.packet))
            return 0;
        // A message that ends after its address, as older senders write
        // them, has no arguments here; liblo refuses it (no type tag
        // string). Encoding adds the type tags, so the bytes grow.
        if (again.size() != size)
            return 0;
    }

    // liblo takes any element that is not "#bundle" as a message, whatever
    // its address starts with; an address pattern starts with '/', and we
    // refuse the rest.
    if (ours.fault == Fault::NotOsc)
        return 0;

    // liblo checks a blob's size against what is left only after reading
    // it, and reads far past the input for some packets that we refuse (a
    // blob in a message cut short: seed liblo_blob_overread). The oracle's
    // own fault must not end the run, so liblo is not given packets that we
    // refuse and that may hold a blob argument.
    if (!ours.ok() && mayHoldBlob(data, size))
        return 0;

    liblo.clear();
    libloErrors = 0;
    std::vector<uint8_t> copy(data, data + size); // liblo may write into what it is given
    const int used = lo_server_dispatch_data(server(), copy.data(), copy.size());
    const bool libloOk = used >= 0;

    Trace expected;
    if (ours.ok())
        trace(ours.packet, expected);
    const auto both = [&] {
        std::string text = hex(data, size) + "\nours: " + (ours.ok() ? "ok" : ours.reason()) + "\n";
        for (const std::string &line : expected)
            text += "  " + line + "\n";
        text += "liblo: " + std::to_string(used) + "\n";
        for (const std::string &line : liblo)
            text += "  " + line + "\n";
        return text;
    };
    // liblo skips a malformed bundle inside a bundle, reports the fault to
    // its error handler, and dispatches the rest as if the packet were good;
    // we refuse the whole packet.
    if (!ours.ok() && libloOk && libloErrors != 0)
        return 0;
    if (ours.ok() != libloOk)
        fail(ours.ok() ? "liblo refuses what we accept" : "liblo accepts what we refuse", both());
    if (ours.ok() && expected != liblo)
        fail("the two decode different values", both());
    return 0;
}
