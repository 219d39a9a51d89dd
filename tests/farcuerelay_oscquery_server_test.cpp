// farcuerelay's OSCQuery server on real sockets, in-process, against events
// held here: the handshake and its refusals, a LISTEN's frames as the event
// is set, pings and the close, and a sender outside --allow.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "farcuerelay/live/live_watch.h"
#include "farcuerelay/live/watch_timer.h"
#include "farcuerelay/oscquery/oscquery_server.h"
#include "farcuerelay/oscquery/websocket.h"
#include "farcuerelay/relay.h"
#include "osc/packet.h"
#include "tests/support/held_channel.h"
#include "tests/support/unique_name.h"

namespace {

using asio::ip::tcp;
using namespace wl::relay;

// A relay serving OSCQuery on a free loopback port from its own thread.
class OscQueryRelay {
  public:
    // Builds the relay and its server, opens the server on loopback with port 0 so the system
    // picks a free port, then starts the watch timer and runs io_ on a thread of its own.
    // pingSeconds is handed unchanged into OscQuerySettings.
    explicit OscQueryRelay(std::vector<Range> allowed = {}, double pingSeconds = 0)
        : logFile_(std::tmpfile()), log_(logFile_, false, false) {
        RelaySettings s;
        s.allowed = std::move(allowed);
        s.rate = 1000;
        // The relay gets no reply sink (nullptr). The server reaches it only through start()
        // below.
        relay_ = std::make_unique<Relay>(s, channel_, clock_, log_, nullptr);
        // The first pair is what HOST_INFO reports as NAME. The second pair is what a Host header
        // may name besides loopback: the request table accepts studio:PORT and Studio.local, in
        // any case.
        server_ = std::make_unique<OscQueryServer>(
            io_, watch_, log_,
            OscQuerySettings{
                {"Farcue relay on test", 24681}, {"studio", "studio.local"}, 5, pingSeconds});
        std::string why;
        // Port 0 asks the system for any free port. port() then reads back the one actually bound,
        // which each Client connects to.
        EXPECT_TRUE(server_->open({"127.0.0.1"}, 0, why)) << why;
        port = server_->port();
        // Everything is set up before the thread starts, so io_ never runs a handler on a
        // half-built server.
        server_->start(*relay_);
        timer_.start();
        thread_ = std::thread([this] { io_.run(); });
    }
    // io_ stops and the thread joins before server_ is destroyed, so no handler can run on a freed
    // server. The log file is closed last because the log writes to it until then.
    ~OscQueryRelay() {
        io_.stop();
        thread_.join();
        server_.reset();
        std::fclose(logFile_);
    }
    // fflush makes the stream's pending writes readable, and rewind goes back to the start. Each
    // call therefore returns the whole log so far, not just what is new.
    std::string logged() {
        std::fflush(logFile_);
        std::rewind(logFile_);
        std::string text;
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, logFile_)) > 0)
            text.append(chunk, n);
        return text;
    }
    unsigned short port = 0;

  private:
    std::FILE *logFile_;
    DecisionLog log_;
    SystemEventChannel channel_;
    LiveWatch watch_{channel_};
    Clock clock_;
    std::unique_ptr<Relay> relay_;
    // io_ is declared before timer_ and server_, so it outlives both.
    asio::io_context io_;
    WatchTimer timer_{io_, watch_, log_};
    std::unique_ptr<OscQueryServer> server_;
    std::thread thread_;
};

// A blocking test client with an io_context of its own. Its reads time out by running that context
// for a bounded time.
class Client {
  public:
    explicit Client(unsigned short port) : socket_(io_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    }
    void write(const std::string &bytes) { asio::write(socket_, asio::buffer(bytes)); }
    // Reads until `done` holds for what came, the relay closes or the time
    // is up; whether it holds.
    bool readUntil(const std::function<bool(const std::string &)> &done, double seconds = 5) {
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        while (!done(got) && !closed) {
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero())
                break;
            bool read = false;
            // The handler captures read and chunk_ by reference, so it must have run before this
            // pass ends.
            socket_.async_read_some(asio::buffer(chunk_), [&](const asio::error_code &e, size_t n) {
                read = true;
                // Cancelled below when the time is up: not closed.
                closed = e && e != asio::error::operation_aborted;
                // On an error nothing is appended: n is not trusted then. End of stream and resets
                // set closed.
                got.append(chunk_.data(), e ? 0 : n);
            });
            // run_for leaves io_ stopped once it runs out of work or time. Without restart the
            // next pass would run nothing.
            io_.restart();
            io_.run_for(left);
            // On timeout the read is cancelled, and io_ is run to completion so its handler runs
            // now, with operation_aborted, while the locals it touches are still alive.
            if (!read) {
                socket_.cancel();
                io_.restart();
                io_.run();
            }
        }
        return done(got);
    }
    std::string got;
    bool closed = false;

  private:
    asio::io_context io_;
    tcp::socket socket_;
    std::array<char, 4096> chunk_{};
};

// "HTTP/1.1 " is 9 characters, so the code starts at offset 9, and atoi stops at the following
// space. For example, "HTTP/1.1 421 Misdirected" gives 421. An answer of 12 characters or fewer
// gives 0.
int status(const std::string &response) {
    return response.size() > 12 ? std::atoi(response.c_str() + 9) : 0;
}

// A blank line ends an HTTP head, so the answer's head has come in whole.
bool wholeHead(const std::string &text) { return text.find("\r\n\r\n") != std::string::npos; }

// The 101 row of the request table expects the Sec-WebSocket-Accept value derived from this key.
const char kKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
// Every frame the client sends is masked with this. The relay refuses unmasked client frames, as
// ListenPingAndClose shows.
const uint8_t kMask[4] = {1, 2, 3, 4};

// `extra` header lines go before the blank line that ends the head. "keep-alive, Upgrade" checks
// that Upgrade is found within a list of Connection tokens.
std::string handshake(unsigned short port, const std::string &extra = "") {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Key: " +
           kKey + "\r\nSec-WebSocket-Version: 13\r\n" + extra + "\r\n";
}

// The messages that follow the handshake's answer in `got`.
std::vector<websocket::Message> messages(const std::string &got) {
    // Frames begin after the blank line that ends the handshake's answer.
    std::string frames = got.substr(std::min(got.size(), got.find("\r\n\r\n") + 4));
    websocket::FrameReader reader(1 << 20, false);
    std::vector<websocket::Message> out;
    websocket::Message m;
    // Stops at the first incomplete frame, so a frame still arriving is left for a later call.
    while (reader.next(frames, m) == websocket::FrameReader::State::Message)
        out.push_back(m);
    return out;
}

// "/farcue/NAME 1" for a binary frame's OSC message.
std::string oscText(const websocket::Message &m) {
    // Gives "MALFORMED" when decoding fails or there is not exactly one argument. std::get throws
    // bad_variant_access if that argument is not an int32.
    const wl::osc::DecodeResult d =
        wl::osc::decode(reinterpret_cast<const uint8_t *>(m.payload.data()), m.payload.size());
    if (!d.ok() || d.packet.message.arguments.size() != 1)
        return "MALFORMED";
    return d.packet.message.address + " " +
           std::to_string(std::get<int32_t>(d.packet.message.arguments[0].value));
}

// Re-parses all of `got` on each call. readUntil calls it after every read, so a message is found
// whatever read completed it.
bool hasOsc(const std::string &got, const std::string &text) {
    for (const websocket::Message &m : messages(got))
        if (m.opcode == websocket::Opcode::Binary && oscText(m) == text)
            return true;
    return false;
}

// Every row gets a fresh connection, and its answer is checked for the status code and a piece of
// its text. A Host naming another name, another port, or Host given twice gets 421.
TEST(RelayOscQuery, RequestsAndTheirRefusals) {
    const std::string name = wl::test::uniqueName("oq");
    wl::test::HeldChannel held(name);
    OscQueryRelay relay;
    const unsigned short p = relay.port;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(p) + "\r\n";
    const struct {
        std::string request;
        int status;
        std::string says;
    } table[] = {
        {"GET /?HOST_INFO HTTP/1.1\r\n" + host + "\r\n", 200, "\"NAME\":\"Farcue relay on test\""},
        {"GET / HTTP/1.1\r\n" + host + "\r\n", 200, "\"/farcue/" + name + "\""},
        {"GET /farcue/" + name + "?VALUE HTTP/1.1\r\n" + host + "\r\n", 200, "{\"VALUE\":[0]}"},
        // HTTP/1.0 without a Host: no browser's, so no rebinding either.
        {"GET /?HOST_INFO HTTP/1.0\r\n\r\n", 200, "OSC_PORT"},
        {"GET / HTTP/1.1\r\nHost: studio:" + std::to_string(p) + "\r\n\r\n", 200, "CONTENTS"},
        {"GET / HTTP/1.1\r\nHost: Studio.local\r\n\r\n", 200, "CONTENTS"},
        {"GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(p) + "\r\n\r\n", 200, "CONTENTS"},
        {"GET / HTTP/1.1\r\nHost: evil.example:" + std::to_string(p) + "\r\n\r\n", 421,
         "not this relay"},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 421, "not this relay"},
        {"GET / HTTP/1.1\r\n" + host + host + "\r\n", 421, "not this relay"},
        {"POST /farcue/" + name + " HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405,
         "only reads"},
        {"OPTIONS / HTTP/1.1\r\n" + host + "\r\n", 405, "only reads"},
        {"GET / HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nabcde", 413, "a bad request"},
        {handshake(p, "Origin: http://evil.example\r\n"), 403, "another site's page"},
        {handshake(p, "Origin: null\r\n"), 403, "another site's page"},
        {"GET / HTTP/1.1\r\n" + host + "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n", 400,
         "not a WebSocket handshake"},
        {"GET / HTTP/1.1\r\n" + host +
             "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + kKey +
             "\r\nSec-WebSocket-Version: 8\r\n\r\n",
         426, "version 13"},
        {handshake(p, "Origin: http://127.0.0.1:" + std::to_string(p) + "\r\n"), 101,
         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"},
    };
    for (const auto &row : table) {
        Client c(p);
        c.write(row.request);
        // The result is ignored: the checks below report a missing or wrong answer together with
        // what did come.
        c.readUntil(
            [&](const std::string &got) { return got.find(row.says) != std::string::npos; });
        EXPECT_EQ(status(c.got), row.status) << row.request << c.got;
        EXPECT_NE(c.got.find(row.says), std::string::npos) << row.request << c.got;
        // No answer carries this header, so a page from another site cannot read any of them.
        EXPECT_EQ(c.got.find("Access-Control-Allow-Origin"), std::string::npos) << c.got;
    }
}

TEST(RelayOscQuery, ListenPingAndClose) {
    const std::string name = wl::test::uniqueName("oq");
    wl::test::HeldChannel held(name);
    OscQueryRelay relay;
    Client c(relay.port);
    c.write(handshake(relay.port));
    // Waiting for the whole head first keeps the 101 check from seeing only part of it.
    ASSERT_TRUE(c.readUntil(wholeHead)) << c.got;
    ASSERT_EQ(status(c.got), 101) << c.got;
    c.write(websocket::frame(websocket::Opcode::Text,
                             R"({"COMMAND":"LISTEN","DATA":"/farcue/)" + name + "\"}", kMask));
    // LISTEN first sends the current value, 0, before anything is set.
    EXPECT_TRUE(c.readUntil([&](const std::string &got) {
        return hasOsc(got, "/farcue/" + name + " 0");
    })) << "the value at once";
    // Setting the held event must reach the client as a binary OSC frame carrying 1.
    ASSERT_TRUE(held.set());
    EXPECT_TRUE(c.readUntil([&](const std::string &got) {
        return hasOsc(got, "/farcue/" + name + " 1");
    })) << "the set within a look or two";
    // The pong must echo the ping's payload exactly.
    c.write(websocket::frame(websocket::Opcode::Ping, "still there?", kMask));
    EXPECT_TRUE(c.readUntil([](const std::string &got) {
        for (const websocket::Message &m : messages(got))
            if (m.opcode == websocket::Opcode::Pong && m.payload == "still there?")
                return true;
        return false;
    }));
    // The relay answers the close with a close frame of its own, then shuts the connection.
    c.write(websocket::closeFrame(websocket::kCloseNormal, kMask));
    EXPECT_TRUE(c.readUntil([&](const std::string &) { return c.closed; }));
    const std::vector<websocket::Message> got = messages(c.got);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().opcode, websocket::Opcode::Close);

    // An unmasked frame breaks the protocol: closed with 1002, and logged.
    Client bad(relay.port);
    // Handshake and unmasked frame go in one write. The relay still reads the frame after
    // upgrading.
    bad.write(handshake(relay.port) + websocket::frame(websocket::Opcode::Text, "{}"));
    EXPECT_TRUE(bad.readUntil([&](const std::string &) { return bad.closed; }));
    ASSERT_FALSE(messages(bad.got).empty());
    // A close payload begins with the code in big-endian order: 0x03 × 256 + 0xEA = 1002.
    EXPECT_EQ(messages(bad.got).back().payload, std::string("\x03\xea", 2));
    EXPECT_NE(relay.logged().find("a client's frame without a mask"), std::string::npos);
}

TEST(RelayOscQuery, AWebSocketWhoseClientIsGoneIsClosed) {
    // Pings every 0.1 s. That allows roughly ten pings in the one second the answering client
    // reads.
    OscQueryRelay relay({}, 0.1);
    Client silent(relay.port), answering(relay.port);
    silent.write(handshake(relay.port));
    answering.write(handshake(relay.port));
    // One answers every ping it gets, for a second; the other says nothing.
    size_t answered = 0;
    const auto pong = [&](const std::string &got) {
        const std::vector<websocket::Message> m = messages(got);
        // `answered` persists across calls while messages() re-parses everything, so each ping is
        // answered once. pong returns false so the client keeps reading the full second.
        for (; answered < m.size(); ++answered)
            if (m[answered].opcode == websocket::Opcode::Ping)
                answering.write(websocket::frame(websocket::Opcode::Pong, "", kMask));
        return false;
    };
    answering.readUntil(pong, 1.0);
    EXPECT_FALSE(answering.closed);
    // With a 0.1 s interval, at least 3 pings in a second shows the pongs keep the connection
    // open.
    EXPECT_GE(answered, 3u);
    // The silent client must be closed within the same second, after two unanswered pings.
    EXPECT_TRUE(silent.readUntil([&](const std::string &) { return silent.closed; }, 1.0));
    EXPECT_NE(relay.logged().find("no answer to two WebSocket pings: closed"), std::string::npos)
        << relay.logged();
}

TEST(RelayOscQuery, ASenderOutsideAllowGetsNothing) {
    Range only;
    ASSERT_TRUE(parseAddress("127.0.0.2", only.base));
    only.prefix = 128;
    OscQueryRelay relay({only});
    Client c(relay.port);
    c.write("GET /?HOST_INFO HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(c.readUntil([&](const std::string &) { return c.closed; }));
    // The relay closes without writing a byte, not even an error status.
    EXPECT_EQ(c.got, "");
    EXPECT_NE(relay.logged().find("the sender is outside the allowed addresses"), std::string::npos)
        << relay.logged();
}

} // namespace
