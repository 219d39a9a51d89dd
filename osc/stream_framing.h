// OSC packets over a byte stream (TCP), in the two framings clients use:
//
//   LengthPrefixed  each packet preceded by its size as a 32-bit big-endian
//                   integer (liblo's osc.tcp, SuperCollider);
//   Slip            SLIP (RFC 1055) as OSC 1.1 uses it: END (0xC0) before
//                   and after each packet, END and ESC (0xDB) inside it sent
//                   as ESC 0xDC and ESC 0xDD.
//
// The deframer takes the stream in pieces of any size, as reads deliver
// them, and keeps at most one packet's worth of bytes: its memory is bounded
// by the packet limit whatever the peer sends.
#pragma once

#include "osc/packet.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace wl::osc {

enum class Framing { LengthPrefixed, Slip };

// The framing a connection speaks, from its first byte: 0x00 (the high byte
// of any length this side accepts) is LengthPrefixed; END, or '/' and '#'
// (a SLIP sender that puts END only after each packet) are Slip. Any other
// byte fits neither: nullopt.
std::optional<Framing> detectFraming(uint8_t firstByte);

class Deframer {
  public:
    // `framing` unset: decided by the stream's first byte (detectFraming).
    explicit Deframer(size_t maxPacketBytes, std::optional<Framing> framing = std::nullopt);

    enum class Step {
        NeedMore, // every byte given is taken; no packet is complete yet
        Packet,   // packet() holds the next packet
        Dropped,  // a frame was thrown away (reason()); the stream goes on
        Broken,   // the stream cannot go on (reason()): close the connection.
                  // Every later call says Broken again.
    };

    // Takes bytes from the front of [data, data + size) until one of the
    // steps above happens, and advances `data` and `size` past what it took.
    // Call it again with what is left until it says NeedMore. Empty frames
    // (a zero length; END END) are skipped, not reported.
    Step next(const uint8_t *&data, size_t &size);

    // The packet of the last Step::Packet, valid until the next call of
    // next(): it may point into the caller's bytes or into the deframer.
    const uint8_t *packetData() const { return packet_; }
    size_t packetSize() const { return packetSize_; }
    // Why the last Dropped or Broken happened, such as "frame longer than
    // 65536 bytes" or "first byte 0x41 fits neither framing".
    const std::string &reason() const { return reason_; }
    std::optional<Framing> framing() const { return framing_; }
    // True while a frame is partly received (a stream that ends now cut it).
    bool midFrame() const;

  private:
    Step nextLengthPrefixed(const uint8_t *&data, size_t &size);
    Step nextSlip(const uint8_t *&data, size_t &size);
    Step fail(Step step, std::string reason);

    size_t max_;
    std::optional<Framing> framing_;
    Bytes buffer_;        // the frame so far
    uint8_t header_[4]{}; // LengthPrefixed: the size so far
    size_t headerBytes_ = 0;
    size_t expected_ = 0;   // LengthPrefixed: the frame's size, once its header is complete
    bool escaped_ = false;  // Slip: the last byte was ESC
    bool skipping_ = false; // Slip: throwing away the rest of a bad frame
    bool broken_ = false;
    const uint8_t *packet_ = nullptr;
    size_t packetSize_ = 0;
    std::string reason_;
};

// Append one packet, framed, to `out`. False, with `out` as it was, when a
// length prefix cannot hold its size.
bool appendFramed(Framing framing, const uint8_t *packet, size_t size, Bytes &out);
inline bool appendFramed(Framing framing, const Bytes &packet, Bytes &out) {
    return appendFramed(framing, packet.data(), packet.size(), out);
}

} // namespace wl::osc
