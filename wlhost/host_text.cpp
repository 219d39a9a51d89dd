#include "wlhost/host_text.h"

#include <cstdint>

#include "text/utf8.h"

namespace wl::host {

namespace {

// Windows-1252's 0x80-0x9F; the five bytes it leaves undefined keep the
// Latin-1 control character of the same number.
const uint16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

} // namespace

bool isUtf8(const std::string &text) { return text::isUtf8(text); }

std::string utf8FromHostText(const std::string &text) {
    if (isUtf8(text))
        return text;
    std::string out;
    out.reserve(text.size() * 2);
    for (char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        text::appendUtf8(out, c >= 0x80 && c < 0xA0 ? kHighControls[c - 0x80] : c);
    }
    return out;
}

} // namespace wl::host
