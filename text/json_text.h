// The one JSON string writer of every program.
#pragma once

#include <string>
#include <string_view>

namespace wl::text {

// A JSON string (in quotes) of `bytes`, which may be anything: well-formed
// UTF-8 kept as it is, each broken piece (text/utf8.h) one U+FFFD, the quote,
// the backslash and the controls escaped (\n, \t, \u0001...), and DEL, the
// C1 controls, U+2028, U+2029 and the bidirectional controls written as \u
// escapes, which a JSON reader takes as the same characters, so that no line
// holding it is broken or reordered where it is shown.
std::string jsonString(std::string_view bytes);

// A JSON object written field by field, in the order given.
class JsonObject {
  public:
    JsonObject &string(std::string_view key, std::string_view value);
    JsonObject &boolean(std::string_view key, bool value);
    JsonObject &number(std::string_view key, long long value);
    // A value that is JSON already (an array, an object).
    JsonObject &json(std::string_view key, std::string_view value);
    std::string text() const { return text_ + "}"; }

  private:
    std::string text_ = "{";
};

} // namespace wl::text
