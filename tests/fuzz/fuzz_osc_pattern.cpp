// Address patterns against a second matcher written the plain way: a
// memoised recursion over the whole pattern and address, where the
// wildcards simply never match '/'. The input: the pattern, a NUL, the
// address (each given a leading '/' when it lacks one). A valid pattern must
// match exactly where the plain matcher does; a malformed one, nowhere.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "osc/address_pattern.h"

namespace {

// Prints the check that failed, with the pattern and address in quotes, then aborts so the fuzzer
// records the input.
[[noreturn]] void fail(const char *what, const std::string &pattern, const std::string &address) {
    std::fprintf(stderr, "fuzz_osc_pattern: %s\npattern \"%s\"\naddress \"%s\"\n", what,
                 pattern.c_str(), address.c_str());
    std::abort();
}

// Only called on patterns AddressPattern takes as valid: every '[' and '{'
// is closed within its part.
class PlainMatcher {
  public:
    PlainMatcher(std::string_view pattern, std::string_view address)
        : p_(pattern), a_(address), memo_((p_.size() + 1) * (a_.size() + 1), -1) {}

    // Returns whether p_ from pi matches a_ from ai through to both ends. Each (pi, ai) pair is
    // computed at most once, so a run of '*' stays polynomial.
    bool match(size_t pi, size_t ai) {
        // Row-major slot in a (pattern length + 1) by (address length + 1) table; -1 means not yet
        // known, 1 a match, 0 none.
        int8_t &known = memo_[pi * (a_.size() + 1) + ai];
        if (known < 0)
            known = compute(pi, ai) ? 1 : 0;
        return known != 0;
    }

  private:
    bool compute(size_t pi, size_t ai) {
        // At the end of the pattern, only an exhausted address matches.
        if (pi == p_.size())
            return ai == a_.size();
        const char c = p_[pi];
        const bool more = ai < a_.size();
        if (c == '?')
            return more && a_[ai] != '/' && match(pi + 1, ai + 1);
        if (c == '*') {
            // The star tries every split from zero characters upward. It stops after testing the
            // split at a '/' or at the end, so it never consumes '/'. For "*" against "ab/c" it
            // tries k = 0, 1 and 2, then fails.
            for (size_t k = ai;; ++k) {
                if (match(pi + 1, k))
                    return true;
                if (k == a_.size() || a_[k] == '/')
                    return false;
            }
        }
        if (c == '[') {
            const auto byte = [](char x) { return static_cast<unsigned char>(x); };
            size_t j = pi + 1;
            const bool negated = p_[j] == '!';
            if (negated)
                ++j;
            bool in = false;
            for (; p_[j] != ']'; ++j) {
                // A range needs a character after the '-' that is not ']'. So "[a-]" reads 'a' and
                // '-' as two literals. Bounds compare as unsigned bytes.
                if (j + 2 < p_.size() && p_[j + 1] == '-' && p_[j + 2] != ']') {
                    in = in ||
                         (more && byte(p_[j]) <= byte(a_[ai]) && byte(a_[ai]) <= byte(p_[j + 2]));
                    j += 2;
                } else {
                    in = in || (more && p_[j] == a_[ai]);
                }
            }
            // Whether or not it is negated, a bracket still needs one character that is not '/',
            // and matching resumes after the ']'.
            return more && a_[ai] != '/' && in != negated && match(j + 1, ai + 1);
        }
        if (c == '{') {
            // Alternatives run up to the first '}' and split at each ','. Each is tried as a
            // literal prefix, so "{ab,c}" against "c" fails on "ab" and matches on "c". An empty
            // alternative consumes nothing.
            const size_t close = p_.find('}', pi);
            size_t begin = pi + 1;
            for (;;) {
                size_t end = p_.find(',', begin);
                if (end == std::string_view::npos || end > close)
                    end = close;
                const std::string_view text = p_.substr(begin, end - begin);
                if (a_.substr(ai, text.size()) == text && match(close + 1, ai + text.size()))
                    return true;
                if (end == close)
                    return false;
                begin = end + 1;
            }
        }
        // Any other pattern character must equal the next address character.
        return more && a_[ai] == c && match(pi + 1, ai + 1);
    }

    std::string_view p_, a_;
    std::vector<int8_t> memo_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t nul = input.find('\0');
    // Inputs without a NUL are skipped. The size cap bounds the memo table to about 513 by 513
    // entries.
    if (nul == std::string::npos || size > 512)
        return 0;
    std::string pattern = input.substr(0, nul);
    std::string address = input.substr(nul + 1);
    if (pattern.empty() || pattern[0] != '/')
        pattern.insert(0, "/");
    if (address.empty() || address[0] != '/')
        address.insert(0, "/");
    // The address is a plain one, as the relay's known addresses are.
    for (char &c : address)
        if (c == '?' || c == '*' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\0')
            c = '_';

    const wl::osc::AddressPattern compiled(pattern);
    // A refused pattern must give a reason and match nothing.
    if (!compiled.valid()) {
        if (compiled.reason().empty())
            fail("a malformed pattern without a reason", pattern, address);
        if (compiled.matches(address))
            fail("a malformed pattern matches", pattern, address);
        return 0;
    }
    // For a literal pattern, matching is plain string equality with the address.
    if (compiled.isLiteral() && compiled.matches(address) != (pattern == address))
        fail("a plain pattern does not match exactly its own text", pattern, address);
    PlainMatcher plain(pattern, address);
    if (compiled.matches(address) != plain.match(0, 0))
        fail(plain.match(0, 0) ? "no match where the plain matcher finds one"
                               : "a match where the plain matcher finds none",
             pattern, address);
    // Every literal pattern must match its own text as an address.
    if (!compiled.matches(pattern) && compiled.isLiteral())
        fail("a plain pattern does not match itself", pattern, address);
    return 0;
}
