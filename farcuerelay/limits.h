// Every resource the relay holds is bounded: the figures, in one place, so the
// guide, the tests and the code agree.
#pragma once

#include <cstddef>

namespace wl::relay {

// The port a relay listens on unless told otherwise: far from the ones control
// surfaces and show-control programs use (8000, 9000, 53000, 57120...).
inline constexpr unsigned short kDefaultPort = 24681;

// A packet (UDP datagram or TCP frame) larger than this is dropped unread.
inline constexpr size_t kMaxPacketBytes = 8192;
// The receive buffer each UDP socket asks for: room for a burst of a few
// thousand small datagrams (a show-control program's cue list fired at once)
// where the default holds a few hundred. The system may grant less (Linux:
// net.core.rmem_max).
inline constexpr int kUdpReceiveBufferBytes = 1 << 20;
// Bundles inside bundles, counting the outermost one.
inline constexpr int kMaxBundleDepth = 8;
// Messages carried out (or held) for one packet; pattern matches count each.
inline constexpr int kMaxMessagesPerPacket = 64;
// Timed bundles waiting for their moment, and how far ahead they may lie.
inline constexpr size_t kMaxPendingBundles = 256;
// The bytes of all held messages together (kept encoded, as they came).
inline constexpr size_t kMaxHeldBytes = 1 << 20;
// What one address may hold of them: a show program that sends a cue list
// ahead holds a few dozen bundles of a few hundred bytes; a quarter leaves
// the rest to the other senders.
inline constexpr size_t kMaxPendingBundlesPerAddress = 64;
inline constexpr size_t kMaxHeldBytesPerAddress = kMaxHeldBytes / 4;
// Held messages carried out in one turn when many fall due at once; the
// other senders are served between turns.
inline constexpr size_t kDueMessagesPerTurn = 64;
// Confirmed sets waiting for a take (HTTP's set?confirm=MS, OSC's
// /farcue/set NAME MS), each for at most 300 s: each keeps its event open
// (a file or handle) and costs a read of its report at every look. A show
// program or a script waits for one cue at a time, a machine runs a few of
// them; a quarter of the total per address leaves the rest to the others.
inline constexpr size_t kMaxConfirms = 64;
inline constexpr size_t kMaxConfirmsPerAddress = kMaxConfirms / 4;
// How often the waiting confirmed sets are looked at: the resolution of the
// milliseconds an answer gives.
inline constexpr double kConfirmLookSeconds = 0.005;
inline constexpr double kMaxAheadSeconds = 3600.0;
// A time tag is read as at most this far ahead; beyond, it names the past
// of an earlier era (tag 0 is 1900, not 2036) and runs at once. Between the
// hour and this, a tag is refused: the sender's clock is likely wrong.
inline constexpr double kFarthestAheadSeconds = 30 * 86400.0;
// TCP: connections open at once, and how long one may go without sending a
// whole packet (silent, or trickling bytes that never end one).
inline constexpr size_t kMaxTcpConnections = 32;
inline constexpr double kTcpIdleSeconds = 60.0;
// What one address may hold of those connections, and of the subscribers
// among them (which stay open while silent): a machine runs one or two show
// programs, each with a connection or two.
inline constexpr size_t kMaxTcpConnectionsPerAddress = 8;
inline constexpr size_t kMaxSubscribersPerAddress = 4;
// Feedback waiting unread on one subscribed connection before it is closed.
inline constexpr size_t kMaxQueuedPushBytes = 256 * 1024;
// Sources whose rate the relay remembers; one in debt (a flood) is forgotten
// before one in good standing, the longest unheard first.
inline constexpr size_t kMaxRateSources = 4096;
// Messages a second one source address may have carried out, by default,
// and the range of --rate.
inline constexpr double kDefaultRate = 1000.0;
// Messages a second all sources together may have carried out (or --rate,
// when that is more), shared fairly when many send: a fraction of what the
// relay's one thread manages, so it always has time to read and drop.
inline constexpr double kTotalRate = 10000.0;
inline constexpr double kMaxRate = 1e7;
// HTTP (--http): its default port, beside the OSC one; connections open at
// once; a request's header and body; the seconds a request may take to
// arrive whole (a slow client is closed, not waited for); the event streams
// served at once, and what one may leave unread before it is closed; a
// comment on each stream this often keeps it through proxies.
inline constexpr unsigned short kDefaultHttpPort = 24682;
inline constexpr size_t kMaxHttpConnections = 64;
inline constexpr size_t kMaxHttpHeaderBytes = 8192;
inline constexpr size_t kMaxHttpBodyBytes = 1024;
inline constexpr double kHttpRequestSeconds = 10.0;
inline constexpr size_t kMaxHttpStreams = 16;
inline constexpr size_t kMaxQueuedHttpBytes = 256 * 1024;
// What one address may hold of those connections and streams: a browser
// opens six connections to a site at most, and a person has the page open
// in a tab or two.
inline constexpr size_t kMaxHttpConnectionsPerAddress = 16;
inline constexpr size_t kMaxHttpStreamsPerAddress = 4;
// A request's bytes as they come, framing included: a chunked body's chunk
// sizes, extensions and trailer count against this, so nothing about a
// request grows without bound before it is read whole.
inline constexpr size_t kMaxHttpRequestBytes = kMaxHttpHeaderBytes + kMaxHttpBodyBytes + 1024;
inline constexpr double kHttpKeepAliveSeconds = 15.0;
// OSCQuery (--oscquery): its default port, beside the HTTP one; connections
// open at once (WebSockets among them); a request's header (it has no body);
// a WebSocket message from a client (its commands are a line of JSON); the
// paths one connection may listen to, and their bytes; what one may leave
// unread before it is closed; a WebSocket is pinged this often and closed
// when two pings went by without a word from its client (a peer gone without
// closing would hold its place for ever).
inline constexpr unsigned short kDefaultOscQueryPort = 24683;
inline constexpr double kWebSocketPingSeconds = 30.0;
inline constexpr size_t kMaxOscQueryConnections = 64;
// What one address may hold of them: a browsing program keeps a connection
// for its questions and a WebSocket or two for LISTEN.
inline constexpr size_t kMaxOscQueryConnectionsPerAddress = 16;
inline constexpr size_t kMaxOscQueryHeaderBytes = 8192;
inline constexpr size_t kMaxWebSocketMessageBytes = 4096;
inline constexpr size_t kMaxListensPerConnection = 1024;
inline constexpr size_t kMaxListenBytesPerConnection = 64 * 1024;
inline constexpr size_t kMaxQueuedOscQueryBytes = 256 * 1024;
// Who sent a UDP message from this machine, once looked up, is remembered
// this long for the sender's address and port: a fader's stream of 50 to 100
// messages a second then costs one full look-up in many (on Linux each
// datagram still checks, with one cheap kernel query, that it came from the
// socket looked up). Windows has no cheap check: there a port closed by its
// program and taken by another user's within this time is judged as the
// first one was.
inline constexpr double kSenderUserSeconds = 0.5;
// Senders remembered at once, the oldest forgotten first: a flood from many
// ports costs look-ups (at most one a message, which the rate limit bounds),
// never memory beyond this, about 150 bytes each.
inline constexpr size_t kMaxSenderUsers = 1024;
// The live watch (channel/live_follow.h) learns of the user's channels from
// the system's change notifications on the places they live in; on Linux one
// of those is /dev/shm, which every local user may fill, so whatever others
// do there must cost the relay a bounded share of a core, about 10% at most:
// - each look (50 a second) reads at most kFollowBytesPerLook of
//   notifications (some 2,000 of another user's names, each only compared
//   with the user's prefix: well under a millisecond);
// - and examines at most kFollowChecksPerLook names with the user's prefix
//   (a stat each, an open only for a file of the user's);
// - what is left waits in the kernel's queue; a queue more than four looks'
//   reading behind is dropped unread, as after an overflow, and nothing is
//   watched until a full listing catches up. Listings take at most
//   kListingShare of the time (after one that took T, the next comes no
//   sooner than T / share later): with 100,000 files of another user (a 30
//   to 70 ms listing) an event that appears during such a flood shows about
//   a second late.
// bench/follow_cost.sh measured a watching relay with 100 live events at
// 0.4 to 1% of a core, the same with 100,000 files of another user beside
// them, and 3 to 6% while that user made and removed files as fast as a core
// allowed, named under the user's prefix or not (mostly the listings' share).
// A listing also comes every kSafetyNetSeconds whatever the notifications
// say, and each known channel is tried for a holder every kLivenessSeconds
// (a killed holder leaves its file without a notification: its event goes
// from the watch within that time). The listing behind "no such event"'s
// hints keeps the same share. Nobody watching for kFollowIdleSeconds, the
// watch lets go of the notifications (a watch again starts with a listing).
inline constexpr size_t kFollowBytesPerLook = 64 * 1024;
inline constexpr size_t kFollowChecksPerLook = 64;
inline constexpr double kListingShare = 0.05;
inline constexpr double kSafetyNetSeconds = 30.0;
inline constexpr double kLivenessSeconds = 1.0;
inline constexpr double kFollowIdleSeconds = 10.0;
// --map and --map-file together; the map file's size.
inline constexpr size_t kMaxMappings = 10000;
inline constexpr size_t kMaxMapFileBytes = 1 << 20;

} // namespace wl::relay
