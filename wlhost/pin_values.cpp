/*
 * Turns the text given for an input pin into the value its datatype takes, and turns pin codes and
 * flags into words. applyPinText dispatches on the descriptor's datatype; list pins go through
 * parseListChoices, which splits the extra text into labelled values, and readListChoice, which
 * picks one. listChoiceFor and listChoiceText repeat that pick for display. Choices are parsed
 * again from the extra text on every call; nothing is kept between calls.
 */
#include "wlhost/pin_values.h"

#include <cfloat>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "userinput/numbers.h"

namespace wl::host {

// A null extra gives no choices. An item left empty, as in "A,,B" or "=5", is dropped, so
// positions count only the kept items: "A,,B" gives A=0, B=1.
std::vector<ListChoice> parseListChoices(const char *extra) {
    std::vector<ListChoice> choices;
    if (extra == nullptr)
        return choices;
    const std::string all(extra);
    size_t start = 0;
    while (start <= all.size()) {
        const size_t comma = all.find(',', start);
        std::string item =
            all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t equals = item.find('=');
        // A value after "=" that is not a whole number within ±0x7FFFFFFF keeps the position, so
        // "B=x" in second place gets 1.
        long long value = static_cast<long long>(choices.size());
        if (equals != std::string::npos) {
            std::string ignored;
            long long parsed = 0;
            if (input::parseWhole(item.substr(equals + 1), -0x7FFFFFFFLL, 0x7FFFFFFFLL, parsed,
                                  ignored))
                value = parsed;
            item.resize(equals);
        }
        if (!item.empty())
            choices.push_back({item, value});
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return choices;
}

bool readListChoice(const std::vector<ListChoice> &choices, const std::string &text,
                    uint16_t &value, std::string &why) {
    const ListChoice *found = nullptr;
    // Labels are tried before numbers, and the first listed of any duplicates is taken: a label
    // "1" on a choice of value 0 beats a choice whose value is 1.
    for (const auto &choice : choices)
        if (choice.label == text)
            found = found != nullptr ? found : &choice;
    if (found == nullptr) {
        long long number = 0;
        std::string ignored;
        if (input::parseWhole(text, -0x7FFFFFFFLL, 0x7FFFFFFFLL, number, ignored))
            for (const auto &choice : choices)
                if (choice.value == number)
                    found = found != nullptr ? found : &choice;
    }
    // A listed value outside 0..65535 is found but refused with a reason of its own; text that
    // selects nothing gets every choice listed in the reason, as "Pulsed=0, Continuous=1".
    if (found == nullptr || found->value < 0 || found->value > 0xFFFF) {
        std::string listed;
        for (const auto &choice : choices)
            listed +=
                (listed.empty() ? "" : ", ") + choice.label + "=" + std::to_string(choice.value);
        why = found != nullptr ? "the choice's value does not fit the host's 16 bits"
                               : "not a choice of this list (" + listed + ")";
        return false;
    }
    value = static_cast<uint16_t>(found->value);
    return true;
}

bool applyPinText(wl::standin::Instance &instance, int32_t pin, const std::string &text,
                  std::string &why) {
    // at() throws for a pin index outside the instance's pins.
    const PinDescriptor &d = instance.pins().at(static_cast<size_t>(pin));
    switch (d.datatype) {
    case WL_TYPE_STREAM: {
        double value = 0;
        if (!input::parseNumber(text, -FLT_MAX, FLT_MAX, value, why))
            return false;
        instance.setStream(pin, static_cast<float>(value));
        return true;
    }
    case WL_TYPE_LIST: {
        uint16_t choice = 0;
        if (!readListChoice(parseListChoices(d.extra), text, choice, why))
            return false;
        instance.setList(pin, choice);
        return true;
    }
    case WL_TYPE_TEXT:
        instance.setText(pin, text.c_str());
        return true;
    case WL_TYPE_BYTE:
    case WL_TYPE_INT32: {
        const bool byte = d.datatype == WL_TYPE_BYTE;
        long long value = 0;
        // 8-bit pins take 0..255 and 32-bit pins the full int32 range. A pin without a variable
        // accepts the text and stores nothing.
        if (!input::parseWhole(text, byte ? 0 : INT32_MIN, byte ? 255 : INT32_MAX, value, why))
            return false;
        if (d.variable != nullptr) {
            if (byte) {
                const auto b = static_cast<uint8_t>(value);
                std::memcpy(d.variable, &b, sizeof b);
            } else {
                const auto w = static_cast<int32_t>(value);
                std::memcpy(d.variable, &w, sizeof w);
            }
        }
        return true;
    }
    default:
        why = "pins of datatype " + std::to_string(d.datatype) + " take no value from wlhost";
        return false;
    }
}

std::string directionName(int32_t direction) {
    if (direction == WL_DIR_INPUT || direction == WL_DIR_OUTPUT)
        return direction == WL_DIR_INPUT ? "input" : "output";
    return "direction " + std::to_string(direction);
}

std::string datatypeName(int32_t datatype) {
    // By code; the host-defined types 2 and 3 have no name of their own.
    static const char *const names[] = {"list",  "text",          nullptr, nullptr,
                                        "8-bit", "sample stream", "32-bit"};
    // Codes 0..6 index the table: 5 gives "sample stream", while 2, 7 or -1 give "type 2", "type
    // 7" and "type -1".
    if (datatype >= 0 && datatype < 7 && names[datatype] != nullptr)
        return names[datatype];
    return "type " + std::to_string(datatype);
}

namespace {

struct NamedFlags {
    int32_t mask;
    const char *name;
};

// A group is taken only when all its bits are set, and its bits are then cleared, so later groups
// and the leftover see only what remains. Bits no group claimed form one hex word, such as "0x10".
std::vector<std::string> flagNames(int32_t flags, std::initializer_list<NamedFlags> named) {
    std::vector<std::string> names;
    auto left = static_cast<uint32_t>(flags);
    for (const auto &n : named) {
        const auto mask = static_cast<uint32_t>(n.mask);
        if ((left & mask) == mask) {
            names.emplace_back(n.name);
            left &= ~mask;
        }
    }
    if (left != 0) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(left));
        names.emplace_back(text);
    }
    return names;
}

} // namespace

std::vector<std::string> moduleFlagNames(int32_t flags) {
    return flagNames(flags, {{WL_MODULE_FLAGS, "WL_MODULE_FLAGS"}});
}

std::vector<std::string> pinFlagNames(int32_t flags) {
    return flagNames(flags, {{WL_PIN_REPEATS, "WL_PIN_REPEATS"}});
}

// readListChoice decides whether the text selects a choice but gives only its 16-bit value. The
// loops below find the ListChoice itself in the same order, label first, so the label returned is
// the one readListChoice took.
bool listChoiceFor(const char *extra, const char *text, ListChoice &choice) {
    if (text == nullptr)
        return false;
    uint16_t value = 0;
    std::string ignored;
    const auto choices = parseListChoices(extra);
    if (!readListChoice(choices, text, value, ignored))
        return false;
    // The choice readListChoice took: a label first, then a value.
    for (const auto &c : choices)
        if (c.label == text) {
            choice = c;
            return true;
        }
    for (const auto &c : choices)
        if (c.value == value) {
            choice = c;
            return true;
        }
    return false;
}

// With extra "Pulsed=0,Continuous=1", the text "1" gives "Continuous (1)"; a null text gives an
// empty string.
std::string listChoiceText(const char *extra, const char *text) {
    ListChoice choice;
    if (listChoiceFor(extra, text, choice))
        return choice.label + " (" + std::to_string(choice.value) + ")";
    return text != nullptr ? text : "";
}

} // namespace wl::host
