// Names a person may have meant: the tools (farcuesend, farcuerelay) show the
// live events whose names differ from the one given only by the case of
// ASCII letters or by blanks around it ("go" or "GO " where "GO" is live), as
// a hint, never as the event reached.
#pragma once

#include <string>

namespace wl::channel {

// The name as compared: blanks (spaces, tabs) around it gone, ASCII letters
// in lower case.
inline std::string foldedName(const std::string &name) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    size_t begin = 0, end = name.size();
    while (begin < end && blank(name[begin]))
        ++begin;
    while (end > begin && blank(name[end - 1]))
        --end;
    std::string out = name.substr(begin, end - begin);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Two names that differ, but only that way.
inline bool looksAlike(const std::string &a, const std::string &b) {
    return a != b && foldedName(a) == foldedName(b);
}

} // namespace wl::channel
