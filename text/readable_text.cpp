/*
 * Renders outside text for a single line of a log or listing: readable walks it one UTF-8
 * character at a time, and the three public forms differ only in which ASCII characters also get a
 * backslash and in their quoting or blank escaping.
 */
#include "text/readable_text.h"

#include <cstdio>
#include <cstring>

#include "text/utf8.h"

namespace wl::text {
namespace {

// The rule, with `escaped` ASCII characters written after a backslash too.
std::string readable(std::string_view bytes, const char *escaped) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const Character c = characterAt(bytes, i);
        char hex[12];
        // A broken piece, a C0 control or DEL is written one byte per pass as \xNN, so a cut
        // sequence "\xE2\x80" shows as \xE2\x80. DEL is also matched by breaksLines but is caught
        // here first.
        if (c.length == 0 || c.code < 0x20 || c.code == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(bytes[i]));
            out += hex;
            ++i;
            continue;
        }
        if (breaksLines(c.code)) {
            std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(c.code));
            out += hex;
        } else {
            // Only ASCII codes are looked up in `escaped`; code 0, which strchr would match
            // against the terminator, never gets this far.
            if (c.code < 0x80 && std::strchr(escaped, static_cast<int>(c.code)) != nullptr)
                out += '\\';
            out.append(bytes, i, c.length);
        }
        i += c.length;
    }
    return out;
}

} // namespace

bool breaksLines(char32_t code) {
    return code == 0x7F || (code >= 0x80 && code <= 0x9F) || code == 0x200E || code == 0x200F ||
           (code >= 0x2028 && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

std::string readableText(std::string_view bytes) { return readable(bytes, ""); }

std::string quotedText(std::string_view bytes) { return "\"" + readable(bytes, "\"\\") + "\""; }

std::string listedText(std::string_view bytes) {
    // Blanks at either end as \x20: a listing's "GO " is not read as "GO".
    const size_t first = bytes.find_first_not_of(' ');
    // For text that is all blanks, begin and end both sit at the size, so the first loop writes
    // every blank and the last writes none: "  " gives \x20\x20.
    const size_t begin = first == std::string_view::npos ? bytes.size() : first;
    const size_t end =
        first == std::string_view::npos ? bytes.size() : bytes.find_last_not_of(' ') + 1;
    std::string out;
    for (size_t i = 0; i < begin; ++i)
        out += "\\x20";
    out += readable(bytes.substr(begin, end - begin), "\\");
    for (size_t i = end; i < bytes.size(); ++i)
        out += "\\x20";
    return out;
}

} // namespace wl::text
