#include "farcuerelay/live_hint.h"

#include "channel/name_likeness.h"
#include "text/readable_text.h"

namespace wl::relay {

std::string liveHint(const std::string &name, const std::vector<channel::LiveEvent> &live) {
    std::string hint;
    size_t shown = 0;
    for (const channel::LiveEvent &event : live) {
        if (!channel::looksAlike(event.name, name))
            continue;
        if (shown == kMaxHintNames) {
            hint += ", ...";
            break;
        }
        hint += (shown++ == 0 ? "(live: " : ", ") + text::quotedText(event.name);
    }
    return hint.empty() ? hint : hint + ")";
}

const std::vector<channel::LiveEvent> &HintListing::at(double nowSeconds, channel::ToolSide &side) {
    if (nowSeconds - lookedAt_ >= maxAge_ || nowSeconds < lookedAt_) {
        side.list(live_);
        lookedAt_ = nowSeconds;
    }
    return live_;
}

} // namespace wl::relay
