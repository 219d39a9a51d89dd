#include "farcuerelay/live_hint.h"

#include <algorithm>
#include <chrono>

#include "farcuerelay/limits.h"
#include "text/readable_text.h"

namespace wl::relay {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The name as compared: blanks around it gone, ASCII letters in lower case.
std::string folded(const std::string &name) {
    size_t begin = 0, end = name.size();
    while (begin < end && isBlank(name[begin]))
        ++begin;
    while (end > begin && isBlank(name[end - 1]))
        --end;
    std::string out = name.substr(begin, end - begin);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace

std::string liveHint(const std::string &name, const std::vector<channel::LiveEvent> &live) {
    const std::string wanted = folded(name);
    std::string hint;
    size_t shown = 0;
    for (const channel::LiveEvent &event : live) {
        if (event.name == name || folded(event.name) != wanted)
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
