#include "installer/setup_options.h"

#include <vector>

namespace wl::installer {
namespace {

wchar_t lower(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

bool startsWithName(const std::wstring &text, const std::wstring &name) {
    if (text.size() < name.size())
        return false;
    for (std::wstring::size_type i = 0; i < name.size(); ++i)
        if (lower(text[i]) != lower(name[i]))
            return false;
    return true;
}

bool blank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Each option's text, split where the next one begins.
std::vector<std::wstring> options(const std::wstring &parameters) {
    std::vector<std::wstring> out;
    bool quoted = false;
    std::wstring::size_type start = std::wstring::npos;
    for (std::wstring::size_type i = 0; i < parameters.size(); ++i) {
        const wchar_t c = parameters[i];
        const bool atWordStart = i == 0 || blank(parameters[i - 1]);
        const bool begins =
            !quoted && atWordStart &&
            (c == L'/' || (c == L'"' && i + 1 < parameters.size() && parameters[i + 1] == L'/'));
        if (begins) {
            if (start != std::wstring::npos)
                out.push_back(parameters.substr(start, i - start));
            start = i;
        }
        if (c == L'"')
            quoted = !quoted;
    }
    if (start != std::wstring::npos)
        out.push_back(parameters.substr(start));
    return out;
}

std::wstring trimmedEnd(std::wstring s) {
    while (!s.empty() && blank(s.back()))
        s.pop_back();
    return s;
}

// Takes the quotes off a text that is quoted whole ("a" "b" is not).
std::wstring unquoted(std::wstring s) {
    if (s.size() >= 2 && s.front() == L'"' && s.find(L'"', 1) == s.size() - 1)
        return s.substr(1, s.size() - 2);
    return s;
}

} // namespace

bool setupOption(const std::wstring &parameters, const std::wstring &name, std::wstring &value) {
    const bool takesValue = !name.empty() && name.back() == L'=';
    bool found = false;
    for (std::wstring option : options(parameters)) {
        option = trimmedEnd(option);
        if (option.front() == L'"') {
            // "/NAME=VALUE": a closing quote missing at the end of the line is
            // forgiven, as the system's own reading of a command line does.
            option = option.back() == L'"' && option.size() > 1
                         ? option.substr(1, option.size() - 2)
                         : option.substr(1);
        }
        if (!startsWithName(option, name))
            continue;
        if (!takesValue) {
            if (option.size() != name.size())
                continue; // /LOGONX is not /LOGON
            value.clear();
        } else {
            value = unquoted(option.substr(name.size()));
        }
        found = true;
    }
    return found;
}

} // namespace wl::installer
