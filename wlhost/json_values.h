// JSON values of what wlhost reports, always valid UTF-8.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace wl::host {

// Keys stay in the order they are written.
using Json = nlohmann::ordered_json;

// A module's or a user's 8-bit text (see host_text.h); null for no text.
Json jsonText(const char *text);
Json jsonText(const std::string &text);
// A sample as the shortest decimal that reads back as the same float; a
// non-finite one, which JSON cannot hold as a number, as text ("inf").
Json jsonSample(float value);
// One line of JSON, without the line break.
std::string jsonLine(const Json &value);

} // namespace wl::host
