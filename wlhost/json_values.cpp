#include "wlhost/json_values.h"

#include <cmath>
#include <cstdlib>

#include "text/json_tree.h"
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

// Every string through the one writer every program uses.
std::string jsonLine(const Json &value) { return text::jsonTreeText(value); }

} // namespace wl::host
