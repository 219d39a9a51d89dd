// Text inside HTML or XML markup: the five characters that markup reads as
// its own escaped, every other byte as it is (the caller chooses what may
// reach a page or a report at all).
#pragma once

#include <string>

namespace wl::text {

std::string markupText(const std::string &text);

} // namespace wl::text
