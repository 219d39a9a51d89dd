/*
 * Turns an action word into set, reset or wait by its first letter alone; a wait's length comes
 * from parseInt on the text after that letter, floored at zero.
 */
#include "actions/actions.h"

namespace wl::actions {
namespace {

bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

Action read(const char *word) {
    if (word == nullptr)
        return {};
    // An empty word has '\0' here, which falls to the default and yields no action.
    switch (word[0]) {
    case 's':
    case 'S':
        return {Kind::Set, 0};
    case 'r':
    case 'R':
        return {Kind::Reset, 0};
    case 'd':
    case 'D':
        // For example, "d250" gives Wait 250 and "D-5" gives Wait 0.
        return {Kind::Wait, delayMs(word)};
    default:
        return {};
    }
}

int32_t parseInt(const char *text) {
    if (text == nullptr)
        return 0;
    const char *p = text;
    while (isCSpace(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    // Accumulate the magnitude, stopping at one past INT32_MAX so that the
    // negative limit still fits and nothing overflows.
    constexpr int64_t kCap = int64_t{INT32_MAX} + 1;
    int64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > kCap)
            magnitude = kCap;
    }
    // The cap of 2^31 negates to exactly INT32_MIN, so "-99999999999" gives -2147483648.
    if (negative)
        return static_cast<int32_t>(-magnitude);
    return magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
}

int32_t delayMs(const char *action) {
    if (action == nullptr || *action == '\0')
        return 0;
    // Skips the letter; a bare "d" parses "" and gives 0.
    int32_t ms = parseInt(action + 1);
    return ms < 0 ? 0 : ms;
}

} // namespace wl::actions
