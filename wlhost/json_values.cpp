#include "wlhost/json_values.h"

#include <cmath>
#include <cstdlib>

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

std::string jsonLine(const Json &value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace wl::host
