#include "text/utf8.h"

#include <iterator>
#include <utf8.h>

namespace wl::text {
namespace {

constexpr size_t kLongest = 4;

// Whether `start` begins a well-formed sequence that continuation bytes
// would complete: only a sequence's first two bytes narrow what may follow.
bool completable(std::string_view start) {
    std::string padded(start);
    while (padded.size() < kLongest) {
        padded += '\x80';
        if (utf8::is_valid(padded.begin(), padded.end()))
            return true;
    }
    return false;
}

} // namespace

Character characterAt(std::string_view bytes, size_t at) {
    const auto c = static_cast<unsigned char>(bytes[at]);
    if (c < 0x80)
        return {1, c};
    const char *begin = bytes.data() + at;
    const char *end = begin + std::min(kLongest, bytes.size() - at);
    // The first character is whole and well-formed when the first invalid
    // byte, if any, lies past it.
    if (utf8::find_invalid(begin, end) == begin)
        return {};
    const char *next = begin;
    const auto code = static_cast<char32_t>(utf8::unchecked::next(next));
    return {static_cast<size_t>(next - begin), code};
}

size_t brokenLength(std::string_view bytes, size_t at) {
    size_t length = 1;
    while (length < kLongest - 1 && at + length < bytes.size() &&
           completable(bytes.substr(at, length + 1)))
        ++length;
    return length;
}

bool isUtf8(std::string_view bytes) { return utf8::is_valid(bytes.begin(), bytes.end()); }

void appendUtf8(std::string &out, char32_t code) {
    utf8::unchecked::append(static_cast<uint32_t>(code), std::back_inserter(out));
}

} // namespace wl::text
