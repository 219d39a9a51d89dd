/*
 * Checks and answers the handshake key, writes whole frames, and reads frames out of a byte buffer
 * that the caller keeps filling. A connection appends what it receives to one string and calls
 * FrameReader::next until it returns NeedMore; fragments of a text or binary message build up in
 * the reader between calls, and control frames are handed back between them. Once next has failed,
 * the stored close code stays set and every later call returns Error.
 */
#include "farcuerelay/oscquery/websocket.h"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

namespace wl::relay::websocket {
namespace {

namespace base64 = boost::beast::detail::base64;

// kFinal is the FIN bit of a frame's first byte and kMasked the mask bit of its second byte: the
// same value in different bytes.
constexpr uint8_t kFinal = 0x80;
constexpr uint8_t kReserved = 0x70;
constexpr uint8_t kMasked = 0x80;
// A control frame's payload must fit the 7-bit length, so it is never longer than this.
constexpr size_t kMaxControlPayload = 125;

// Opcodes 0x8 and above have bit 3 set: Close, Ping and Pong.
bool isControl(Opcode opcode) { return (static_cast<uint8_t>(opcode) & 0x8) != 0; }

// Only the six values of Opcode are taken; 0x3 to 0x7 and 0xB to 0xF are reserved.
bool isKnown(uint8_t opcode) { return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA); }

} // namespace

bool validKey(const std::string &key) {
    // 16 bytes are 24 characters, the last two of them padding.
    if (key.size() != base64::encoded_size(16) || key.compare(22, 2, "==") != 0)
        return false;
    // Only the 22 leading characters are checked against the alphabet, so '=' may appear only in
    // the last two.
    for (size_t i = 0; i < 22; ++i) {
        const char c = key[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/'))
            return false;
    }
    return true;
}

std::string acceptKey(const std::string &key) {
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    // Beast takes the SHA-1 of the key joined with the protocol's fixed GUID and returns it as
    // base64.
    boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
    return std::string(accept.data(), accept.size());
}

std::string frame(Opcode opcode, const std::string &payload, const uint8_t *mask) {
    std::string out;
    // The header is at most 14 bytes: one for FIN and opcode, one for mask bit and length, up to
    // eight of extended length, and four of mask.
    out.reserve(payload.size() + 14);
    out += static_cast<char>(kFinal | static_cast<uint8_t>(opcode));
    const uint8_t masked = mask != nullptr ? kMasked : 0;
    const uint64_t size = payload.size();
    // For example, 100 bytes give a length byte of 100; 300 give 126 and then 0x01 0x2C; 70000
    // give 127 and then eight bytes, big-endian.
    if (size < 126) {
        out += static_cast<char>(masked | size);
    } else if (size <= 0xFFFF) {
        out += static_cast<char>(masked | 126);
        out += static_cast<char>(size >> 8);
        out += static_cast<char>(size & 0xFF);
    } else {
        out += static_cast<char>(masked | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>((size >> shift) & 0xFF);
    }
    if (mask == nullptr)
        return out + payload;
    out.append(reinterpret_cast<const char *>(mask), 4);
    // XOR with mask byte i % 4; applying the same mask again restores the payload, and next
    // unmasks a client's frames this way.
    for (size_t i = 0; i < payload.size(); ++i)
        out += static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4]));
    return out;
}

std::string closeFrame(uint16_t code, const uint8_t *mask) {
    // The code goes first, big-endian: 1000 becomes 0x03 0xE8.
    const std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    return frame(Opcode::Close, payload, mask);
}

FrameReader::FrameReader(size_t maxMessageBytes, bool fromClient)
    : max_(maxMessageBytes), fromClient_(fromClient) {}

FrameReader::State FrameReader::fail(uint16_t code, const char *why) {
    // A nonzero closeCode_ makes each later call to next return Error at once.
    closeCode_ = code;
    error_ = why;
    return State::Error;
}

FrameReader::State FrameReader::next(std::string &in, Message &out) {
    // The loop takes several frames from `in` in one call, but returns as soon as a message or
    // control frame is whole. Nothing leaves `in` until a whole frame is there, so after NeedMore
    // the caller appends and calls again.
    while (true) {
        if (closeCode_ != 0)
            return State::Error;
        if (in.size() < 2)
            return State::NeedMore;
        const auto b0 = static_cast<uint8_t>(in[0]);
        const auto b1 = static_cast<uint8_t>(in[1]);
        const uint8_t code = b0 & 0x0F;
        if ((b0 & kReserved) != 0)
            return fail(kCloseProtocolError, "reserved bits set (no extension was agreed)");
        if (!isKnown(code))
            return fail(kCloseProtocolError, "an unknown opcode");
        const auto opcode = static_cast<Opcode>(code);
        const bool final = (b0 & kFinal) != 0;
        if (((b1 & kMasked) != 0) != fromClient_)
            return fail(kCloseProtocolError, fromClient_ ? "a client's frame without a mask"
                                                         : "a server's frame with a mask");
        size_t header = 2;
        uint64_t size = b1 & 0x7F;
        // 126 means a 16-bit length follows and 127 a 64-bit one.
        if (size == 126 || size == 127) {
            const size_t bytes = size == 126 ? 2 : 8;
            if (in.size() < header + bytes)
                return State::NeedMore;
            size = 0;
            for (size_t i = 0; i < bytes; ++i)
                size = size << 8 | static_cast<uint8_t>(in[header + i]);
            header += bytes;
        }
        if (isControl(opcode) && (!final || size > kMaxControlPayload))
            return fail(kCloseProtocolError, "a control frame fragmented or over 125 bytes");
        // Data frames begin with Text or Binary and go on with Continuation. The size check below
        // is written as a subtraction, and message_ never grows past max_. For example, with max
        // 1000 and 800 held, a frame of 300 is refused because 300 > 200.
        if (!isControl(opcode)) {
            if ((opcode == Opcode::Continuation) != inMessage_)
                return fail(kCloseProtocolError, inMessage_
                                                     ? "a new message inside a fragmented one"
                                                     : "a continuation of no message");
            // Judged before the payload arrives: nothing larger is ever held.
            if (size > max_ - message_.size())
                return fail(kCloseTooBig, "a message larger than this server reads");
        }
        // The mask key comes right after the length bytes, and the payload after the mask.
        const size_t maskAt = header;
        if (fromClient_)
            header += 4;
        // The check is written as a subtraction, so a huge 64-bit size cannot make header + size
        // overflow.
        if (in.size() < header || in.size() - header < size)
            return State::NeedMore;
        std::string payload = in.substr(header, static_cast<size_t>(size));
        if (fromClient_) {
            for (size_t i = 0; i < payload.size(); ++i)
                payload[i] = static_cast<char>(payload[i] ^ in[maskAt + i % 4]);
        }
        in.erase(0, header + static_cast<size_t>(size));
        // A control frame between fragments is returned alone, and message_ and inMessage_ keep
        // the fragments so far.
        if (isControl(opcode)) {
            out.opcode = opcode;
            out.payload = std::move(payload);
            return State::Message;
        }
        if (!inMessage_) {
            inMessage_ = true;
            messageOpcode_ = opcode;
            message_.clear();
        }
        message_ += payload;
        if (final) {
            inMessage_ = false;
            out.opcode = messageOpcode_;
            // The swap hands over the whole message, and clear empties whatever out's payload held
            // before.
            out.payload.swap(message_);
            message_.clear();
            return State::Message;
        }
    }
}

} // namespace wl::relay::websocket
