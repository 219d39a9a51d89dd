// Address patterns: the wildcard table, malformed patterns, and patterns
// built to make a backtracking matcher take exponential time.
#include "osc/address_pattern.h"

#include <gtest/gtest.h>

namespace {

using wl::osc::AddressPattern;
using wl::osc::matchAddress;

TEST(OscAddressPattern, MatchesPartByPart) {
    struct Case {
        const char *pattern, *address;
        bool matches;
    };
    // Inside brackets, '-' is literal at either end, '!' negates only when it comes first, and any
    // other character is plain. A reversed range holds nothing. Brace alternatives are literal
    // text and may be empty, and "{a,ab}c" against "abc" only matches if the second alternative is
    // tried as well.
    const Case cases[] = {
        {"/farcue/GO", "/farcue/GO", true},
        {"/farcue/GO", "/farcue/Go", false},
        {"/farcue/GO", "/farcue/GO/", false},
        {"/farcue/*", "/farcue/GO", true},
        {"/farcue/*", "/farcue/", true},
        {"/*", "/farcue/GO", false}, // '*' stays within its part
        {"/*/*", "/farcue/GO", true},
        {"/farcue", "/farcue/GO", false},
        {"/farcue/GO/x", "/farcue/GO", false},
        {"/f?rcue/G?", "/farcue/GO", true},
        {"/farcue/G?", "/farcue/G", false},
        {"/farcue/**O*", "/farcue/GO", true},
        {"/farcue/*x*", "/farcue/GO", false},
        {"/1/push[1-4]", "/1/push3", true},
        {"/1/push[1-4]", "/1/push5", false},
        {"/1/push[4-1]", "/1/push3", false}, // a reversed range holds nothing
        {"/1/push[!1-4]", "/1/push5", true},
        {"/1/push[!1-4]", "/1/push3", false},
        {"/1/push[135]", "/1/push5", true},
        {"/1/push[-]", "/1/push-", true},
        {"/1/push[a-]", "/1/push-", true},
        {"/1/push[!-a]", "/1/push-", false},
        {"/1/push[a!]", "/1/push!", true},  // '!' is plain unless first
        {"/1/push[*?{]", "/1/push{", true}, // so is every other character inside
        {"/1/push[*?{]", "/1/pushx", false},
        {"/farcue/{GO,STOP}", "/farcue/STOP", true},
        {"/farcue/{GO,STOP}", "/farcue/GOSTOP", false},
        {"/farcue/{GO,STOP}*", "/farcue/GOSTOP", true},
        {"/farcue/{,x}GO", "/farcue/GO", true},
        {"/farcue/{a,ab}c", "/farcue/abc", true},
        {"/{farcue,x}/{GO,y}", "/farcue/GO", true},
        {"/farcue/{G*,x}", "/farcue/GO", false}, // texts in braces are literal
        {"/farcue/{G*,x}", "/farcue/G*", true},
        {"/", "/", true},
        {"/a//b", "/a//b", true},
        {"/a/*/b", "/a//b", true},
        {"/farcue/GO", "farcue/GO", false},
        {"/farcue/GO", "", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(matchAddress(c.pattern, c.address), c.matches) << c.pattern << " " << c.address;
        EXPECT_TRUE(AddressPattern(c.pattern).valid()) << c.pattern;
    }
    // A pattern counts as literal only when it contains no wildcard at all.
    EXPECT_TRUE(AddressPattern("/farcue/GO").isLiteral());
    EXPECT_FALSE(AddressPattern("/farcue/G?").isLiteral());
}

// Positions in the reasons count from 1: in "/farcue/[ab" the '[' is the ninth character. A
// bracket cannot run across a '/', so "[a/b]" is reported as unclosed.
TEST(OscAddressPattern, MalformedPatternsMatchNothingAndSayWhy) {
    struct Case {
        const char *pattern, *reason;
    };
    const Case cases[] = {
        {"farcue/GO", "does not start with /"},
        {"", "does not start with /"},
        {"/farcue/[ab", "unclosed [ at character 9"},
        {"/farcue/[a/b]", "unclosed [ at character 9"},
        {"/farcue/{a,b", "unclosed { at character 9"},
        {"/farcue/a]", "] without its opening at character 10"},
        {"/farcue/a}", "} without its opening at character 10"},
        {"/farcue/[]", "empty [ ] at character 9"},
        {"/farcue/[!]", "empty [ ] at character 9"},
        {"/farcue/{a,{b}}", "{ inside { } at character 12"},
        {"/farcue/{a,[b]}", "[ inside { } at character 12"},
    };
    for (const Case &c : cases) {
        const AddressPattern p(c.pattern);
        EXPECT_FALSE(p.valid()) << c.pattern;
        EXPECT_EQ(p.reason(), c.reason) << c.pattern;
        EXPECT_FALSE(p.matches("/farcue/a")) << c.pattern;
        // For the first bracket case this address is the pattern's own text, so even an exact copy
        // of the text does not match an invalid pattern.
        EXPECT_FALSE(p.matches("/farcue/[ab")) << c.pattern;
    }
}

// A matcher that backtracks takes 2^30 or more steps on these; this one
// answers at once (a hang here is the fault, and the test's time-out says so).
TEST(OscAddressPattern, HostilePatternsDoNotBacktrack) {
    std::string stars = "/";
    std::string choices = "/";
    for (int i = 0; i < 30; ++i) {
        stars += "*a";
        choices += "{a,aa}";
    }
    const std::string as = "/" + std::string(2000, 'a');
    EXPECT_FALSE(matchAddress(stars + "b", as));
    EXPECT_TRUE(matchAddress(stars, as));
    EXPECT_FALSE(matchAddress(choices + "b", "/" + std::string(60, 'a')));
    EXPECT_TRUE(matchAddress(choices, "/" + std::string(60, 'a')));
    // Thirty alternatives of one or two letters each cover lengths 30 to 60 exactly, so 29 and 61
    // must fail and both ends must match.
    EXPECT_TRUE(matchAddress(choices, "/" + std::string(30, 'a')));
    EXPECT_FALSE(matchAddress(choices, "/" + std::string(61, 'a')));
    EXPECT_FALSE(matchAddress(choices, "/" + std::string(29, 'a')));

    // Each wildcard is a pass over the address; their number is bounded.
    const std::string many(AddressPattern::kMaxWildcards, '?');
    // Exactly kMaxWildcards '?' are accepted. One more in a different part is refused, so the
    // limit counts wildcards over the whole pattern, not per part, and the reason text fixes the
    // limit at 32.
    EXPECT_TRUE(matchAddress("/" + many, "/" + std::string(many.size(), 'a')));
    const AddressPattern tooMany("/" + many + "/?");
    EXPECT_EQ(tooMany.reason(), "more than 32 wildcards");
    EXPECT_FALSE(tooMany.matches("/" + std::string(many.size(), 'a') + "/a"));
}

} // namespace
