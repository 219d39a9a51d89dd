// A number option, declared once: its name, the range that checks a value,
// its default and the words of its help. The help text's "0.1 to 86400
// (default 60)" is written from the same numbers that check what the user
// types, and the program's default is read from the same record, so the
// three cannot drift apart. No command-line library here: each program
// registers the record with its own (cli.h for CLI11).
#pragma once

#include <string>

namespace wl::input {

enum class NumberKind {
    Decimal, // parseNumber
    Whole,   // parseWhole; the range's ends are whole, and exact in a double
};

// What the help says of the default.
enum class DefaultShown {
    None,   // nothing: "the random draws of a run to replay, 0 to 4294967295"
    Number, // "(default 60)", then the note: "(default 1, or until Ctrl-C ...)"
    Note,   // the note alone, when no one number is the default: "(default about 0.25)"
};

struct NumberOption {
    const char *name;        // "--timeout"
    NumberKind kind;         //
    double min, max;         // the values accepted, both ends included
    const char *placeholder; // the value's name in the help: "S", "HZ", "N"
    const char *help;        // what the value means: "seconds each case may take"
    double defaultValue = 0; // what the program takes when the option is not given
    DefaultShown shown = DefaultShown::None;
    const char *defaultNote = "";

    static constexpr NumberOption decimal(const char *name, double min, double max,
                                          const char *placeholder, const char *help) {
        return NumberOption{name, NumberKind::Decimal, min, max, placeholder, help};
    }
    static constexpr NumberOption whole(const char *name, double min, double max,
                                        const char *placeholder, const char *help) {
        return NumberOption{name, NumberKind::Whole, min, max, placeholder, help};
    }
    // The default, stated in the help, `note` after it.
    constexpr NumberOption defaults(double value, const char *note = "") const {
        NumberOption o = *this;
        o.defaultValue = value;
        o.shown = DefaultShown::Number;
        o.defaultNote = note;
        return o;
    }
    // No one number is the default; the help says what is.
    constexpr NumberOption defaultsAs(const char *note) const {
        NumberOption o = *this;
        o.shown = DefaultShown::Note;
        o.defaultNote = note;
        return o;
    }
};

// "0.1 to 86400", as the out-of-range message states it.
std::string rangeText(const NumberOption &option);
// The help: "seconds each case may take, 0.1 to 86400 (default 60)".
std::string helpText(const NumberOption &option);

// The option's value from its text, by the number rule (numbers.h) and the
// option's range; false with why ("out of range (0.1 to 86400)"). A whole
// option's value in a double is exact; the long long form reads whole
// numbers only, for whole options.
bool parseOption(const NumberOption &option, const std::string &text, double &out,
                 std::string &why);
bool parseOption(const NumberOption &option, const std::string &text, long long &out,
                 std::string &why);

} // namespace wl::input
