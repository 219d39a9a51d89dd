// Text from outside (names, addresses, a sender's words) written for a
// person to read on one line of a log or a listing, by one rule: printable
// UTF-8 as it is; controls, DEL and bytes that are not UTF-8 as \xNN; the
// characters that break or reorder lines though printable to a terminal
// (the C1 controls, U+2028, U+2029, the bidirectional controls) as \uNNNN.
// Nothing in the result can end its line, forge another or reorder what
// follows.
#pragma once

#include <string>
#include <string_view>

namespace wl::text {

// DEL, a C1 control (U+0085 is a line break, U+009B a terminal's CSI), the
// line and paragraph separators, or a bidirectional control.
bool breaksLines(char32_t code);

// The rule alone, unquoted: for text that may already hold escapes (a log
// line's detail, which quotes names itself).
std::string readableText(std::string_view bytes);
// In double quotes, with " and \ escaped as well: a name or an address.
std::string quotedText(std::string_view bytes);
// With \ and the blanks at either end escaped as well, unquoted: a
// listing's line, which reads back into the very bytes (\\, \xNN, \uNNNN
// undone) and shows "GO " apart from "GO".
std::string listedText(std::string_view bytes);

} // namespace wl::text
