/*
 * Turns a NumberOption record into its range and help words and checks typed text against the
 * record's range, passing Whole options to parseWhole and Decimal ones to parseNumber (numbers.h).
 */
#include "userinput/number_option.h"

#include "userinput/numbers.h"

namespace wl::input {

namespace {

// Truncates toward zero; a Whole option's ends are whole numbers, so nothing is lost.
long long wholeValue(double value) { return static_cast<long long>(value); }

std::string valueText(const NumberOption &o, double value) {
    return o.kind == NumberKind::Whole ? std::to_string(wholeValue(value)) : decimalText(value);
}

} // namespace

std::string rangeText(const NumberOption &o) {
    return o.kind == NumberKind::Whole ? wholeRange(wholeValue(o.min), wholeValue(o.max))
                                       : decimalRange(o.min, o.max);
}

std::string helpText(const NumberOption &o) {
    std::string text = o.help + (", " + rangeText(o));
    // A default of 60 with no note gives "seconds each case may take, 0.1 to 86400 (default 60)".
    if (o.shown == DefaultShown::Number)
        text += " (default " + valueText(o, o.defaultValue) + o.defaultNote + ")";
    else if (o.shown == DefaultShown::Note)
        text += std::string(" (default ") + o.defaultNote + ")";
    return text;
}

bool parseOption(const NumberOption &o, const std::string &text, double &out, std::string &why) {
    if (o.kind == NumberKind::Decimal)
        return parseNumber(text, o.min, o.max, out, why);
    long long value = 0;
    // A Whole option read into a double goes through the long long form, so "2.5" is refused as
    // not whole.
    if (!parseOption(o, text, value, why))
        return false;
    out = static_cast<double>(value);
    return true;
}

bool parseOption(const NumberOption &o, const std::string &text, long long &out, std::string &why) {
    return parseWhole(text, wholeValue(o.min), wholeValue(o.max), out, why);
}

} // namespace wl::input
