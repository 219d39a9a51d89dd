#include "farcuesend/send.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "actions/actions.h"
#include "farcue_version.h"

namespace wl::send {
namespace {

const char *const kUsageTexts[] = {
    "\n\nUsage: farcuesend [evtname] [actions]\n\n",
    "evtname - The name given to the event input in Wavelathe\n",
    "actions - One or more of the following commands\n",
    "\ts - Set the event\n",
    "\tr - Reset the event\n",
    "\td[value] - Delay for [value] milliseconds, 0 to 300,000\n\n",
};
const char kNoChannelText[] = "Error - Invalid event name";
const char kNoListText[] = "Error - The live events cannot be listed";
const char kVersionText[] = "farcuesend " FARCUE_VERSION "\n";

// Asked for alone, these are requests, not an event name: with one argument
// the tool could do nothing else anyway, so no script's meaning changes.
bool isOneOf(const char *argument, std::initializer_list<const char *> words) {
    for (const char *word : words)
        if (std::strcmp(argument, word) == 0)
            return true;
    return false;
}

// Length of the valid UTF-8 sequence at s[i], 0 when there is none (an
// overlong form, a surrogate, a cut sequence, a stray byte).
size_t utf8Length(const std::string &s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    const size_t n = c < 0x80             ? 1
                     : (c & 0xE0) == 0xC0 ? 2
                     : (c & 0xF0) == 0xE0 ? 3
                     : (c & 0xF8) == 0xF0 ? 4
                                          : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    uint32_t code = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (byte(i + k) & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return n;
}

// Length of the well-formed UTF-8 sequence at text[i], or of the longest
// start of one that is cut short or broken (0 for a byte that starts none);
// *whole says which.
size_t utf8Sequence(const std::string &text, size_t i, bool *whole) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    *whole = true;
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    *whole = false;
    if (length == 0)
        return 0;
    for (size_t k = 1; k < length; ++k) {
        const size_t at = i + k;
        const unsigned char min = k == 1 ? low : 0x80, max = k == 1 ? high : 0xBF;
        if (at >= text.size() || byte(at) < min || byte(at) > max)
            return k;
    }
    *whole = true;
    return length;
}

// A JSON string of the bytes: UTF-8 kept, each broken piece of it one
// U+FFFD (as the relay's JSON log has them), controls escaped.
std::string jsonText(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size();) {
        bool whole = false;
        const size_t n = utf8Sequence(bytes, i, &whole);
        if (!whole) {
            out += "\xef\xbf\xbd";
            i += n == 0 ? 1 : n;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (n > 1)
            out.append(bytes, i, n);
        else if (c == '"' || c == '\\')
            out += {'\\', static_cast<char>(c)};
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\b')
            out += "\\b";
        else if (c == '\f')
            out += "\\f";
        else if (c < 0x20)
            out += {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 15]};
        else
            out += static_cast<char>(c);
        i += n;
    }
    return out + "\"";
}

// Every live event: "NAME\tset" lines, or one JSON array (names that are not
// UTF-8 with U+FFFD for the bytes that are not, as the relay's JSON log has
// them).
ExitStatus list(bool json, System &system) {
    std::vector<channel::LiveEvent> live;
    if (!system.list(live) && live.size() < channel::kListLimit) {
        system.write(kNoListText);
        return kNoChannel;
    }
    std::string text;
    if (json) {
        text = "[";
        for (const channel::LiveEvent &event : live) {
            text += text.size() > 1 ? ",{\"name\":" : "{\"name\":";
            text += jsonText(event.name);
            text += event.set ? ",\"set\":true}" : ",\"set\":false}";
        }
        text += "]\n";
    } else {
        for (const channel::LiveEvent &event : live)
            text += escapedName(event.name) + (event.set ? "\tset\n" : "\tnot set\n");
    }
    system.write(text.c_str());
    return kDone;
}

} // namespace

std::string escapedName(const std::string &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        const size_t n = utf8Length(bytes, i);
        if (c == '\\') {
            out += "\\\\";
        } else if (n == 0 || c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out.append(bytes, i, n);
            i += n;
            continue;
        }
        ++i;
    }
    return out;
}

ExitStatus run(int argc, const char *const argv[], System &system) {
    if (argc == 2 && isOneOf(argv[1], {"--version", "-V"})) {
        system.write(kVersionText);
        return kDone;
    }
    const bool listing = argc >= 2 && isOneOf(argv[1], {"--list", "-l"});
    if (listing && argc == 2)
        return list(false, system);
    if (listing && argc == 3 && std::strcmp(argv[2], "--json") == 0)
        return list(true, system);
    if (argc < 3) {
        for (const char *text : kUsageTexts)
            system.write(text);
        const bool asked = argc == 2 && isOneOf(argv[1], {"--help", "-h", "/?"});
        return asked ? kDone : kUsage;
    }
    char objectName[channel::kNameCapacity];
    channel::makeChannelName(argv[1], objectName);
    channel::ChannelHandle handle = system.openExisting(objectName);
    if (handle == nullptr) {
        system.write(kNoChannelText);
        return kNoChannel;
    }
    ExitStatus status = kDone;
    for (int i = 2; i < argc; ++i) {
        const actions::Action action = actions::read(argv[i]);
        switch (action.kind) {
        case actions::Kind::Set:
            if (!system.set(handle))
                status = kActionFailed;
            break;
        case actions::Kind::Reset:
            if (!system.reset(handle))
                status = kActionFailed;
            break;
        case actions::Kind::Wait:
            system.wait(action.waitMs);
            break;
        case actions::Kind::None:
            break; // not an action letter: skipped
        }
    }
    system.close(handle);
    return status;
}

} // namespace wl::send
