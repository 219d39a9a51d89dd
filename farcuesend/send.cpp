#include "farcuesend/send.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include <nlohmann/json.hpp>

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

bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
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
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const channel::LiveEvent &event : live)
            array.push_back({{"name", event.name}, {"set", event.set}});
        text = array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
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

int32_t parseInt(const char *text) {
    if (text == nullptr)
        return 0;
    const char *p = text;
    while (isCSpace(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    // Accumulate the magnitude, stopping at one past INT32_MAX so that the
    // negative limit still fits and nothing overflows.
    constexpr int64_t kCap = int64_t{INT32_MAX} + 1;
    int64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > kCap)
            magnitude = kCap;
    }
    if (negative)
        return static_cast<int32_t>(-magnitude);
    return magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
}

int32_t delayMs(const char *action) {
    if (action == nullptr || *action == '\0')
        return 0;
    int32_t ms = parseInt(action + 1);
    return ms < 0 ? 0 : ms;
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
        const char *action = argv[i];
        switch (action[0]) {
        case 's':
        case 'S':
            if (!system.set(handle))
                status = kActionFailed;
            break;
        case 'r':
        case 'R':
            if (!system.reset(handle))
                status = kActionFailed;
            break;
        case 'd':
        case 'D':
            system.wait(delayMs(action));
            break;
        default:
            break; // not an action letter: skipped
        }
    }
    system.close(handle);
    return status;
}

} // namespace wl::send
