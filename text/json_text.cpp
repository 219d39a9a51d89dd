/*
 * Writes JSON text: jsonString walks the bytes one UTF-8 character at a time (utf8.h) and escapes
 * what a JSON reader or a display would misread, and JsonObject appends "key":value pairs to a
 * string that starts as "{", with every key passed through jsonString and text() adding the
 * closing brace.
 */
#include "text/json_text.h"

#include "text/readable_text.h"
#include "text/utf8.h"

namespace wl::text {
namespace {

void appendEscape(std::string &out, char32_t code) {
    static const char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += digits[(code >> shift) & 15];
}

} // namespace

std::string jsonString(std::string_view bytes) {
    std::string out = "\"";
    out.reserve(bytes.size() + 2);
    for (size_t i = 0; i < bytes.size();) {
        const Character c = characterAt(bytes, i);
        // A broken piece becomes one U+FFFD, and brokenLength is always at least one, so the loop
        // moves on even through a stray byte.
        if (c.length == 0) {
            out += "\xef\xbf\xbd";
            i += brokenLength(bytes, i);
            continue;
        }
        switch (c.code) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c.code < 0x20 || breaksLines(c.code))
                appendEscape(out, c.code);
            else
                out.append(bytes, i, c.length);
        }
        i += c.length;
    }
    return out + "\"";
}

JsonObject &JsonObject::json(std::string_view key, std::string_view value) {
    // text_ holds just "{" until the first field, so a longer text means a field comes before this
    // one and a comma is needed.
    if (text_.size() > 1)
        text_ += ',';
    text_ += jsonString(key);
    text_ += ':';
    text_ += value;
    return *this;
}

JsonObject &JsonObject::string(std::string_view key, std::string_view value) {
    return json(key, jsonString(value));
}

JsonObject &JsonObject::boolean(std::string_view key, bool value) {
    return json(key, value ? "true" : "false");
}

JsonObject &JsonObject::number(std::string_view key, long long value) {
    return json(key, std::to_string(value));
}

} // namespace wl::text
