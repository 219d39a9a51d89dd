// The one rule for every number a user types (options and pin values): decimal
// notation only (an optional sign, digits with an optional fraction and
// exponent), finite, within the option's range, and nothing around it: no
// blanks, no hexadecimal, no "inf" or "nan".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wl::input {

// False with the reason ("not a decimal number", "out of range (1 to 10)").
bool parseNumber(const std::string &text, double min, double max, double &out, std::string &why);
// Whole numbers: an optional sign and digits only.
bool parseWhole(const std::string &text, long long min, long long max, long long &out,
                std::string &why);

// A range as its messages and the help texts state it: "0.1 to 86400".
std::string decimalRange(double min, double max);
std::string wholeRange(long long min, long long max);
// A number as those state it: up to ten significant digits, no trailing zeros.
std::string decimalText(double value);

// A comma list of such numbers ("44100,48000"), each within the range.
bool parseNumberList(const std::string &text, double min, double max, std::vector<double> &out,
                     std::string &why);

// The shortest text that reads back as the same float ("5", "0.1", "-inf").
std::string formatSample(float value);

} // namespace wl::input
