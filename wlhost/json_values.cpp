#include "wlhost/json_values.h"

#include <cmath>
#include <cstdlib>

#include "wlhost/host_text.h"
#include "wlhost/numbers.h"

namespace wlhost {

Json jsonText(const char *text) { return text != nullptr ? jsonText(std::string(text)) : Json(); }

Json jsonText(const std::string &text) { return utf8FromHostText(text); }

Json jsonSample(float value) {
    const std::string text = formatSample(value);
    if (!std::isfinite(value))
        return text;
    // The double nearest that decimal prints as the decimal again.
    return std::strtod(text.c_str(), nullptr);
}

std::string jsonLine(const Json &value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace wlhost
