// The action words that farcuesend and `farcuerelay send` take after an
// event name: only the first letter counts, in either case: s sets, r resets,
// dN waits N milliseconds; any other word is skipped.
#pragma once

#include <cstdint>

namespace wl::actions {

enum class Kind { Set, Reset, Wait, None };

struct Action {
    Kind kind = Kind::None;
    int32_t waitMs = 0; // for Wait
};

// The action a word asks for; null or empty asks for none.
Action read(const char *word);

// The C text-to-int reading: the C white space " \t\n\v\f\r" skipped, one
// optional sign directly before the digits, digits up to the first other
// character, none means 0. Out-of-range values stop at the signed 32-bit
// limits instead of overflowing.
int32_t parseInt(const char *text);

// How long a wait action (its letter first) lasts in milliseconds: the number
// right after the letter, 0 when negative.
int32_t delayMs(const char *action);

} // namespace wl::actions
