// OSC address patterns, matched against plain addresses as OSC dispatch
// does: part by part between '/', each part by its own wildcards.
//
//   ?        any one character
//   *        any run of characters, the empty one included
//   [abc]    one of the characters listed; [a-z] a range; [!...] none of them;
//            '-' first or last in the brackets, and '!' not first, are plain
//   {foo,ba} one of the literal texts listed (an empty one too: {,x})
//
// Any other character matches itself. Matching takes time proportional to
// the pattern's length times the address's, whatever the pattern: no
// backtracking, and at most kMaxWildcards wildcards, so a hostile pattern
// cannot stall the caller.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wl::osc {

class AddressPattern {
  public:
    // More wildcards than this make a pattern malformed: real patterns have
    // a few, and each costs a pass over every address it is tried on.
    static constexpr size_t kMaxWildcards = 32;

    // Parses the pattern once, to match it against many addresses. A
    // malformed pattern (not starting with '/', an unclosed '[' or '{', a
    // '[' or '{' or ']' or '}' out of place, an empty '[]', too many
    // wildcards) matches nothing, and reason() says why.
    explicit AddressPattern(std::string_view pattern);

    bool valid() const { return reason_.empty(); }
    // Why the pattern is malformed, such as "unclosed [ at character 7";
    // empty when valid().
    const std::string &reason() const { return reason_; }
    // No wildcard in it: it matches only the address equal to it, which a
    // caller can look up directly.
    bool isLiteral() const { return literal_; }

    // Whether the pattern matches `address`, a plain address (no wildcards of
    // its own: its characters are compared as they are).
    bool matches(std::string_view address) const;

  private:
    // One step of a part's pattern.
    struct Token {
        enum class Kind : uint8_t { Literal, AnyOne, AnyRun, Set, Choice };
        Kind kind = Kind::Literal;
        std::string text;         // Literal: the characters; Choice: the texts, one after another
        std::vector<size_t> ends; // Choice: where each text ends in `text`
        std::bitset<256> set;     // Set: the bytes it matches ([!...] already inverted)
    };
    static bool matchPart(const std::vector<Token> &tokens, std::string_view part);

    std::vector<std::vector<Token>> parts_; // when not literal
    std::string text_;                      // when literal: the whole pattern
    std::string reason_;
    bool literal_ = false;
};

// One-off match; a malformed pattern matches nothing.
bool matchAddress(std::string_view pattern, std::string_view address);

} // namespace wl::osc
