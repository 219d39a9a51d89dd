// The WebSocket protocol (RFC 6455) as far as the OSCQuery server speaks it,
// apart from the sockets: the handshake's key, and frames read from bytes and
// written to them. A server reads masked frames and writes plain ones; tests
// and benchmarks write a client's masked frames with the same code.
//
// Beast's own WebSocket stream runs on Boost.Asio's io_context, and the
// relay's one thread runs standalone Asio: Beast computes the handshake's
// key here, and the framing, a few dozen lines, is ours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace wl::relay::websocket {

// Whether a Sec-WebSocket-Key is one: base64 of 16 bytes.
bool validKey(const std::string &key);
// The Sec-WebSocket-Accept that answers a valid key.
std::string acceptKey(const std::string &key);

enum class Opcode : uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

// Close codes sent.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseGoingAway = 1001;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseTooBig = 1009;

// One whole frame (FIN set), masked with `mask` when it is given (a
// client's frames must be, a server's must not).
std::string frame(Opcode opcode, const std::string &payload, const uint8_t *mask = nullptr);
// A close frame with its code and no reason.
std::string closeFrame(uint16_t code, const uint8_t *mask = nullptr);

// A message as read: a text or binary one put together from its fragments,
// or a control frame (close, ping, pong) alone.
struct Message {
    Opcode opcode = Opcode::Text;
    std::string payload;
};

class FrameReader {
  public:
    // Messages larger than `maxMessageBytes` are an error (close code 1009).
    // `fromClient`: frames must be masked (a server's reader); otherwise they
    // must not be.
    FrameReader(size_t maxMessageBytes, bool fromClient);

    enum class State { NeedMore, Message, Error };
    // Reads from the front of `in` what it can use, and removes it; a whole
    // message into `out` when there is one. After Error, the connection is
    // to be closed with closeCode().
    State next(std::string &in, Message &out);
    uint16_t closeCode() const { return closeCode_; }
    const std::string &error() const { return error_; }

  private:
    State fail(uint16_t code, const char *why);

    size_t max_;
    bool fromClient_;
    bool inMessage_ = false; // fragments of a text or binary message so far
    Opcode messageOpcode_ = Opcode::Text;
    std::string message_;
    uint16_t closeCode_ = 0;
    std::string error_;
};

} // namespace wl::relay::websocket
