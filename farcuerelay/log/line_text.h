// Text from outside made safe for one line of a log or a message: nothing in
// it can end a line, forge another or reorder what a reader sees.
#pragma once

#include <string>

namespace wl::relay {

// A name or address for a text line: quoted, with controls, quotes,
// backslashes and bytes that are not UTF-8 written as escapes.
std::string quoted(const std::string &bytes);
// Text from outside for one line, unquoted: controls, DEL, bytes that are
// not UTF-8 and the characters that break or reorder lines (C1 controls,
// U+2028, U+2029, the bidirectional controls) written as \xNN or \uNNNN.
std::string safeText(const std::string &bytes);
// A whole JSON line as the JSON library wrote it, with DEL, the C1 controls
// and the characters that break or reorder lines (raw inside its strings)
// written as \u escapes, which mean the same there.
std::string jsonSafe(const std::string &line);

} // namespace wl::relay
