/*
 * Splits a stream of bytes into OSC packets and frames packets for sending on a stream. There are
 * two framings: a 4-byte big-endian length before each packet, or SLIP, where END bytes delimit
 * frames and escapes stand in for END and ESC inside them. A Deframer is fed through next(), which
 * takes bytes from the caller's pointer and count until one packet is complete. packet_ and
 * packetSize_ then describe that packet: it is either inside the caller's bytes or in buffer_, and
 * it lasts until the next call. A Broken stream stays broken; a Dropped frame loses only that
 * frame.
 */
#include "osc/stream_framing.h"

#include <algorithm>
#include <cstdio>

namespace wl::osc {

namespace {

// Inside a frame, END is sent as ESC ESC_END and ESC is sent as ESC ESC_ESC.
constexpr uint8_t kEnd = 0xC0;
constexpr uint8_t kEsc = 0xDB;
constexpr uint8_t kEscEnd = 0xDC;
constexpr uint8_t kEscEsc = 0xDD;

// Formats a byte in hex: 7 becomes "0x07".
std::string hexByte(uint8_t b) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", b);
    return text;
}

} // namespace

// Any length below 2^24 has a high byte of 0. A SLIP stream starts with END, or straight with a
// message's '/' or a bundle's '#'.
std::optional<Framing> detectFraming(uint8_t firstByte) {
    switch (firstByte) {
    case 0x00:
        return Framing::LengthPrefixed;
    case kEnd:
    case '/':
    case '#':
        return Framing::Slip;
    default:
        return std::nullopt;
    }
}

Deframer::Deframer(size_t maxPacketBytes, std::optional<Framing> framing)
    : max_(maxPacketBytes), framing_(framing) {}

// Broken is recorded and sticks; Dropped only sets the reason.
Deframer::Step Deframer::fail(Step step, std::string reason) {
    reason_ = std::move(reason);
    if (step == Step::Broken)
        broken_ = true;
    return step;
}

bool Deframer::midFrame() const {
    if (packet_ != nullptr) // the last packet is complete; nothing after it yet
        return false;
    if (framing_ == Framing::LengthPrefixed)
        return headerBytes_ != 0;
    // In SLIP, a frame is open while bytes are buffered, an escape is pending, or the rest of a
    // dropped frame is being skipped.
    return !buffer_.empty() || escaped_ || skipping_;
}

// Clears the last packet first: a packet held in buffer_ is gone after this call. Detection uses
// the first byte of the first non-empty feed.
Deframer::Step Deframer::next(const uint8_t *&data, size_t &size) {
    if (packet_ != nullptr) {
        // The packet handed out last time is done with now.
        packet_ = nullptr;
        packetSize_ = 0;
        buffer_.clear();
    }
    if (broken_)
        return Step::Broken;
    if (size == 0)
        return Step::NeedMore;
    if (!framing_) {
        framing_ = detectFraming(data[0]);
        if (!framing_)
            return fail(Step::Broken, "first byte " + hexByte(data[0]) + " fits neither framing");
    }
    return *framing_ == Framing::LengthPrefixed ? nextLengthPrefixed(data, size)
                                                : nextSlip(data, size);
}

Deframer::Step Deframer::nextLengthPrefixed(const uint8_t *&data, size_t &size) {
    while (size != 0) {
        // The header may arrive split across calls; header_ collects it one byte at a time.
        if (headerBytes_ < 4) {
            header_[headerBytes_++] = *data++;
            --size;
            if (headerBytes_ < 4)
                continue;
            const uint32_t length = uint32_t{header_[0]} << 24 | uint32_t{header_[1]} << 16 |
                                    uint32_t{header_[2]} << 8 | uint32_t{header_[3]};
            // A length over the limit leaves no way to find the next frame, so the stream is
            // broken.
            if (length > max_)
                return fail(Step::Broken, "frame of " + std::to_string(length) +
                                              " bytes is longer than " + std::to_string(max_));
            expected_ = length;
            // A zero-length frame yields no packet; the next 4 bytes are read as a new header.
            if (expected_ == 0)
                headerBytes_ = 0;
            continue;
        }
        // Nothing is buffered and the whole frame is here, so it is handed out without a copy.
        if (buffer_.empty() && size >= expected_) {
            // The whole frame is in the caller's bytes: hand it out from there.
            packet_ = data;
            data += expected_;
            size -= expected_;
        } else {
            // Copies no more than the frame still needs, so bytes of the next frame stay with the
            // caller.
            const size_t take = std::min(expected_ - buffer_.size(), size);
            buffer_.insert(buffer_.end(), data, data + take);
            data += take;
            size -= take;
            if (buffer_.size() < expected_)
                return Step::NeedMore;
            packet_ = buffer_.data();
        }
        packetSize_ = expected_;
        headerBytes_ = 0;
        return Step::Packet;
    }
    return Step::NeedMore;
}

Deframer::Step Deframer::nextSlip(const uint8_t *&data, size_t &size) {
    while (size != 0) {
        const uint8_t b = *data++;
        --size;
        if (b == kEnd) {
            const bool escapedEnd = escaped_;
            const bool wasSkipping = skipping_;
            escaped_ = false;
            skipping_ = false;
            // An END with nothing buffered is ignored: a leading END, a doubled END, or the END
            // that closes a skipped frame.
            if (wasSkipping || buffer_.empty()) {
                buffer_.clear();
                continue;
            }
            if (escapedEnd) {
                buffer_.clear();
                return fail(Step::Dropped, "frame ends inside an escape");
            }
            // Points into buffer_, which the next call to next() clears.
            packet_ = buffer_.data();
            packetSize_ = buffer_.size();
            return Step::Packet;
        }
        if (skipping_)
            continue;
        uint8_t value = b;
        if (escaped_) {
            escaped_ = false;
            if (b == kEscEnd) {
                value = kEnd;
            } else if (b == kEscEsc) {
                value = kEsc;
            } else {
                buffer_.clear();
                // Skips the rest of this frame up to the next END.
                skipping_ = true;
                return fail(Step::Dropped, "bad escape " + hexByte(b) + " in a frame");
            }
        } else if (b == kEsc) {
            escaped_ = true;
            continue;
        }
        // An overlong frame is dropped and the rest of it skipped, so buffer_ never holds more
        // than max_ bytes.
        if (buffer_.size() == max_) {
            buffer_.clear();
            skipping_ = true;
            return fail(Step::Dropped, "frame longer than " + std::to_string(max_) + " bytes");
        }
        buffer_.push_back(value);
    }
    return Step::NeedMore;
}

bool appendFramed(Framing framing, const uint8_t *packet, size_t size, Bytes &out) {
    if (framing == Framing::LengthPrefixed) {
        if (uint64_t{size} >> 32 != 0) // size_t may be 64 bits wide
            return false;
        const auto n = static_cast<uint32_t>(size);
        const uint8_t header[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                   static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        out.insert(out.end(), header, header + 4);
        out.insert(out.end(), packet, packet + size);
        return true;
    }
    // END before and after the frame: the leading one closes any stray bytes before it, and the
    // receiver ignores empty frames. A packet byte 0xC0 goes out as 0xDB 0xDC.
    out.push_back(kEnd);
    for (size_t i = 0; i < size; ++i) {
        if (packet[i] == kEnd) {
            out.push_back(kEsc);
            out.push_back(kEscEnd);
        } else if (packet[i] == kEsc) {
            out.push_back(kEsc);
            out.push_back(kEscEsc);
        } else {
            out.push_back(packet[i]);
        }
    }
    out.push_back(kEnd);
    return true;
}

} // namespace wl::osc
