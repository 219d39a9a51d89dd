#include "osc/address_pattern.h"

#include <algorithm>
#include <array>

namespace wl::osc {

namespace {

// Splits "/a/b" into "a" and "b", calling `each` per part; false as soon as
// `each` is.
template <typename F> bool forEachPart(std::string_view path, F each) {
    size_t begin = 1;
    for (;;) {
        const size_t slash = path.find('/', begin);
        if (!each(path.substr(begin, slash - begin), begin))
            return false;
        if (slash == std::string_view::npos)
            return true;
        begin = slash + 1;
    }
}

std::string where(size_t at) { return " at character " + std::to_string(at + 1); }

} // namespace

AddressPattern::AddressPattern(std::string_view pattern) {
    if (pattern.empty() || pattern[0] != '/') {
        reason_ = "does not start with /";
        return;
    }
    if (pattern.find_first_of("?*[]{}") == std::string_view::npos) {
        literal_ = true;
        text_ = pattern;
        return;
    }
    forEachPart(pattern, [&](std::string_view part, size_t offset) {
        std::vector<Token> tokens;
        const auto literal = [&](char c) {
            if (tokens.empty() || tokens.back().kind != Token::Kind::Literal)
                tokens.emplace_back();
            tokens.back().text.push_back(c);
        };
        for (size_t i = 0; i < part.size(); ++i) {
            const char c = part[i];
            if (c == '?') {
                tokens.push_back(Token{Token::Kind::AnyOne, {}, {}, {}});
            } else if (c == '*') {
                // A run of stars matches what one star does.
                if (tokens.empty() || tokens.back().kind != Token::Kind::AnyRun)
                    tokens.push_back(Token{Token::Kind::AnyRun, {}, {}, {}});
            } else if (c == '[') {
                const size_t open = i++;
                Token t{Token::Kind::Set, {}, {}, {}};
                const bool negated = i < part.size() && part[i] == '!';
                if (negated)
                    ++i;
                const size_t first = i;
                for (; i < part.size() && part[i] != ']'; ++i) {
                    const auto from = static_cast<unsigned char>(part[i]);
                    // "a-z" is a range; a '-' first or last in the brackets is plain.
                    if (i + 2 < part.size() && part[i + 1] == '-' && part[i + 2] != ']') {
                        const auto to = static_cast<unsigned char>(part[i + 2]);
                        for (unsigned b = from; b <= to; ++b)
                            t.set.set(b);
                        i += 2;
                    } else {
                        t.set.set(from);
                    }
                }
                if (i == part.size()) {
                    reason_ = "unclosed [" + where(offset + open);
                    return false;
                }
                if (i == first) {
                    reason_ = "empty [ ]" + where(offset + open);
                    return false;
                }
                if (negated)
                    t.set.flip();
                tokens.push_back(std::move(t));
            } else if (c == '{') {
                const size_t open = i++;
                Token t{Token::Kind::Choice, {}, {}, {}};
                for (; i < part.size() && part[i] != '}'; ++i) {
                    if (part[i] == ',') {
                        t.ends.push_back(t.text.size());
                    } else if (part[i] == '{' || part[i] == '[' || part[i] == ']') {
                        reason_ = std::string(1, part[i]) + " inside { }" + where(offset + i);
                        return false;
                    } else {
                        t.text.push_back(part[i]);
                    }
                }
                if (i == part.size()) {
                    reason_ = "unclosed {" + where(offset + open);
                    return false;
                }
                t.ends.push_back(t.text.size());
                tokens.push_back(std::move(t));
            } else if (c == ']' || c == '}') {
                reason_ = std::string(1, c) + " without its opening" + where(offset + i);
                return false;
            } else {
                literal(c);
            }
        }
        parts_.push_back(std::move(tokens));
        return true;
    });
    size_t wildcards = 0;
    for (const std::vector<Token> &tokens : parts_)
        for (const Token &t : tokens)
            wildcards += t.kind == Token::Kind::Literal ? 0 : 1;
    if (reason_.empty() && wildcards > kMaxWildcards)
        reason_ = "more than " + std::to_string(kMaxWildcards) + " wildcards";
    if (!reason_.empty())
        parts_.clear();
}

bool AddressPattern::matchPart(const std::vector<Token> &tokens, std::string_view part) {
    // The positions of `part` that the tokens so far can end at, one flag
    // each: a pass over the tokens, each looking at every position once
    // (Literal and Choice compare their texts there), so time is bounded by
    // the pattern's length times the part's, with no backtracking.
    // The common parts need no table: a plain word, a lone '*'.
    if (tokens.size() == 1 && tokens[0].kind == Token::Kind::Literal)
        return part == tokens[0].text;
    if (tokens.size() == 1 && tokens[0].kind == Token::Kind::AnyRun)
        return true;
    const size_t n = part.size();
    std::array<uint8_t, 2 * 130> small;
    std::vector<uint8_t> large;
    uint8_t *cur = small.data();
    uint8_t *next = small.data() + 130;
    if (n + 1 > 130) {
        large.resize(2 * (n + 1));
        cur = large.data();
        next = large.data() + n + 1;
    }
    // Only positions lo to hi can be reached, and both are; the rest of
    // `cur` is stale.
    size_t lo = 0, hi = 0;
    cur[0] = 1;
    for (const Token &t : tokens) {
        size_t nextLo = n + 1, nextHi = 0;
        const auto reach = [&](size_t q) {
            if (nextLo > nextHi) // nothing reached yet: clear what this step may reach
                std::fill(next + q, next + n + 1, uint8_t{0});
            next[q] = 1;
            nextLo = std::min(nextLo, q);
            nextHi = std::max(nextHi, q);
        };
        // Whether `text` lies in the part at p.
        const auto at = [&](size_t p, std::string_view text) {
            return text.size() <= n - p &&
                   (text.size() == 1 ? part[p] == text[0]
                                     : part.compare(p, text.size(), text) == 0);
        };
        switch (t.kind) {
        case Token::Kind::Literal:
            for (size_t p = lo; p <= hi; ++p)
                if (cur[p] && at(p, t.text))
                    reach(p + t.text.size());
            break;
        case Token::Kind::AnyOne:
            for (size_t p = lo; p <= hi && p < n; ++p)
                if (cur[p])
                    reach(p + 1);
            break;
        case Token::Kind::AnyRun:
            for (size_t p = lo; p <= n; ++p) // cur[lo] is always set
                reach(p);
            break;
        case Token::Kind::Set:
            for (size_t p = lo; p <= hi && p < n; ++p)
                if (cur[p] && t.set.test(static_cast<unsigned char>(part[p])))
                    reach(p + 1);
            break;
        case Token::Kind::Choice: {
            // Several texts reach positions out of order: `next` is cleared
            // once, from the lowest position any of them can reach.
            std::fill(next + lo, next + n + 1, uint8_t{0});
            size_t begin = 0;
            for (size_t end : t.ends) {
                const std::string_view text = std::string_view(t.text).substr(begin, end - begin);
                for (size_t p = lo; p <= hi; ++p)
                    if (cur[p] && at(p, text)) {
                        const size_t q = p + text.size();
                        next[q] = 1;
                        nextLo = std::min(nextLo, q);
                        nextHi = std::max(nextHi, q);
                    }
                begin = end;
            }
            break;
        }
        }
        if (nextLo > nextHi)
            return false;
        std::swap(cur, next);
        lo = nextLo;
        hi = nextHi;
    }
    return hi == n; // cur[hi] is always set
}

bool AddressPattern::matches(std::string_view address) const {
    if (literal_)
        return address == text_;
    if (!valid() || address.empty() || address[0] != '/')
        return false;
    size_t index = 0;
    const bool all = forEachPart(address, [&](std::string_view part, size_t) {
        return index < parts_.size() && matchPart(parts_[index++], part);
    });
    return all && index == parts_.size();
}

bool matchAddress(std::string_view pattern, std::string_view address) {
    return AddressPattern(pattern).matches(address);
}

} // namespace wl::osc
