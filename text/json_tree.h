// A JSON tree, as the programs that build JSON as a tree hold it (nlohmann's
// json and ordered_json), written with every string and key through the one
// JSON string writer (json_text.h); numbers and the rest as the tree's own
// library writes them. Header only: what includes it brings the library.
#pragma once

#include <string>

#include "text/json_text.h"

namespace wl::text {

template <class Json> std::string jsonTreeText(const Json &value) {
    if (value.is_string())
        return jsonString(value.template get_ref<const std::string &>());
    if (value.is_object()) {
        std::string out = "{";
        for (auto item = value.begin(); item != value.end(); ++item) {
            out += out.size() > 1 ? "," : "";
            out += jsonString(item.key()) + ":" + jsonTreeText(item.value());
        }
        return out + "}";
    }
    if (value.is_array()) {
        std::string out = "[";
        for (const Json &item : value)
            out += (out.size() > 1 ? "," : "") + jsonTreeText(item);
        return out + "]";
    }
    return value.dump();
}

} // namespace wl::text
