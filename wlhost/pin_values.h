// Reading the values a user (or a module's default) gives an input pin, by
// the pin's datatype: a number for a sample stream, a listed label or value
// for a list, any text for a text pin, a whole number for 8- and 32-bit pins.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "standin/standin_host.h"

namespace wl::host {

// A list pin's choices, "Pulsed=0,Continuous=1" read as (label, value)
// pairs in order; an item without "=" takes its position as value.
struct ListChoice {
    std::string label;
    long long value = 0;
};
std::vector<ListChoice> parseListChoices(const char *extra);

// The value a list pin takes for `text`: a listed label, or the decimal
// text of a listed value. False with the reason otherwise.
bool readListChoice(const std::vector<ListChoice> &choices, const std::string &text,
                    uint16_t &value, std::string &why);

// Writes `text` into the host's side of input pin `pin`. False, with the
// reason, when the text does not fit the pin's datatype; nothing is written.
bool applyPinText(wl::standin::Instance &instance, int32_t pin, const std::string &text,
                  std::string &why);

// Words for the codes, as `info` shows them.
std::string directionName(int32_t direction);
std::string datatypeName(int32_t datatype);

// A flags field in the names hostabi/host_interface.h gives its bits: each
// named group the value holds whole, then what is left as one hex number.
// Empty for 0.
std::vector<std::string> moduleFlagNames(int32_t flags);
std::vector<std::string> pinFlagNames(int32_t flags);

// The choice a text selects on a list pin (its default, say), as
// readListChoice reads it; false when it selects none.
bool listChoiceFor(const char *extra, const char *text, ListChoice &choice);
// The same as a person reads it, "Pulsed (0)"; the text itself when it
// selects no choice.
std::string listChoiceText(const char *extra, const char *text);

} // namespace wl::host
