/*
 * Matches a glob in one pass that backtracks only to the most recent star: on a mismatch the text
 * position where that star's run ended moves on one byte and matching resumes just past the star.
 * globProblem scans each set the way matchOne does, only to report one left unclosed.
 */
#include "userinput/glob.h"

namespace wl::input {

bool globMatch(const std::string &glob, const std::string &text) {
    size_t g = 0, t = 0, starG = std::string::npos, starT = 0;
    auto byte = [](char c) { return static_cast<unsigned char>(c); };
    // One element of the glob at `at` against the byte c; `next` is where
    // the glob goes on after it.
    auto matchOne = [&](size_t at, unsigned char c, size_t &next) {
        if (glob[at] == '?') {
            next = at + 1;
            return true;
        }
        if (glob[at] == '[') {
            size_t k = at + 1;
            const bool negated = k < glob.size() && (glob[k] == '!' || glob[k] == '^');
            if (negated)
                ++k;
            bool found = false;
            const size_t first = k;
            // The set ends at the first ']' that is not its first member, so "[]a]" holds ']' and
            // 'a'.
            for (; k < glob.size() && (glob[k] != ']' || k == first); ++k) {
                // A range needs a byte after '-' other than ']': "[a-]" holds 'a' and '-'.
                if (k + 2 < glob.size() && glob[k + 1] == '-' && glob[k + 2] != ']') {
                    found = found || (c >= byte(glob[k]) && c <= byte(glob[k + 2]));
                    k += 2;
                } else {
                    found = found || c == byte(glob[k]);
                }
            }
            if (k < glob.size()) { // a closed set
                next = k + 1;
                return found != negated;
            }
        }
        // Reached for a plain byte and for a '[' with no closing ']', which both match only
        // themselves.
        next = at + 1; // an unclosed '[' is itself
        return byte(glob[at]) == c;
    };
    while (t < text.size()) {
        size_t next = 0;
        if (g < glob.size() && glob[g] == '*') {
            starG = g++;
            starT = t;
        } else if (g < glob.size() && matchOne(g, byte(text[t]), next)) {
            g = next;
            ++t;
        } else if (starG != std::string::npos) {
            // "*b" against "ab": the star is taken, 'a' fails against 'b', so the star swallows
            // 'a' and the match resumes at text position 1, where 'b' matches.
            g = starG + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    // Stars left over match nothing, so "a*" matches "a".
    while (g < glob.size() && glob[g] == '*')
        ++g;
    return g == glob.size();
}

std::string globProblem(const std::string &glob) {
    for (size_t i = 0; i < glob.size(); ++i) {
        if (glob[i] != '[')
            continue;
        size_t k = i + 1;
        if (k < glob.size() && (glob[k] == '!' || glob[k] == '^'))
            ++k;
        const size_t first = k;
        while (k < glob.size() && (glob[k] != ']' || k == first))
            ++k;
        if (k >= glob.size())
            return "unclosed [";
        // Jumping to the closing ']' skips the set's members, so in "[[]" the inner '[' is not
        // read as another opening.
        i = k;
    }
    return {};
}

} // namespace wl::input
