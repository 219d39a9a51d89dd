#include "wlhost/json_values.h"

#include <cmath>
#include <cstdlib>

#include "text/json_text.h"
#include "userinput/numbers.h"
#include "wlhost/host_text.h"

namespace wl::host {

Json jsonText(const char *text) { return text != nullptr ? jsonText(std::string(text)) : Json(); }

Json jsonText(const std::string &text) { return utf8FromHostText(text); }

Json jsonSample(float value) {
    const std::string text = input::formatSample(value);
    if (!std::isfinite(value))
        return text;
    // The double nearest that decimal prints as the decimal again.
    return std::strtod(text.c_str(), nullptr);
}

// Written here rather than by the JSON library, so that every string goes
// through the one writer every program uses (text/json_text.h); numbers and
// the rest as the library writes them.
std::string jsonLine(const Json &value) {
    switch (value.type()) {
    case Json::value_t::string:
        return text::jsonString(value.get_ref<const std::string &>());
    case Json::value_t::object: {
        std::string out = "{";
        for (const auto &item : value.items()) {
            out += out.size() > 1 ? "," : "";
            out += text::jsonString(item.key()) + ":" + jsonLine(item.value());
        }
        return out + "}";
    }
    case Json::value_t::array: {
        std::string out = "[";
        for (const Json &item : value)
            out += (out.size() > 1 ? "," : "") + jsonLine(item);
        return out + "]";
    }
    default:
        return value.dump();
    }
}

} // namespace wl::host
