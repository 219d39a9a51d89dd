/*
 * Collects every module type a library describes, with its pins, and prints them either as aligned
 * text or as one JSON object. infoCommand asks getModuleProperties for the indexes from 0 upward
 * and makes an instance of each type to learn its pins, keeping both in a ModuleInfo list.
 * printText and modulesJson only read that list. Pin names, directions, datatypes and list labels
 * come from the pin_values helpers, and JSON strings go through jsonText so that they are UTF-8.
 */
#include <cstdio>

#include "wlhost/commands.h"
#include "wlhost/exit_status.h"
#include "wlhost/json_values.h"
#include "wlhost/pin_values.h"

namespace wl::host {

namespace {

// More module types than any library would hold; a library that answers
// every index stops here.
constexpr int32_t kMaxModules = 64;

struct ModuleInfo {
    int32_t index;
    ModuleProperties props;
    std::vector<PinDescriptor> pins;
};

std::string orEmpty(const char *text) { return text != nullptr ? text : ""; }

// The cast to unsigned prints a negative value in two's complement, for example -1 as
// "0xFFFFFFFF"; 16 bytes hold "0x", eight digits and the terminator.
std::string hex(int32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
}

// For example, {"a","b"} gives "a | b"; an empty list gives `none`, such as "-" in the pin table.
std::string joined(const std::vector<std::string> &names, const char *none) {
    std::string text;
    for (const auto &name : names)
        text += (text.empty() ? "" : " | ") + name;
    return text.empty() ? none : text;
}

// What a person reads as the default: a list's choice by its label.
std::string defaultShown(const PinDescriptor &d) {
    if (d.defaultValue == nullptr)
        return "-";
    // A list pin's default is shown through listChoiceText with the pin's extra text; any other
    // pin's default is printed as it is.
    return d.datatype == WL_TYPE_LIST ? listChoiceText(d.extra, d.defaultValue) : d.defaultValue;
}

void printText(const std::string &path, const std::vector<ModuleInfo> &modules) {
    std::printf("Library: %s\n", path.c_str());
    for (const auto &m : modules) {
        std::printf("\nModule %d\n", static_cast<int>(m.index));
        std::printf("  Name:        %s\n", orEmpty(m.props.name).c_str());
        std::printf("  Identifier:  %s\n", orEmpty(m.props.id).c_str());
        std::printf("  About:       %s\n", orEmpty(m.props.about).c_str());
        const auto flagNames = moduleFlagNames(m.props.flags);
        // For example "0x3 (A | B)"; when no flag names are known, only the hex value is printed,
        // with no parentheses.
        std::printf("  Flags:       %s%s%s%s\n", hex(m.props.flags).c_str(),
                    flagNames.empty() ? "" : " (", joined(flagNames, "").c_str(),
                    flagNames.empty() ? "" : ")");
        std::printf("  Pins:        %zu\n", m.pins.size());
        // These widths match those of the pin rows below, so the columns line up.
        std::printf("    %-5s  %-16s  %-9s  %-13s  %-10s  %-5s  %s\n", "Index", "Name", "Direction",
                    "Datatype", "Default", "Flags", "Extra");
        for (size_t i = 0; i < m.pins.size(); ++i) {
            const PinDescriptor &d = m.pins[i];
            std::printf("    %-5zu  %-16s  %-9s  %-13s  %-10s  %-5s  %s\n", i,
                        orEmpty(d.name).c_str(), directionName(d.direction).c_str(),
                        datatypeName(d.datatype).c_str(), defaultShown(d).c_str(),
                        joined(pinFlagNames(d.flags), "-").c_str(), orEmpty(d.extra).c_str());
        }
    }
}

Json namesJson(const std::vector<std::string> &names) {
    Json list = Json::array();
    for (const auto &name : names)
        list.push_back(name);
    return list;
}

// A list pin's default as the choice it selects; null for other pins.
Json defaultChoiceJson(const PinDescriptor &d) {
    ListChoice choice;
    // Null also when listChoiceFor finds no choice for the default in the extra text.
    if (d.datatype != WL_TYPE_LIST || !listChoiceFor(d.extra, d.defaultValue, choice))
        return Json();
    return Json{{"label", jsonText(choice.label)}, {"value", choice.value}};
}

Json modulesJson(const std::string &path, const std::vector<ModuleInfo> &modules) {
    Json list = Json::array();
    for (const auto &m : modules) {
        Json pins = Json::array();
        for (size_t i = 0; i < m.pins.size(); ++i) {
            const PinDescriptor &d = m.pins[i];
            pins.push_back(Json{{"index", i},
                                {"name", jsonText(d.name)},
                                {"direction", directionName(d.direction)},
                                {"datatype", datatypeName(d.datatype)},
                                {"datatype_code", d.datatype},
                                {"default", jsonText(d.defaultValue)},
                                {"extra", jsonText(d.extra)},
                                {"flags", d.flags},
                                {"flag_names", namesJson(pinFlagNames(d.flags))},
                                {"default_choice", defaultChoiceJson(d)}});
        }
        list.push_back(Json{{"index", m.index},
                            {"name", jsonText(m.props.name)},
                            {"id", jsonText(m.props.id)},
                            {"about", jsonText(m.props.about)},
                            {"flags", hex(m.props.flags)},
                            {"flag_names", namesJson(moduleFlagNames(m.props.flags))},
                            {"pins", pins}});
    }
    return Json{{"library", jsonText(path)}, {"modules", list}};
}

} // namespace

int infoCommand(const InfoOptions &o, const wl::standin::Library &library) {
    std::vector<ModuleInfo> modules;
    // The loop stops at the first index that answers 0, so indexes after a gap are never asked;
    // kMaxModules caps a library that answers every index.
    for (int32_t index = 0; index < kMaxModules; ++index) {
        ModuleInfo m{index, ModuleProperties{}, {}};
        if (library.exports().getModuleProperties(index, &m.props) == 0)
            break;
        // The pins come from an instance, set up as the host would before
        // it shows the pins, then closed again.
        wl::standin::Instance instance(library.exports());
        // One type without an instance ends the whole command with kExitInstance, and nothing is
        // printed for the types already read.
        if (!instance.create(index, 1)) {
            reportError(o.library, "makeModule(" + std::to_string(index) + ", 1) gave no instance");
            return kExitInstance;
        }
        // Pins are bound before open() and close(); the instance goes away at the end of each
        // pass.
        m.pins = instance.bindPins();
        instance.open();
        instance.close();
        modules.push_back(m);
    }
    // This can only happen when index 0 answered 0, so the library has no module type at all.
    if (modules.empty()) {
        reportError(o.library, "getModuleProperties(0) answers no module type");
        return kExitInstance;
    }
    if (o.json)
        std::printf("%s\n", jsonLine(modulesJson(o.library, modules)).c_str());
    else
        printText(o.library, modules);
    return kExitOk;
}

} // namespace wl::host
