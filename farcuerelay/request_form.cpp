/*
 * Builds the nested-bundle request form and recognizes it in decoded packets by checking only its
 * outer two bundle levels.
 */
#include "farcuerelay/request_form.h"

namespace wl::relay {

osc::Bytes askingPacket(const osc::Message &message, osc::TimeTag tag, int depth) {
    osc::Packet packet = osc::Packet::of(message);
    // Depth 2 yields bundle(bundle(message)), each level timed at tag; depth 0 encodes the bare
    // message.
    for (int i = 0; i < depth; ++i)
        packet = osc::Packet::bundle(tag, {std::move(packet)});
    osc::Bytes out;
    osc::encode(packet, out);
    return out;
}

bool asksForAnswer(const osc::Packet &packet) {
    if (packet.kind != osc::Packet::Kind::Bundle || packet.time.seconds() != kAskingSeconds)
        return false;
    for (const osc::Packet &inner : packet.elements)
        if (inner.kind == osc::Packet::Kind::Bundle && inner.time.seconds() == kAskingSeconds)
            return true;
    return false;
}

} // namespace wl::relay
