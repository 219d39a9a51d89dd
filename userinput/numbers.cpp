/*
 * Parses and prints the numbers users type. The text must first match a strict grammar checked by
 * hand, and only then goes to strtod or strtoll, so forms those functions would accept, such as
 * leading blanks, hex or "inf", are refused here. Range messages are built from decimalText and
 * wholeRange, the same functions that write the help's ranges.
 */
#include "userinput/numbers.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wl::input {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// [+-] digits [. digits] [(e|E) [+-] digits], or [+-] . digits [exponent].
bool isDecimal(const std::string &text) {
    size_t i = 0, n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-'))
        ++i;
    size_t digits = 0;
    while (i < n && isDigit(text[i]))
        ++i, ++digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && isDigit(text[i]))
            ++i, ++digits;
    }
    // A sign or a dot alone, as "-" or ".", has no digit and is refused, while "5." and ".5" pass.
    if (digits == 0)
        return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-'))
            ++i;
        size_t exponent = 0;
        while (i < n && isDigit(text[i]))
            ++i, ++exponent;
        // An exponent mark needs digits after it: "1e" and "1e+" are refused.
        if (exponent == 0)
            return false;
    }
    return i == n;
}

std::string outOfRange(const std::string &range) { return "out of range (" + range + ")"; }

} // namespace

std::string decimalText(double value) {
    char text[48];
    // Ten significant digits, trailing zeros dropped: 86400 prints as "86400" and 0.1 as "0.1".
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

std::string decimalRange(double min, double max) {
    return decimalText(min) + " to " + decimalText(max);
}

std::string wholeRange(long long min, long long max) {
    return std::to_string(min) + " to " + std::to_string(max);
}

bool parseNumber(const std::string &text, double min, double max, double &out, std::string &why) {
    if (!isDecimal(text)) {
        why = "not a decimal number";
        return false;
    }
    errno = 0;
    const double value = std::strtod(text.c_str(), nullptr);
    // Beyond a double's range strtod answers infinity; tiny values become
    // zero or nearly, which the range decides about.
    if (!std::isfinite(value) || value < min || value > max) {
        why = outOfRange(decimalRange(min, max));
        return false;
    }
    out = value;
    return true;
}

bool parseWhole(const std::string &text, long long min, long long max, long long &out,
                std::string &why) {
    size_t start = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    // Empty text or a sign alone leaves no digit and is refused; "+7" passes and "7.0" does not.
    bool digits = start < text.size();
    for (size_t i = start; i < text.size(); ++i)
        digits = digits && isDigit(text[i]);
    if (!digits) {
        why = "not a whole decimal number";
        return false;
    }
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    // On overflow strtoll clamps and sets ERANGE, so "99999999999999999999" is reported as out of
    // range rather than taken as the clamped value.
    if (errno == ERANGE || value < min || value > max) {
        why = outOfRange(wholeRange(min, max));
        return false;
    }
    out = value;
    return true;
}

bool parseNumberList(const std::string &text, double min, double max, std::vector<double> &out,
                     std::string &why) {
    out.clear();
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        // With no comma left, npos as the count takes the rest of the text. An empty item, as in
        // "1,,2", fails the grammar.
        const std::string item =
            text.substr(start, comma == std::string::npos ? comma : comma - start);
        double value = 0;
        if (!parseNumber(item, min, max, value, why)) {
            // The failing item leads the message: "\"x\": not a decimal number".
            why = "\"" + item + "\": " + why;
            return false;
        }
        out.push_back(value);
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

std::string formatSample(float value) {
    char text[48];
    // Tries 6 to 9 significant digits and stops at the first text that reads back to the same
    // float, so 0.1f prints as "0.1". A NaN stops at once, since it never compares equal.
    for (int precision = 6; precision <= 9; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, static_cast<double>(value));
        if (std::isnan(value) || std::strtof(text, nullptr) == value)
            break;
    }
    return text;
}

} // namespace wl::input
