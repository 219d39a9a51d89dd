// farcuerelay's OSCQuery and Zeroconf parts apart from the network: which
// names the tree holds (the hostile-name table), the answers to GETs, what
// WebSocket clients get as the watch looks, the WebSocket frames, and what
// is announced under which name.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "farcuerelay/announce/announcement.h"
#include "farcuerelay/app.h"
#include "farcuerelay/limits.h"
#include "farcuerelay/live/live_watch.h"
#include "farcuerelay/oscquery/address_space.h"
#include "farcuerelay/oscquery/listen_streams.h"
#include "farcuerelay/oscquery/websocket.h"
#include "osc/packet.h"

namespace {

using nlohmann::json;
using namespace wl::relay;
using wl::channel::LiveEvent;
using wl::channel::Report;

// Builds a Report with known set to true and the given counts. A default Report{} stays unknown,
// and that is what gives OLD its "mode and holders unknown" description further down.
Report reportOf(uint32_t pulsed, uint32_t continuous, uint32_t holders) {
    Report r;
    r.known = true;
    r.pulsed = pulsed;
    r.continuous = continuous;
    r.holders = holders;
    return r;
}

// Live events with their reports, listed as the channel lists them.
class ReportingChannel final : public wl::channel::ToolSide {
  public:
    // Keyed by name, so list() yields one event per name in byte order. Tests edit entries here
    // directly between ticks to make the channel change under the watch.
    std::map<std::string, LiveEvent> live;
    // Overwrites any event already under that name. The default report is one pulsed holder, which
    // describes as "Pulsed, held by 1 instance".
    void add(const std::string &name, bool set = false, Report r = reportOf(1, 0, 1)) {
        live[name] = LiveEvent(name, set, r);
    }
    wl::channel::ChannelHandle openExisting(const char *) override { return nullptr; }
    bool set(wl::channel::ChannelHandle) override { return false; }
    bool reset(wl::channel::ChannelHandle) override { return false; }
    void close(wl::channel::ChannelHandle) override {}
    // Clears out first so a reused vector carries no stale events. It always reports success, so
    // the watch here never sees a failed listing.
    bool list(std::vector<LiveEvent> &out) override {
        out.clear();
        for (const auto &e : live)
            out.push_back(e.second);
        return true;
    }
};

// The name filter handed to AddressSpace: rfind at position 0 is a prefix test, so only names
// beginning with "secret" are turned away, standing in for names outside --names.
bool notNamed(const std::string &name) { return name.rfind("secret", 0) != 0; }

// Each table row is one candidate event name and whether the tree may hold it as a leaf under
// /farcue.
TEST(FarcuerelayOscQuery, TheTreeHoldsWhatAnOscAddressCanName) {
    const struct {
        std::string name;
        bool shown;
    } table[] = {
        {"GO", true},
        {"café", true},          // UTF-8 beyond ASCII
        {"100%", true},          // asked for as 100%25
        {"back\\slash", true},   // OSC takes it; nothing reads it as a separator
        {"a-b_c.d!~'@$&", true}, // punctuation OSC leaves alone
        {"Stage Left", false},   // a blank
        {"a/b", false},          // would be two levels
        {"a#b", false},          // OSC's reserved characters
        {"a*b", false},
        {"a,b", false},
        {"a?b", false},
        {"a[1]", false},
        {"a{x}", false},
        {"", false},
        {".", false}, // HTTP clients take dot segments out of a path
        {"..", false},
        {"x\x01y", false}, // controls
        {"x\x7fy", false},
        {"x\ny", false},
        {"\xff\xfe", false},       // not UTF-8
        {"x\xc2\x85y", false},     // U+0085, a line break
        {"x\xe2\x80\xaey", false}, // U+202E, reorders what is read
        {"set", false},            // the relay's own addresses
        {"reset", false},
        {"subscribe", false},
        {"unsubscribe", false},
        {"list", false},
        {"sync", false},
        {"secret_cue", false}, // outside --names
    };
    // Host info is the announced name and the OSC port; both come back in HOST_INFO answers.
    AddressSpace space({"Farcue relay on studio", 24681}, notNamed);
    std::vector<LiveEvent> live;
    for (const auto &row : table)
        live.emplace_back(row.name, false, reportOf(1, 0, 1));
    // Sorted by name to match the order a channel listing (such as ReportingChannel's map) would
    // give.
    std::sort(live.begin(), live.end(),
              [](const LiveEvent &a, const LiveEvent &b) { return a.name < b.name; });
    // The tree nests root, then the "farcue" container, then one leaf per shown name.
    const json contents = json::parse(space.get("/", live).body)["CONTENTS"]["farcue"]["CONTENTS"];
    size_t shown = 0;
    for (const auto &row : table) {
        EXPECT_EQ(space.shows(row.name), row.shown) << row.name;
        // Each row is checked twice, through shows() and through the GET body, so the predicate
        // and the served tree must agree.
        EXPECT_EQ(contents.contains(row.name), row.shown) << row.name;
        shown += row.shown ? 1 : 0;
    }
    // Equal to the count of true rows (five), so the body holds no extra entries beyond the
    // accepted names.
    EXPECT_EQ(contents.size(), shown);
}

// live holds shown, blank-containing, filtered and unreported names, so one table covers found,
// refused and unknown nodes.
TEST(FarcuerelayOscQuery, AnswersToGets) {
    AddressSpace space({"Farcue relay on studio", 24681}, notNamed);
    const std::vector<LiveEvent> live{
        {"100%", false, reportOf(0, 2, 2)},      {"GO", true, reportOf(1, 0, 1)},
        {"HOLD", false, reportOf(1, 1, 3)},      {"OLD", false, Report{}},
        {"Stage Left", true, reportOf(1, 0, 1)}, {"WAIT", false, reportOf(0, 0, 1)},
        {"secret", true, reportOf(1, 0, 1)},
    };
    // GO is set, so VALUE is 1; its report of one pulsed holder gives the description "Pulsed,
    // held by 1 instance".
    const json goNode{{"FULL_PATH", "/farcue/GO"},
                      {"TYPE", "i"},
                      {"VALUE", {1}},
                      {"RANGE", {{{"MIN", 0}, {"MAX", 1}}}},
                      {"ACCESS", 3},
                      {"DESCRIPTION", "Pulsed, held by 1 instance"}};
    // A status of 204 with a null body means the node exists but lacks that attribute; an unknown
    // attribute name is a 400 instead.
    const struct {
        std::string target;
        int status;
        json body; // null: no body
    } table[] = {
        {"/farcue/GO", 200, goNode},
        {"/farcue/GO?VALUE", 200, {{"VALUE", {1}}}},
        {"/farcue/GO?TYPE", 200, {{"TYPE", "i"}}},
        {"/farcue/GO?ACCESS", 200, {{"ACCESS", 3}}},
        {"/farcue/GO?FULL_PATH", 200, {{"FULL_PATH", "/farcue/GO"}}},
        {"/farcue/GO?UNIT", 204, nullptr},
        {"/farcue/GO?CONTENTS", 204, nullptr},
        {"/farcue/GO?NONSENSE", 400, {{"error", "no such attribute"}}},
        {"/farcue/100%25?DESCRIPTION", 200, {{"DESCRIPTION", "Continuous, held by 2 instances"}}},
        {"/farcue/HOLD?DESCRIPTION",
         200,
         {{"DESCRIPTION", "Pulsed and Continuous, held by 3 instances"}}},
        {"/farcue/OLD?DESCRIPTION",
         200,
         {{"DESCRIPTION", "mode and holders unknown (its module does not report them)"}}},
        {"/farcue/WAIT?DESCRIPTION",
         200,
         {{"DESCRIPTION", "held by 1 instance, mode not said yet"}}},
        {"/farcue?VALUE", 204, nullptr},
        {"/farcue?ACCESS", 200, {{"ACCESS", 0}}},
        {"/farcue/Stage%20Left", 404, {{"error", "no such node"}}},
        {"/farcue/secret", 404, {{"error", "no such node"}}},
        {"/farcue/NONE", 404, {{"error", "no such node"}}},
        {"/farcue/GO/", 404, {{"error", "no such node"}}},
        {"/elsewhere", 404, {{"error", "no such node"}}},
        {"/farcue/%zz", 400, {{"error", "a broken %-escape in the path"}}},
        {"/anything?HOST_INFO",
         200,
         {{"NAME", "Farcue relay on studio"},
          {"OSC_PORT", 24681},
          {"OSC_TRANSPORT", "UDP"},
          {"EXTENSIONS", json::parse(space.hostInfoJson())["EXTENSIONS"]}}},
    };
    for (const auto &row : table) {
        const AddressSpace::Answer a = space.get(row.target, live);
        EXPECT_EQ(a.status, row.status) << row.target;
        // An empty body is compared as a null json, so the 204 rows with nullptr match without
        // parsing anything.
        EXPECT_EQ(a.body.empty() ? json() : json::parse(a.body), row.body) << row.target;
    }
    const json extensions = json::parse(space.hostInfoJson())["EXTENSIONS"];
    for (const char *e : {"ACCESS", "VALUE", "TYPE", "DESCRIPTION", "LISTEN", "PATH_CHANGED",
                          "PATH_ADDED", "PATH_REMOVED"})
        EXPECT_EQ(extensions[e], true) << e;
    // The root holds the container, which holds the nodes it may show.
    const json root = json::parse(space.get("/", live).body);
    EXPECT_EQ(root["FULL_PATH"], "/");
    EXPECT_EQ(root["CONTENTS"]["farcue"]["FULL_PATH"], "/farcue");
    EXPECT_EQ(root["CONTENTS"]["farcue"]["CONTENTS"]["GO"], goNode);
    // Five leaves: 100%, GO, HOLD, OLD and WAIT. "Stage Left" has a blank and "secret" fails the
    // filter.
    EXPECT_EQ(root["CONTENTS"]["farcue"]["CONTENTS"].size(), 5u);
    // GET /farcue must return exactly the subtree the root embeds.
    EXPECT_EQ(json::parse(space.get("/farcue", live).body), root["CONTENTS"]["farcue"]);
}

// What clients got, decoded: "/farcue/GO 1" for a value frame, the JSON for
// a text one.
class RecordingClients final : public ClientTransport {
  public:
    // Frames per client id, in the order they arrived.
    std::map<uint64_t, std::vector<std::string>> got;
    // Text frames are kept as-is. Binary frames are decoded as OSC and rendered as "address
    // value", which needs exactly one int32 argument. Anything that fails to decode or has another
    // argument count becomes "MALFORMED", so the comparison fails visibly.
    void toClient(uint64_t client, bool binary, const std::string &bytes) override {
        if (!binary) {
            got[client].push_back(bytes);
            return;
        }
        const wl::osc::DecodeResult d =
            wl::osc::decode(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        got[client].push_back(
            d.ok() && d.packet.message.arguments.size() == 1
                ? d.packet.message.address + " " +
                      std::to_string(std::get<int32_t>(d.packet.message.arguments[0].value))
                : "MALFORMED");
    }
    // Joins the frames with a trailing newline each, then clears them, so every step sees only
    // what arrived since the last take. A client with nothing yields "".
    std::string take(uint64_t client) {
        std::string out;
        for (const std::string &s : got[client])
            out += s + "\n";
        got[client].clear();
        return out;
    }
};

// With nlohmann's default object type, dump() orders keys alphabetically, giving
// {"COMMAND":...,"DATA":...}.
std::string listen(const std::string &path, const char *word = "LISTEN") {
    return json{{"COMMAND", word}, {"DATA", path}}.dump();
}

// Client 1 listens to paths and client 2 to none, so value frames go to client 1 alone while tree
// changes reach both.
TEST(FarcuerelayOscQuery, ListenersGetValuesAndTheTreesChanges) {
    ReportingChannel channel;
    channel.add("GO");
    channel.add("Stage Left");
    LiveWatch watch(channel);
    AddressSpace space({"Farcue relay on studio", 24681}, notNamed);
    RecordingClients clients;
    ListenStreams streams(watch, space, clients);
    std::string why;

    // This tick runs before any client is open.
    watch.tick(0);
    // With no connection open, the streams report that nothing is being watched.
    EXPECT_FALSE(streams.watching()); // nobody connected: nothing looked at
    streams.open(1);
    streams.open(2);
    EXPECT_TRUE(streams.command(1, listen("/farcue/GO"), why)) << why;
    EXPECT_TRUE(streams.command(1, listen("/farcue/LATER"), why)) << why;
    // A LISTEN answers at once with the current value; GO is not set, so 0. LATER is accepted
    // while not live and simply yields nothing yet.
    EXPECT_EQ(clients.take(1), "/farcue/GO 0\n"); // at once; LATER is not live yet
    const auto step = [&](double at) {
        watch.tick(at);
        return std::make_pair(clients.take(1), clients.take(2));
    };
    using Seen = std::pair<std::string, std::string>;
    // Nothing changed since the last tick, so nothing is sent.
    EXPECT_EQ(step(0.02), Seen("", ""));

    channel.live["GO"].set = true;
    // This name is refused by the tree, so its change reaches no client, and client 2 listens to
    // nothing anyway.
    channel.live["Stage Left"].set = true; // not in the tree: nobody hears of it
    EXPECT_EQ(step(0.04), Seen("/farcue/GO 1\n", ""));

    channel.add("LATER", true, reportOf(0, 1, 1));
    channel.add("secret", true);
    const std::string added = R"({"COMMAND":"PATH_ADDED","DATA":{"ACCESS":3,)"
                              R"("DESCRIPTION":"Continuous, held by 1 instance",)"
                              R"("FULL_PATH":"/farcue/LATER","RANGE":[{"MAX":1,"MIN":0}],)"
                              R"("TYPE":"i","VALUE":[1]}})"
                              "\n";
    // The new shown name reaches both clients as PATH_ADDED with its full node JSON. Client 1 also
    // gets LATER's value because its earlier LISTEN now matches. The new "secret" event is
    // announced to nobody.
    EXPECT_EQ(step(0.06), Seen(added + "/farcue/LATER 1\n", added));

    channel.live["LATER"].report = reportOf(1, 1, 2);
    const std::string changed = R"({"COMMAND":"PATH_CHANGED","DATA":"/farcue/LATER"})"
                                "\n";
    // Only the report changed, not the set state, so both clients get PATH_CHANGED and no value
    // frame follows.
    EXPECT_EQ(step(0.08), Seen(changed, changed));

    channel.live.erase("LATER");
    const std::string removed = R"({"COMMAND":"PATH_REMOVED","DATA":"/farcue/LATER"})"
                                "\n";
    // Leaving the listing yields PATH_REMOVED for both clients.
    EXPECT_EQ(step(0.1), Seen(removed, removed));
    // Back again (a host that reloads its patch): the LISTEN holds.
    channel.add("LATER");
    // find is used because PATH_ADDED comes first in the output. The value is 0 because add()
    // defaults set to false.
    EXPECT_EQ(step(0.12).first.find("/farcue/LATER 0\n") != std::string::npos, true);

    // IGNORE withdraws GO, so resetting GO afterwards sends client 1 nothing.
    EXPECT_TRUE(streams.command(1, listen("/farcue/GO", "IGNORE"), why)) << why;
    channel.live["GO"].set = false;
    EXPECT_EQ(step(0.14), Seen("", ""));

    // What is not a command, or more than a client may listen to.
    for (const std::string &text :
         {std::string("LISTEN /farcue/GO"), std::string("{\"COMMAND\":\"LISTEN\"}"),
          std::string("{\"COMMAND\":\"RENAME\",\"DATA\":\"/farcue/GO\"}"),
          std::string("{\"COMMAND\":\"LISTEN\",\"DATA\":7}"), std::string("[]")}) {
        // In order these are: not JSON, no DATA, an unknown command, DATA not a string, and a JSON
        // array instead of an object. All are refused even on an open client.
        EXPECT_FALSE(streams.command(2, text, why)) << text;
    }
    // Paths need not be live to be listened to. These fill all but one slot; the LISTEN to GO that
    // follows takes the last one.
    for (size_t i = 0; i < kMaxListensPerConnection - 1; ++i)
        ASSERT_TRUE(streams.command(2, listen("/farcue/n" + std::to_string(i)), why)) << why;
    EXPECT_TRUE(streams.command(2, listen("/farcue/GO"), why));
    // One past the per-connection limit is refused, and why says so.
    EXPECT_FALSE(streams.command(2, listen("/farcue/one-more"), why));
    EXPECT_NE(why.find("1024 paths already"), std::string::npos) << why;
    // Commands for a client id never passed to open() are refused.
    EXPECT_FALSE(streams.command(3, listen("/farcue/GO"), why)); // never opened

    streams.close(1);
    streams.close(2);
    // Closing every client ends the watching again.
    EXPECT_FALSE(streams.watching());
}

TEST(FarcuerelayOscQuery, WebSocketHandshakeAndFrames) {
    // The example of RFC 6455.
    EXPECT_TRUE(websocket::validKey("dGhlIHNhbXBsZSBub25jZQ=="));
    // The handshake example key from RFC 6455 with its accept value.
    EXPECT_EQ(websocket::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // These are an empty key, keys with missing padding, one with a trailing extra byte, one with
    // a non-base64 character, and one with data after the padding. All must be refused.
    for (const char *bad :
         {"", "dGhlIHNhbXBsZSBub25jZQ", "dGhlIHNhbXBsZSBub25jZQ=", "dGhlIHNhbXBsZSBub25jZQ==x",
          "dGhlIHNhbXBsZSBub25j*Q==", "dGhlIHNhbXBsZSBub25jZQ=A"})
        EXPECT_FALSE(websocket::validKey(bad)) << bad;

    using websocket::FrameReader;
    using websocket::Opcode;
    const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    // Drains every complete message from bytes and stops on anything else. If the stop was an
    // error, the reader's close code is appended, so each fault row below expects exactly one
    // "error N" entry.
    const auto read = [](FrameReader &r, std::string bytes) {
        std::vector<std::string> seen;
        websocket::Message m;
        FrameReader::State s;
        // next() consumes the bytes it has parsed from the string it is given, as the empty buffer
        // checked further down shows.
        while ((s = r.next(bytes, m)) == FrameReader::State::Message)
            seen.push_back(std::to_string(static_cast<int>(m.opcode)) + ":" + m.payload);
        if (s == FrameReader::State::Error)
            seen.push_back("error " + std::to_string(r.closeCode()));
        return seen;
    };
    using Seen = std::vector<std::string>;
    // RFC 6455's masked "Hello".
    FrameReader server(kMaxWebSocketMessageBytes, true);
    // The second constructor argument true makes this reader demand masked frames, as a server
    // must; the first fault row below refuses an unmasked one.
    EXPECT_EQ(read(server, std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11)),
              Seen{"1:Hello"});
    // Fragments with a ping between them, fed a byte at a time.
    std::string fragmented = websocket::frame(Opcode::Text, "Hel", mask);
    // Overwrites the first byte so this text frame is only the first fragment; the Continuation
    // frame below finishes it.
    fragmented[0] = static_cast<char>(0x01); // not final
    std::string last = websocket::frame(Opcode::Continuation, "lo", mask);
    fragmented += websocket::frame(Opcode::Ping, "p", mask) + last;
    FrameReader bytewise(kMaxWebSocketMessageBytes, true);
    std::string in;
    Seen seen;
    websocket::Message m;
    // Feeding a byte at a time makes next() see every partial header and payload and wait for more
    // without losing any bytes.
    for (char c : fragmented) {
        in += c;
        while (bytewise.next(in, m) == FrameReader::State::Message)
            seen.push_back(std::to_string(static_cast<int>(m.opcode)) + ":" + m.payload);
    }
    // The ping comes out between fragments, before the text message, which is delivered whole only
    // once its last fragment arrives.
    EXPECT_EQ(seen, (Seen{"9:p", "1:Hello"}));
    // All bytes were consumed, so no partial frame is left over.
    EXPECT_TRUE(in.empty());
    // Sizes across the 7-bit, 16-bit and 64-bit lengths, read as a client.
    for (size_t size : {0u, 125u, 126u, 65535u, 65536u}) {
        // A reader given false accepts unmasked frames, which frame() builds when no mask is
        // passed. The sizes 125/126 and 65535/65536 sit on both sides of the switch points between
        // the three length encodings.
        FrameReader client(1 << 20, false);
        const std::string payload(size, 'x');
        EXPECT_EQ(read(client, websocket::frame(Opcode::Binary, payload)), Seen{"2:" + payload})
            << size;
    }
    const struct {
        const char *what;
        std::string bytes;
        uint16_t code;
    } faults[] = {
        {"unmasked from a client", websocket::frame(Opcode::Text, "x"), 1002},
        {"reserved bits", "\xc1\x80" + std::string(4, '\0'), 1002},
        {"an unknown opcode", "\x83\x80" + std::string(4, '\0'), 1002},
        {"a fragmented ping", "\x09\x80" + std::string(4, '\0'), 1002},
        {"a continuation of nothing", websocket::frame(Opcode::Continuation, "x", mask), 1002},
        {"a ping over 125 bytes", websocket::frame(Opcode::Ping, std::string(126, 'p'), mask),
         1002},
        {"a message over the bound",
         websocket::frame(Opcode::Text, std::string(kMaxWebSocketMessageBytes + 1, 'x'), mask),
         1009},
        // Refused from its header: nothing of the payload is waited for.
        {"a huge announced length", std::string("\x82\xff\x7f\xff\xff\xff\xff\xff\xff\xff", 10),
         1009},
    };
    // A fresh reader for each fault keeps one error from affecting the next row. Per RFC 6455,
    // 1002 is a protocol error and 1009 a message too big.
    for (const auto &f : faults) {
        FrameReader r(kMaxWebSocketMessageBytes, true);
        EXPECT_EQ(read(r, f.bytes), Seen{"error " + std::to_string(f.code)}) << f.what;
    }
    // 1000 is RFC 6455's normal-closure code.
    EXPECT_EQ(websocket::closeFrame(1000), std::string("\x88\x02\x03\xe8", 4));
}

TEST(FarcuerelayOscQuery, WhatIsAnnouncedUnderWhichName) {
    // Only the part of the host name before the first dot is used, and an empty host drops the "
    // on " suffix.
    EXPECT_EQ(defaultInstanceName("studio"), "Farcue relay on studio");
    EXPECT_EQ(defaultInstanceName("studio.example.org"), "Farcue relay on studio");
    EXPECT_EQ(defaultInstanceName(""), "Farcue relay");
    // Cut to 63 bytes, never inside a character.
    const std::string cut = defaultInstanceName(std::string(45, 'a') + "ééé");
    // "Farcue relay on " is 16 bytes, and with the 45 a's that makes 61. The first é adds 2 bytes
    // for 63; the next would reach 65, so the cut falls before it rather than inside it.
    EXPECT_EQ(cut, "Farcue relay on " + std::string(45, 'a') + "\xc3\xa9");
    // An empty string from instanceNameProblem means the name is accepted.
    EXPECT_EQ(instanceNameProblem(cut), "");
    for (const std::string &bad :
         {std::string(), std::string(64, 'n'), std::string("a\nb"), std::string("\xff")})
        EXPECT_NE(instanceNameProblem(bad), "") << bad;
    // Non-ASCII letters, blanks and # are accepted in an instance name.
    EXPECT_EQ(instanceNameProblem("Bühne links #2"), "");

    const struct {
        std::vector<std::string> addresses;
        bool beyond;
    } where[] = {
        {{"127.0.0.1", "::1"}, false},
        {{"127.0.0.2"}, false},
        {{"0.0.0.0"}, true},
        {{"::"}, true},
        {{"127.0.0.1", "10.0.0.5"}, true},
        {{"fe80::1%eth0"}, true},
    };
    for (const auto &w : where)
        EXPECT_EQ(listensBeyondLoopback(w.addresses), w.beyond) << w.addresses.front();

    // The ports are OSC, OSCQuery and HTTP in that order, as the service text shows: four services
    // in all.
    const Announcement all = announcementOf("Farcue relay on studio", 24681, 24683, 24682);
    EXPECT_EQ(servicesText(all),
              "_osc._udp and _osc._tcp on 24681, _oscjson._tcp on 24683, _http._tcp on 24682");
    ASSERT_EQ(all.services.size(), 4u);
    EXPECT_EQ(all.services[3].txt, std::vector<std::string>{"path=/"});
    // Zero OSCQuery and HTTP ports leave only the two OSC services.
    EXPECT_EQ(servicesText(announcementOf("x", 9000, 0, 0)), "_osc._udp and _osc._tcp on 9000");
}

// Prepends the program name and the listen subcommand, so tests pass only the options.
CommandLine parse(std::vector<const char *> args) {
    args.insert(args.begin(), {"farcuerelay", "listen"});
    return parseCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(FarcuerelayOscQuery, Options) {
    // With no options, OSCQuery is off while announcing is on by default.
    CommandLine c = parse({});
    EXPECT_FALSE(c.listen.oscquery);
    EXPECT_TRUE(c.listen.announce);
    EXPECT_EQ(c.listen.oscqueryPort, kDefaultOscQueryPort);
    // Port 0 is accepted here, and --no-announce wins over --announce-name.
    c = parse({"--oscquery", "--oscquery-port", "0", "--announce-name", "Bühne", "--no-announce"});
    EXPECT_EQ(c.command, CommandLine::Command::Listen) << c.text;
    EXPECT_TRUE(c.listen.oscquery);
    EXPECT_EQ(c.listen.oscqueryPort, 0);
    EXPECT_EQ(c.listen.announceName, "Bühne");
    EXPECT_FALSE(c.listen.announce);
    // --check exits 0 with a summary. The default loopback-only address is why Zeroconf stays off
    // even with announcing enabled.
    c = parse({"--oscquery", "--check"});
    EXPECT_EQ(c.status, 0);
    EXPECT_NE(c.text.find("; OSCQuery on port 24683; Zeroconf: not announced (it listens on "
                          "loopback only)"),
              std::string::npos)
        << c.text;
    const struct {
        std::vector<const char *> args;
        const char *says;
    } refused[] = {
        {{"--oscquery-port", "9000"}, "--oscquery-port needs --oscquery"},
        {{"--oscquery", "--oscquery-port", "65536"}, "--oscquery-port 65536: "},
        {{"--announce-name", ""}, "--announce-name \"\": an empty name"},
        {{"--announce-name", "a\x01"}, "a control character"},
    };
    // Each refusal exits with kListenUsage and a message containing the expected fragment; 65536
    // is one past the largest 16-bit port.
    for (const auto &r : refused) {
        c = parse(r.args);
        EXPECT_EQ(c.status, kListenUsage) << r.says;
        EXPECT_NE(c.text.find(r.says), std::string::npos) << c.text;
    }
}

} // namespace
