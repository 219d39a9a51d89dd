#include "farcuerelay/log/line_text.h"

#include <algorithm>
#include <cstdio>

namespace wl::relay {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], 0 when there is none.
size_t utf8Length(const std::string &s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4,
    // and anything else (a stray continuation byte, 0xF8 and up) is 0. For example, 0xC3 >> 5 is
    // 6, so its length is 2.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A sequence cut short by the end of the string counts as invalid, so the continuation loop
    // below never reads past the end.
    if (n == 0 || i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        // Every byte after the lead must have the form 10xxxxxx.
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
            return 0;
    }
    // Overlong forms and surrogates are not UTF-8 either.
    const auto c1 = static_cast<unsigned char>(s[i + (n > 1 ? 1 : 0)]);
    // C0 and C1 leads only encode ASCII twice, E0 below A0 and F0 below 90 are overlong, ED from
    // A0 up encodes the surrogates U+D800..U+DFFF, and leads past F4 (or F4 from 90 up) go above
    // U+10FFFF.
    if ((n == 2 && c < 0xC2) || (n == 3 && c == 0xE0 && c1 < 0xA0) ||
        (n == 3 && c == 0xED && c1 >= 0xA0) || (n == 4 && c == 0xF0 && c1 < 0x90) ||
        (n == 4 && (c > 0xF4 || (c == 0xF4 && c1 >= 0x90))))
        return 0;
    return n;
}

// Characters that would break a line or reorder what is read, though valid
// UTF-8: C1 controls (U+0085 is a line break, U+009B a terminal's CSI), the
// line and paragraph separators and the bidirectional controls.
bool forgesLines(const std::string &s, size_t i, size_t n) {
    const auto c = static_cast<unsigned char>(s[i]);
    // C2 followed by 80..9F is U+0080..U+009F, the C1 range.
    if (n == 2)
        return c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;
    if (n != 3 || c != 0xE2)
        return false;
    // Only the low 12 bits are kept; with lead E2 the code point is U+2000 plus this value. For
    // example, E2 80 A8 gives 0x28, which is U+2028.
    const unsigned code = (static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6 |
                          (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    // U+200E..U+200F, U+2028..U+202E, U+2066..U+2069
    return (code >= 0x0E && code <= 0x0F) || (code >= 0x28 && code <= 0x2E) ||
           (code >= 0x66 && code <= 0x69);
}

void appendCodePoint(std::string &out, const std::string &s, size_t i, size_t n) {
    unsigned code = static_cast<unsigned char>(s[i]) & (n == 2 ? 0x1Fu : 0x0Fu);
    for (size_t k = 1; k < n; ++k)
        code = code << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    char hex[12];
    std::snprintf(hex, sizeof hex, "\\u%04X", code);
    out += hex;
}

} // namespace

std::string safeText(const std::string &bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        const size_t n = utf8Length(bytes, i);
        // Printable ASCII is copied as it is; ASCII controls and DEL fall through to the \xNN
        // branch.
        if (n == 1 && c >= 0x20 && c != 0x7F) {
            out += static_cast<char>(c);
        } else if (n > 1 && !forgesLines(bytes, i, n)) {
            out.append(bytes, i, n);
        } else if (n > 1) {
            appendCodePoint(out, bytes, i, n);
        } else {
            // An invalid byte (n is 0) or an ASCII control is written as its byte value. A newline
            // becomes "\x0A" and a lone 0xFF becomes "\xFF".
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
        // After an invalid byte, only that byte is skipped, so a valid sequence right after it is
        // still read whole.
        i += n > 0 ? n : 1;
    }
    return out;
}

std::string quoted(const std::string &bytes) {
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        const size_t n = utf8Length(bytes, i);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            const size_t step = n > 0 ? n : 1;
            // Every other sequence goes through safeText alone, so controls, invalid bytes and
            // line-forging characters are escaped just as safeText would.
            out += safeText(bytes.substr(i, step));
            i += step;
            continue;
        }
        // The escaped quote or backslash is a single byte.
        ++i;
    }
    return out + "\"";
}

std::string jsonSafe(const std::string &line) {
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size();) {
        // An invalid byte counts as length 1, so it is copied as it is and the walk moves on by
        // one byte.
        const size_t n = std::max<size_t>(utf8Length(line, i), 1);
        if (line[i] == 0x7F)
            out += "\\u007F";
        else if (n > 1 && forgesLines(line, i, n))
            appendCodePoint(out, line, i, n);
        else
            out.append(line, i, n);
        // n is at least 1, so the loop always advances.
        i += n;
    }
    return out;
}

} // namespace wl::relay
