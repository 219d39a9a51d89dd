// Shell-style globs that users type (wlhost validate --case, farcuerelay
// --names): `*` any run of bytes ('/' included), `?` one byte, `[...]` one of
// a set (`[!...]` or `[^...]` one not in it, `a-z` a range of byte values);
// everything else, an unclosed '[' included, matches itself.
#pragma once

#include <string>

namespace wl::input {

bool globMatch(const std::string &glob, const std::string &text);

// Empty when every '[' of the glob is closed; otherwise "unclosed [", for
// callers that refuse a glob the user probably mistyped.
std::string globProblem(const std::string &glob);

} // namespace wl::input
