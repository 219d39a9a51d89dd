/*
 * Escapes, byte by byte, the five ASCII characters that markup reads as syntax; a multibyte UTF-8
 * sequence passes through unchanged, since each of its bytes is at least 0x80.
 */
#include "text/markup_text.h"

namespace wl::text {

std::string markupText(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace wl::text
