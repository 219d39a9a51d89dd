// Reading bytes that should be UTF-8, for every program: a well-formed
// character, or the broken piece to pass over (a stray byte, a cut or
// overlong sequence, a surrogate, beyond U+10FFFF).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wl::text {

struct Character {
    size_t length = 0; // bytes; 0 when no well-formed character starts there
    char32_t code = 0;
};

// The character at bytes[at] (at < size).
Character characterAt(std::string_view bytes, size_t at);
// The broken piece at bytes[at], where characterAt finds none: the longest
// start of a well-formed sequence there, at least one byte (what Unicode
// replaces with one U+FFFD each).
size_t brokenLength(std::string_view bytes, size_t at);
bool isUtf8(std::string_view bytes);
void appendUtf8(std::string &out, char32_t code);

} // namespace wl::text
