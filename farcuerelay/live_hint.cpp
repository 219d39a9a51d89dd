/*
 * Builds the "live:" hint for a missing event name from a listing that HintListing::at refreshes
 * at most once per its age limit or the spacing that the last listing's time requires, whichever
 * is larger.
 */
#include "farcuerelay/live_hint.h"

#include <algorithm>
#include <chrono>

#include "channel/name_likeness.h"
#include "farcuerelay/limits.h"
#include "text/readable_text.h"

namespace wl::relay {

std::string liveHint(const std::string &name, const std::vector<channel::LiveEvent> &live) {
    std::string hint;
    size_t shown = 0;
    for (const channel::LiveEvent &event : live) {
        if (!channel::looksAlike(event.name, name))
            continue;
        // A fourth look-alike name is shown only as ", ..." and ends the scan.
        if (shown == kMaxHintNames) {
            hint += ", ...";
            break;
        }
        hint += (shown++ == 0 ? "(live: " : ", ") + text::quotedText(event.name);
    }
    return hint.empty() ? hint : hint + ")";
}

const std::vector<channel::LiveEvent> &HintListing::at(double nowSeconds, channel::ToolSide &side) {
    // A clock reading earlier than the last listing also forces a new listing. The spacing is the
    // listing's own duration over kListingShare, so a slow listing pushes the next one further off
    // than maxAge_.
    if (nowSeconds - lookedAt_ >= std::max(maxAge_, spacing_) || nowSeconds < lookedAt_) {
        const auto start = std::chrono::steady_clock::now();
        side.list(live_);
        spacing_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                   kListingShare;
        lookedAt_ = nowSeconds;
    }
    return live_;
}

} // namespace wl::relay
