// What `farcuerelay send` and the relay agree on: the form of a request that
// asks for an answer, and the answers. A request is its message in bundles
// within a bundle, each timed at one fixed past second whose fraction is the
// sender's number: every relay runs it at once (older ones included, which
// read a tag within 68 years of their clock), and the relay answers it, with
// or without --reply, echoing the tag, so the sender tells its answer from
// stale ones. The wrapping also leaves room for the answer, which over UDP is
// never larger than its request.
#pragma once

#include <cstdint>

#include "osc/packet.h"

namespace wl::relay {

// NTP seconds on 1 January 2000.
inline constexpr uint32_t kAskingSeconds = 3155673600u;

// Plain sets and resets are wrapped twice; a confirmed set, whose answer
// carries a verdict, three times.
inline constexpr int kAskingDepth = 2;
inline constexpr int kConfirmingDepth = 3;

// The answers. Done and error: NAME TEXT [TAG]. A confirmed set
// (/farcue/set NAME MS, MS an int32) is answered by taken: NAME MS [TAG],
// the milliseconds from the set to the take; or by not-taken: NAME WHY
// WITHDRAWAL STILL_MS [TAG], the words of channel/set_confirmation.h and the
// milliseconds the audio stood still. An error whose NAME is /farcue/set
// comes from a relay that refused the form: one older than confirmed sets.
inline constexpr char kDoneAddress[] = "/farcue/done";
inline constexpr char kErrorAddress[] = "/farcue/error";
inline constexpr char kTakenAddress[] = "/farcue/taken";
inline constexpr char kNotTakenAddress[] = "/farcue/nottaken";

inline constexpr osc::TimeTag askingTag(uint32_t number) {
    return osc::TimeTag::fromParts(kAskingSeconds, number);
}

// `message` in `depth` bundles, each timed at `tag`.
osc::Bytes askingPacket(const osc::Message &message, osc::TimeTag tag, int depth);

// Whether `packet` is such a request: a bundle timed at kAskingSeconds that
// holds a bundle timed at it too.
bool asksForAnswer(const osc::Packet &packet);

} // namespace wl::relay
