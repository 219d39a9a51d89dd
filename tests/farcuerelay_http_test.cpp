// farcuerelay's HTTP side on real sockets, in-process: the security table
// (token, Host, cross-site requests, GET on actions, sizes, slow clients,
// streams), the API's statuses against held events, and the event stream.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "farcuerelay/confirm_timer.h"
#include "farcuerelay/http/http_server.h"
#include "farcuerelay/limits.h"
#include "farcuerelay/live/live_watch.h"
#include "farcuerelay/live/watch_timer.h"
#include "farcuerelay/relay.h"
#include "tests/support/held_channel.h"
#include "tests/support/unique_name.h"

namespace {

using asio::ip::tcp;
using namespace wl::relay;

const std::string kToken = "0123456789abcdef0123456789abcdef01234567";

// A relay serving HTTP on a free loopback port from its own thread.
class HttpRelay {
  public:
    explicit HttpRelay(std::vector<std::string> globs = {}, double rate = 1000,
                       double requestSeconds = 5)
        : logFile_(std::tmpfile()), log_(logFile_, false, false) {
        RelaySettings s;
        s.nameGlobs = std::move(globs);
        s.rate = rate;
        relay_ = std::make_unique<Relay>(s, channel_, clock_, log_, nullptr);
        confirms_ = std::make_unique<ConfirmTimer>(io_, *relay_, log_);
        HttpSettings w;
        w.token = kToken;
        w.hosts = {"studio.local"};
        w.page = "<!doctype html><title>page</title>";
        w.requestSeconds = requestSeconds;
        http_ = std::make_unique<HttpServer>(io_, channel_, watch_, log_, w);
        std::string why;
        EXPECT_TRUE(http_->open({"127.0.0.1"}, 0, why)) << why;
        port = http_->port();
        http_->start(*relay_);
        timer_.start();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~HttpRelay() {
        io_.stop();
        thread_.join();
        http_.reset();
        std::fclose(logFile_);
    }
    // What was logged, once the relay has stopped or is idle.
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
    asio::io_context io_;
    std::unique_ptr<ConfirmTimer> confirms_;
    WatchTimer timer_{io_, watch_, log_};
    std::unique_ptr<HttpServer> http_;
    std::thread thread_;
};

// A client that writes exact bytes and reads what comes back.
class Client {
  public:
    // From `from`, another loopback address standing for another machine.
    explicit Client(unsigned short port, const std::string &from = "127.0.0.1") : socket_(io_) {
        socket_.open(tcp::v4());
        socket_.bind({asio::ip::make_address(from), 0});
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    }
    void write(const std::string &bytes) { asio::write(socket_, asio::buffer(bytes)); }
    // Writes what the relay still takes; false once it has closed.
    bool tryWrite(const std::string &bytes) {
        asio::error_code e;
        asio::write(socket_, asio::buffer(bytes), e);
        return !e;
    }
    // One response: its head and a body of Content-Length bytes.
    std::string response(double seconds = 5) {
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        for (;;) {
            const size_t end = buffer_.find("\r\n\r\n");
            if (end != std::string::npos) {
                const size_t at = buffer_.find("Content-Length: ");
                const size_t length =
                    at != std::string::npos && at < end ? std::stoul(buffer_.substr(at + 16)) : 0;
                if (buffer_.size() >= end + 4 + length) {
                    std::string r = buffer_.substr(0, end + 4 + length);
                    buffer_.erase(0, r.size());
                    return r;
                }
            }
            if (!readSome(until))
                return buffer_;
        }
    }
    // Reads until `text` has come (true) or the time is up.
    bool waitFor(const std::string &text, double seconds) {
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        while (buffer_.find(text) == std::string::npos)
            if (!readSome(until))
                return false;
        return true;
    }
    // Whether the relay closed the connection within the time.
    bool closedWithin(double seconds) {
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        while (readSome(until)) {
        }
        return closed_;
    }
    const std::string &received() const { return buffer_; }

  private:
    bool readSome(std::chrono::steady_clock::time_point until) {
        if (closed_)
            return false;
        char chunk[4096];
        while (std::chrono::steady_clock::now() < until) {
            asio::error_code e;
            if (socket_.available(e) == 0 && !e) {
                // Poll for data or an orderly close.
                socket_.non_blocking(true);
                const size_t n = socket_.read_some(asio::buffer(chunk), e);
                socket_.non_blocking(false);
                if (e == asio::error::would_block) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                if (e) {
                    closed_ = true;
                    return false;
                }
                buffer_.append(chunk, n);
                return true;
            }
            const size_t n = socket_.read_some(asio::buffer(chunk), e);
            if (e) {
                closed_ = true;
                return false;
            }
            buffer_.append(chunk, n);
            return true;
        }
        return false;
    }
    asio::io_context io_;
    tcp::socket socket_;
    std::string buffer_;
    bool closed_ = false;
};

std::string request(const std::string &method, const std::string &target, unsigned short port,
                    const std::string &headers = "Authorization: Bearer " + kToken + "\r\n",
                    const std::string &body = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
           headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int status(const std::string &response) {
    return response.size() > 12 ? std::atoi(response.c_str() + 9) : 0;
}

std::string body(const std::string &response) {
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

std::string percent(const std::string &name) {
    std::string out;
    for (unsigned char c : name) {
        static const char kHex[] = "0123456789ABCDEF";
        if (std::isalnum(c) || c == '_' || c == '-')
            out += static_cast<char>(c);
        else
            out += std::string("%") + kHex[c >> 4] + kHex[c & 15];
    }
    return out;
}

TEST(RelayHttp, SecurityAndStatusTable) {
    const std::string stem = wl::test::uniqueName("web");
    const std::string allowed = stem + "_ok"; // permitted by --names, held
    const std::string upper = stem + "_CASE"; // held; asked for in lower case
    const std::string other = "x" + stem;     // held, outside --names
    wl::test::HeldChannel a(allowed), b(upper), c(other);
    HttpRelay relay({stem + "*"});
    const unsigned short p = relay.port;
    const std::string token = "Authorization: Bearer " + kToken + "\r\n";
    const std::string set = "/api/events/" + percent(allowed) + "/set";
    struct Case {
        const char *what;
        std::string bytes;
        int status;
    };
    const std::vector<Case> cases{
        {"no token", request("POST", set, p, ""), 401},
        {"wrong token",
         request("POST", set, p, "Authorization: Bearer " + std::string(40, 'a') + "\r\n"), 401},
        {"a prefix of the token",
         request("POST", set, p, "Authorization: Bearer " + kToken.substr(0, 39) + "\r\n"), 401},
        {"the token in the query", request("POST", set + "?token=" + kToken, p, ""), 401},
        {"the token as Basic", request("POST", set, p, "Authorization: Basic " + kToken + "\r\n"),
         401},
        {"two Authorization fields", request("POST", set, p, token + "Authorization: Bearer x\r\n"),
         401},
        {"a cross-site form POST",
         request(
             "POST", set, p,
             "Origin: http://evil.example\r\nContent-Type: application/x-www-form-urlencoded\r\n",
             "a=1"),
         401},
        {"a preflight for a cross-site fetch with the header",
         request("OPTIONS", set, p,
                 "Origin: http://evil.example\r\nAccess-Control-Request-Method: POST\r\n"
                 "Access-Control-Request-Headers: authorization\r\n"),
         403},
        {"a foreign Host (a rebound name)",
         "POST " + set + " HTTP/1.1\r\nHost: evil.example:" + std::to_string(p) + "\r\n" + token +
             "Content-Length: 0\r\n\r\n",
         421},
        {"no Host", "POST " + set + " HTTP/1.1\r\n" + token + "Content-Length: 0\r\n\r\n", 421},
        {"GET on an action", request("GET", set, p), 405},
        {"GET on reset", request("GET", "/api/events/" + percent(allowed) + "/reset", p), 405},
        {"GET on toggle", request("GET", "/api/events/" + percent(allowed) + "/toggle", p), 405},
        {"POST on one event", request("POST", "/api/events/" + percent(allowed), p), 405},
        {"a toggle not among --names",
         request("POST", "/api/events/" + percent(other) + "/toggle", p), 403},
        {"a toggle of no such event",
         request("POST", "/api/events/" + percent(stem) + "_none/toggle", p), 404},
        {"one event without the token", request("GET", "/api/events/" + percent(allowed), p, ""),
         401},
        {"no such event to read", request("GET", "/api/events/" + percent(stem) + "_none", p), 404},
        {"a bad name to read", request("GET", "/api/events/a%zz", p), 400},
        {"not among --names", request("POST", "/api/events/" + percent(other) + "/set", p), 403},
        {"no such event", request("POST", "/api/events/" + percent(stem) + "_none/set", p), 404},
        {"a broken escape", request("POST", "/api/events/a%zz/set", p), 400},
        {"a NUL that would cut the name to a held one",
         request("POST", "/api/events/" + percent(allowed) + "%00x/set", p), 400},
        {"an empty name", request("POST", "/api/events//set", p), 400},
        {"no such API", request("POST", "/api/events/x/flip", p), 404},
        {"no such API to read", request("GET", "/api/events/x/flip", p), 404},
        {"POST on the listing", request("POST", "/api/events", p), 405},
        {"an oversized header",
         request("GET", "/api/events", p,
                 token + "X-Big: " + std::string(kMaxHttpHeaderBytes, 'b') + "\r\n"),
         431},
        {"an oversized body",
         request("POST", set, p, token, std::string(kMaxHttpBodyBytes + 1, 'b')), 413},
        {"not HTTP", "HELLO THERE\r\n\r\n", 400},
    };
    for (const Case &k : cases) {
        Client client(p);
        client.write(k.bytes);
        const std::string r = client.response();
        EXPECT_EQ(status(r), k.status) << k.what << ":\n" << r;
        // Every JSON answer is one line, ended.
        EXPECT_EQ(body(r).back(), '\n') << k.what;
        // No response ever grants cross-site access.
        EXPECT_EQ(r.find("Access-Control-Allow"), std::string::npos) << k.what;
        EXPECT_FALSE(a.isSet()) << k.what << " set the event";
    }

    // The same Host by a --http-host name is this relay's; the relay's own
    // address with its port too; then the actions, on one kept-alive
    // connection, with the case hint for a name that differs only by case.
    Client client(p);
    client.write("GET /api/events HTTP/1.1\r\nHost: Studio.local:" + std::to_string(p) + "\r\n" +
                 token + "\r\n");
    std::string r = client.response();
    EXPECT_EQ(status(r), 200) << r;
    EXPECT_NE(r.find("{\"allowed\":true,\"name\":\"" + allowed + "\",\"set\":false,"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("{\"allowed\":false,\"name\":\"" + other + "\",\"set\":false,"),
              std::string::npos)
        << r;
    client.write(request("POST", set, p));
    EXPECT_EQ(status(client.response()), 200);
    EXPECT_TRUE(a.isSet());
    client.write(request("POST", "/api/events/" + percent(allowed) + "/reset", p));
    EXPECT_EQ(status(client.response()), 200);
    EXPECT_FALSE(a.isSet());
    client.write(request("POST", "/api/events/" + percent(stem) + "_case/set", p));
    r = client.response();
    EXPECT_EQ(status(r), 404);
    EXPECT_NE(r.find("live: \\\"" + upper + "\\\""), std::string::npos) << r;

    // The page is served to anyone who names the relay, and holds no token.
    Client page(p);
    page.write("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p) + "\r\n\r\n");
    r = page.response();
    EXPECT_EQ(status(r), 200);
    EXPECT_NE(r.find("Content-Security-Policy:"), std::string::npos);
    EXPECT_EQ(r.find(kToken), std::string::npos);

    // Every refusal is logged, and no line carries the token.
    const std::string log = relay.logged();
    EXPECT_NE(log.find("refused: no token"), std::string::npos) << log;
    EXPECT_NE(log.find("refused: wrong token"), std::string::npos) << log;
    EXPECT_NE(log.find("http 127.0.0.1:"), std::string::npos) << log;
    EXPECT_EQ(log.find(kToken), std::string::npos) << log;
}

// GET /api/events/NAME reads one event as it is now, whoever changed it;
// POST .../toggle flips it by that state. Read ones outside --names are
// shown, not allowed; a name that is not live gets the case hint.
TEST(RelayHttp, ReadsOneEventAndTogglesItByItsState) {
    const std::string stem = wl::test::uniqueName("webone");
    const std::string name = stem + "_On";
    wl::test::HeldChannel held(name), outside("x" + stem);
    ASSERT_TRUE(wl::channel::hold(held.handle, wl::channel::HolderMode::continuous));
    wl::channel::counters(held.handle).countTake();
    HttpRelay relay({stem + "*"});
    const std::string one = "/api/events/" + percent(name);
    const std::string read = "{\"allowed\":true,\"name\":\"" + name +
                             "\",\"set\":%s,\"mode\":\"continuous\",\"holders\":1,"
                             "\"running\":null,\"takes\":1}\n";
    const auto state = [&](const char *set) {
        char text[512];
        std::snprintf(text, sizeof text, read.c_str(), set);
        return std::string(text);
    };
    const auto done = [&](const char *what) {
        return "{\"done\":\"" + std::string(what) + "\",\"name\":\"" + name + "\"}\n";
    };
    struct Step {
        const char *what;
        std::string method, target;
        bool setElsewhere; // set by another program first
        int status;
        std::string body;
        bool set; // the event afterwards
    };
    const Step steps[] = {
        {"read", "GET", one, false, 200, state("false"), false},
        {"a toggle sets", "POST", one + "/toggle", false, 200, done("set"), true},
        {"read set", "GET", one, false, 200, state("true"), true},
        {"a toggle resets", "POST", one + "/toggle", false, 200, done("reset"), false},
        {"a toggle after a set elsewhere resets", "POST", one + "/toggle", true, 200, done("reset"),
         false},
        {"read by case", "GET", "/api/events/" + percent(stem + "_on"), false, 404,
         "{\"error\":\"no such event (live: \\\"" + name + "\\\")\"}\n", false},
    };
    Client client(relay.port);
    for (const Step &k : steps) {
        if (k.setElsewhere)
            held.set();
        client.write(request(k.method, k.target, relay.port));
        const std::string r = client.response();
        EXPECT_EQ(status(r), k.status) << k.what << ":\n" << r;
        EXPECT_EQ(body(r), k.body) << k.what;
        EXPECT_EQ(held.isSet(), k.set) << k.what;
    }
    client.write(request("GET", "/api/events/" + percent("x" + stem), relay.port));
    const std::string r = client.response();
    EXPECT_EQ(status(r), 200) << r;
    EXPECT_EQ(body(r).rfind("{\"allowed\":false,\"name\":\"x" + stem + "\",\"set\":false,", 0), 0u)
        << r;
    EXPECT_NE(relay.logged().find("toggle"), std::string::npos) << relay.logged();
}

// A client that waits for "100 Continue" before its body gets it as soon as
// its header is read, then its answer; one with no body to send gets the
// answer alone.
TEST(RelayHttp, AClientThatExpectsContinueIsAnswered) {
    const std::string name = wl::test::uniqueName("webexpect");
    wl::test::HeldChannel held(name);
    HttpRelay relay;
    const std::string head = "POST /api/events/" + percent(name) +
                             "/set HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(relay.port) +
                             "\r\nAuthorization: Bearer " + kToken + "\r\nExpect: 100-continue\r\n";
    Client client(relay.port);
    client.write(head + "Content-Length: 2\r\n\r\n");
    EXPECT_EQ(client.response(), "HTTP/1.1 100 Continue\r\n\r\n");
    client.write("{}");
    EXPECT_EQ(status(client.response()), 200);
    EXPECT_TRUE(held.isSet());
    held.reset();
    client.write(head + "Content-Length: 0\r\n\r\n");
    const std::string r = client.response();
    EXPECT_EQ(status(r), 200) << r;
    EXPECT_TRUE(held.isSet());
}

// A browser that opens the page by a name the relay does not answer to gets
// a short page saying what to do, the name in it as text; an API client
// gets JSON. Neither reaches anything.
TEST(RelayHttp, AForeignHostGetsAPageInABrowserAndJsonElsewhere) {
    HttpRelay relay;
    const std::string browser = "Accept: text/html,application/xhtml+xml,*/*;q=0.8\r\n";
    const struct {
        std::string host, accept;
        std::string type, has, hasNot;
    } cases[] = {
        {"showpc.local:24682", browser, "text/html", "--http-host showpc.local</code>",
         "\"error\""},
        {"[fd00::1]:80", browser, "text/html", "--http-host [fd00::1]</code>", "\"error\""},
        {"<b>\"x\"</b>&", browser, "text/html", "&lt;b&gt;&quot;x&quot;&lt;/b&gt;&amp;", "<b>"},
        {"showpc.local", "Accept: */*\r\n", "application/json", "{\"error\":\"Host showpc.local",
         "<"},
        {"showpc.local", "", "application/json", "is not this relay", "<"},
    };
    for (const auto &c : cases) {
        Client client(relay.port);
        client.write("GET / HTTP/1.1\r\nHost: " + c.host + "\r\n" + c.accept + "\r\n");
        const std::string r = client.response();
        EXPECT_EQ(status(r), 421) << c.host << ":\n" << r;
        EXPECT_NE(r.find("Content-Type: " + c.type), std::string::npos) << c.host << ":\n" << r;
        EXPECT_NE(body(r).find(c.has), std::string::npos) << c.host << ":\n" << r;
        EXPECT_EQ(body(r).find(c.hasNot), std::string::npos) << c.host << ":\n" << r;
        EXPECT_EQ(body(r).back(), '\n');
    }
    EXPECT_NE(relay.logged().find("refused: Host showpc.local:24682 is not this relay"),
              std::string::npos)
        << relay.logged();
}

// The name a set reaches is the one --names judges: the channel opens a
// name's first 114 bytes, so a longer name that ends as --names wants is
// judged by what it is cut to.
TEST(RelayHttp, NamesAreJudgedAsTheChannelCutsThem) {
    std::string cut = wl::test::uniqueName("webcut");
    cut += std::string(114 - cut.size(), 'x');
    wl::test::HeldChannel held(cut);
    HttpRelay relay({"*-public"});
    Client client(relay.port);
    client.write(request("POST", "/api/events/" + percent(cut + "-public") + "/set", relay.port));
    const std::string r = client.response();
    EXPECT_EQ(status(r), 403) << r;
    EXPECT_FALSE(held.isSet());
    EXPECT_NE(relay.logged().find("refused: the name is not among --names"), std::string::npos)
        << relay.logged();
}

// Bytes a request's framing may hold beyond its header and body (a chunk's
// extension, a trailer) count against its bound: the relay answers and
// closes instead of keeping them.
TEST(RelayHttp, ChunkExtensionsAndTrailersAreBounded) {
    HttpRelay relay;
    const std::string head = "POST /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(relay.port) +
                             "\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const std::string &start : {head + "1;", head + "0\r\nX: "}) {
        Client client(relay.port);
        client.write(start);
        const std::string endless(4096, 'a');
        for (size_t sent = 0; sent < 4 * 1024 * 1024 && client.tryWrite(endless);)
            sent += endless.size();
        EXPECT_EQ(status(client.response()), 413) << start;
        EXPECT_TRUE(client.closedWithin(3));
    }
}

// One address holds its share of the connections: the page still loads from
// elsewhere while it holds them all open.
TEST(RelayHttp, OneAddressHoldsItsShareOfConnections) {
    HttpRelay relay;
    std::vector<std::unique_ptr<Client>> held;
    for (size_t i = 0; i < kMaxHttpConnectionsPerAddress; ++i)
        held.push_back(std::make_unique<Client>(relay.port, "127.0.0.5"));
    Client past(relay.port, "127.0.0.5");
    EXPECT_TRUE(past.closedWithin(3));
    Client other(relay.port, "127.0.0.6");
    other.write(request("GET", "/", relay.port, ""));
    EXPECT_EQ(status(other.response()), 200);
    EXPECT_NE(relay.logged().find("already 16 HTTP connections from this address"),
              std::string::npos)
        << relay.logged();
}

TEST(RelayHttp, WrongTokensAreRateLimited) {
    HttpRelay relay({}, 5);
    int limited = 0;
    Client client(relay.port);
    for (int i = 0; i < 40; ++i) {
        client.write(request("GET", "/api/events", relay.port,
                             "Authorization: Bearer " + std::to_string(i) + "\r\n"));
        limited += status(client.response()) == 429;
    }
    EXPECT_GE(limited, 30);
}

TEST(RelayHttp, SlowClientsAreClosedWhileOthersAreServed) {
    HttpRelay relay({}, 1000, 0.3);
    Client slow(relay.port);
    slow.write("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n"); // never ends
    Client quick(relay.port);
    quick.write(request("GET", "/api/events", relay.port));
    EXPECT_EQ(status(quick.response()), 200);
    EXPECT_TRUE(slow.closedWithin(3));
}

TEST(RelayHttp, StreamSendsASnapshotThenEveryChange) {
    const std::string stem = wl::test::uniqueName("webstream");
    auto first = std::make_unique<wl::test::HeldChannel>(stem + "_1");
    HttpRelay relay;
    Client stream(relay.port);
    stream.write(request("GET", "/api/events/stream", relay.port));
    ASSERT_TRUE(stream.waitFor("event: snapshot", 5)) << stream.received();
    ASSERT_TRUE(stream.waitFor("\"name\":\"" + stem + "_1\",\"set\":false,", 5))
        << stream.received();
    EXPECT_NE(stream.received().find("text/event-stream"), std::string::npos);

    // Each change within a watcher period or so (generously, for loaded machines).
    first->set();
    EXPECT_TRUE(stream.waitFor(
        "{\"allowed\":true,\"kind\":\"state\",\"name\":\"" + stem + "_1\",\"set\":true,", 2))
        << stream.received();
    auto second = std::make_unique<wl::test::HeldChannel>(stem + "_2");
    EXPECT_TRUE(stream.waitFor("\"kind\":\"live\",\"name\":\"" + stem + "_2\"", 2))
        << stream.received();
    first.reset();
    EXPECT_TRUE(stream.waitFor("\"kind\":\"gone\",\"name\":\"" + stem + "_1\"", 2))
        << stream.received();

    // Streams are bounded: an address holds a few, all addresses together
    // the total; one past either is turned away, the rest stay.
    std::vector<std::unique_ptr<Client>> more;
    const auto open = [&](const std::string &from) {
        more.push_back(std::make_unique<Client>(relay.port, from));
        more.back()->write(request("GET", "/api/events/stream", relay.port));
        return more.back()->waitFor("event: snapshot", 5);
    };
    for (size_t i = 1; i < kMaxHttpStreamsPerAddress; ++i)
        EXPECT_TRUE(open("127.0.0.1"));
    EXPECT_FALSE(open("127.0.0.1"));
    EXPECT_NE(more.back()->received().find("503"), std::string::npos) << more.back()->received();
    for (size_t i = kMaxHttpStreamsPerAddress; i < kMaxHttpStreams; ++i)
        EXPECT_TRUE(open("127.0.0." + std::to_string(2 + i / kMaxHttpStreamsPerAddress)));
    Client extra(relay.port, "127.0.0.99");
    extra.write(request("GET", "/api/events/stream", relay.port));
    EXPECT_EQ(status(extra.response()), 503);
    second->set();
    EXPECT_TRUE(stream.waitFor("\"name\":\"" + stem + "_2\",\"set\":true,", 2));
}

} // namespace

namespace {

// set?confirm=MS: 200 with the milliseconds once an instance took the set;
// 409 with why when none did, the set withdrawn; 400 for what is not a
// confirm. A request behind a confirm on the same connection is answered
// after it, in order.
TEST(RelayHttp, ConfirmedSets) {
    const std::string stem = wl::test::uniqueName("webconfirm");
    wl::test::HeldChannel taking(stem + "_taking"), stopped(stem + "_stopped"),
        nobody(stem + "_nobody");
    ASSERT_TRUE(wl::channel::hold(taking.handle, wl::channel::HolderMode::pulsed));
    ASSERT_TRUE(wl::channel::hold(stopped.handle, wl::channel::HolderMode::pulsed));
    // A Pulsed instance whose audio runs: a block a millisecond.
    std::atomic<bool> running{true};
    std::thread instance([&] {
        const wl::channel::Counters count = wl::channel::counters(taking.handle);
        while (running) {
            count.countCall();
            if (taking.isSet() && taking.reset())
                count.countTake();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    HttpRelay relay;
    const unsigned short p = relay.port;
    const auto set = [&](const std::string &name, const std::string &query) {
        return request("POST", "/api/events/" + percent(name) + "/set" + query, p);
    };
    const struct Case {
        const char *what;
        std::string bytes;
        int status;
        std::string body; // part of it
    } cases[] = {
        {"taken", set(stem + "_taking", "?confirm=5000"), 200, "{\"taken\":true,\"ms\":"},
        {"audio stopped", set(stem + "_stopped", "?confirm=100"), 409,
         "{\"taken\":false,\"withdrawn\":true,\"reason\":\"audio-stopped\",\"why\":\"audio "
         "stopped: no process call for "},
        {"no holder", set(stem + "_nobody", "?a=b&confirm=100"), 409,
         "\"reason\":\"no-holder\",\"why\":\"no instance holds \\\"" + stem + "_nobody"},
        {"0 ms", set(stem + "_stopped", "?confirm=0"), 400, "whole number from 1 to 300000"},
        {"too many ms", set(stem + "_stopped", "?confirm=300001"), 400, "from 1 to 300000"},
        {"not a number", set(stem + "_stopped", "?confirm=1e3"), 400, "from 1 to 300000"},
        {"given twice", set(stem + "_stopped", "?confirm=5&confirm=5"), 400, "from 1 to 300000"},
        {"a reset",
         request("POST", "/api/events/" + percent(stem + "_stopped") + "/reset?confirm=5", p), 400,
         "confirm is for a set only"},
    };
    for (const Case &c : cases) {
        Client client(p);
        client.write(c.bytes);
        const std::string r = client.response();
        EXPECT_EQ(status(r), c.status) << c.what << ":\n" << r;
        EXPECT_NE(r.find(c.body), std::string::npos) << c.what << ":\n" << r;
        EXPECT_FALSE(stopped.isSet() || nobody.isSet()) << c.what << ": left set";
    }
    // Two requests in one write: the listing waits for the confirm's reply.
    Client client(p);
    client.write(set(stem + "_stopped", "?confirm=200") + request("GET", "/api/events", p));
    const std::string first = client.response(), second = client.response();
    EXPECT_EQ(status(first), 409) << first;
    EXPECT_EQ(status(second), 200) << second;
    running = false;
    instance.join();
    EXPECT_NE(relay.logged().find("not taken: audio stopped"), std::string::npos);
}

} // namespace
