/*
 * Turns a case request into the child's command line and back, and a case result into report lines
 * and back. caseArguments and readCaseArguments share one table of text options through member
 * pointers, so each such option is written and read the same way. reportLines writes one line per
 * item, each starting with the prefix from reportPrefix, with texts escaped so that a line end in
 * a text cannot split its line. readReport keeps only the lines carrying that exact prefix and
 * rebuilds the result from them. The secret from makeSecret is the part of the prefix that nothing
 * else writing to the pipe can know.
 */
#include "wlhost/validate/case_protocol.h"

#include <chrono>
#include <cstdio>
#include <random>

#include "userinput/number_option.h"
#include "userinput/numbers.h"
#include "wlhost/number_options.h"

namespace wl::host::validate {

namespace {

// A double as text that reads back to the same value.
std::string exactNumber(double v) {
    // %.17g always gives enough digits for a double to read back exactly, e.g. 0.1 becomes
    // "0.10000000000000001". The longest such text is far under 40 characters.
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// One line per item: a line end or a backslash in a text is escaped.
std::string escaped(const std::string &text) {
    // Backslashes are doubled as well as line ends escaped, so that unescaped can tell an escape
    // from a backslash in the text, e.g. a, line end, b, backslash becomes a\nb\\.
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

// Undoes escaped: a backslash followed by n or r gives a line end or return, and one followed by
// anything else gives that character, so a doubled backslash gives one. A lone backslash at the
// very end is kept as it is.
std::string unescaped(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return out;
}

// The options of the request that carry a value, each in one place.
struct ValueOption {
    const char *name;
    // A pointer to a string member of CaseRequest, so one loop can set or read whichever field the
    // option names.
    std::string CaseRequest::*text;
};
const ValueOption kTextOptions[] = {
    {"--texts", &CaseRequest::textTag},    {"--rates", &CaseRequest::rates},
    {"--blocks", &CaseRequest::blocks},    {"--shrunk", &CaseRequest::shrunk},
    {kReportOption, &CaseRequest::report},
};

} // namespace

// Compares every field; a field added to CaseRequest is seen here only once it is added to this
// list.
bool CaseRequest::operator==(const CaseRequest &o) const {
    return library == o.library && name == o.name && caseNumber == o.caseNumber &&
           timeout == o.timeout && textTag == o.textTag && rates == o.rates && blocks == o.blocks &&
           seconds == o.seconds && shrink == o.shrink && shrunk == o.shrunk && report == o.report;
}

bool CaseResult::operator==(const CaseResult &o) const {
    return loaded == o.loaded && verdict == o.verdict && text == o.text && status == o.status &&
           firstFailure == o.firstFailure && shrunkCut == o.shrunkCut && fault == o.fault &&
           figures == o.figures;
}

// The library and the case name come first as positionals; the number and the time-out are always
// written, e.g. library m.so, case gain, number 7 gives m.so gain --number 7 followed by the
// time-out option.
std::vector<std::string> caseArguments(const CaseRequest &r) {
    std::vector<std::string> args{r.library,
                                  r.name,
                                  "--number",
                                  std::to_string(r.caseNumber),
                                  kCaseTimeoutOption.name,
                                  exactNumber(r.timeout)};
    // A negative seconds means the usual length, so it is left out and reads back as the default
    // of -1.
    if (r.seconds >= 0)
        args.insert(args.end(), {kCaseSecondsOption.name, exactNumber(r.seconds)});
    if (r.shrink)
        args.push_back("--shrink");
    // Empty texts are left out; readCaseArguments starts from a fresh request, so they read back
    // as empty.
    for (const ValueOption &o : kTextOptions)
        if (!(r.*o.text).empty())
            args.insert(args.end(), {o.name, r.*o.text});
    return args;
}

bool readCaseArguments(const std::vector<std::string> &args, CaseRequest &r, std::string &why) {
    // Starts from defaults so that anything not given takes its default value.
    r = CaseRequest{};
    std::vector<std::string> positional;
    bool numbered = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // The only option without a value: it must be tested before the value check below.
        if (a == "--shrink") {
            r.shrink = true;
            continue;
        }
        if (a.rfind("--", 0) != 0) {
            positional.push_back(a);
            continue;
        }
        if (i + 1 == args.size()) {
            why = a + ": no value";
            return false;
        }
        // Every other option that starts with -- takes the next argument as its value; an option
        // given twice keeps the last value.
        const std::string &value = args[++i];
        bool known = false;
        for (const ValueOption &o : kTextOptions) {
            if (a == o.name) {
                r.*o.text = value;
                known = true;
            }
        }
        // A text option has already set known, so none of the branches below resets it; for a
        // number option known comes from its parse, which also fills why on failure.
        long long whole = 0;
        if (a == "--number") {
            known = input::parseWhole(value, 0, 0xFFFFFFFFLL, whole, why);
            r.caseNumber = static_cast<uint32_t>(whole);
            numbered = known;
        } else if (a == kCaseTimeoutOption.name) {
            known = input::parseOption(kCaseTimeoutOption, value, r.timeout, why);
        } else if (a == kCaseSecondsOption.name) {
            known = input::parseOption(kCaseSecondsOption, value, r.seconds, why);
        } else if (!known) {
            why = "not an option of a case";
        }
        if (!known) {
            // Puts the option and its value before the reason, e.g. --foo "x": not an option of a
            // case.
            why = a + " \"" + value + "\": " + why;
            return false;
        }
    }
    // Exactly two positionals and a valid --number are needed; a request with either missing is
    // rejected.
    if (positional.size() != 2 || !numbered) {
        why = "expected LIBRARY CASE --number N";
        return false;
    }
    r.library = positional[0];
    r.name = positional[1];
    return true;
}

// With one name a (pid 1) and when "after the case" this gives: left 1 process running after the
// case (now ended): a (pid 1).
std::string leftRunning(const std::vector<std::string> &names, const std::string &when) {
    std::string list;
    for (const auto &name : names)
        list += (list.empty() ? "" : ", ") + name;
    return "left " + std::to_string(names.size()) +
           (names.size() == 1 ? " process" : " processes") + " running " + when +
           " (now ended): " + list;
}

std::string makeSecret() {
    // Four words from the device and the clock's count, which is cut to unsigned, seed the engine
    // through seed_seq.
    std::random_device device;
    // Mixed with the clock, in case the random source is a fixed sequence.
    std::seed_seq seed{
        device(), device(), device(), device(),
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
    std::mt19937 engine(seed);
    std::string secret;
    // Four draws of eight hex digits each, so the secret is always 32 characters.
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(engine()));
        secret += part;
    }
    return secret;
}

std::string reportPrefix(const std::string &secret, long processId) {
    // A secret s and process id 4321 give "s 4321 ", with a space on both sides, so the kind
    // follows directly.
    return secret + " " + std::to_string(processId) + " ";
}

std::string reportLine(const std::string &prefix, const std::string &kind,
                       const std::string &text) {
    // With no text there is no space after the kind, and readReport then reads an empty text. E.g.
    // failed with text x, line end, y becomes the kind failed, a space and x\ny.
    return prefix + kind + (text.empty() ? "" : " " + escaped(text)) + "\n";
}

std::string reportLines(const std::string &prefix, const CaseResult &r) {
    using V = CaseResult::Verdict;
    std::string lines;
    if (r.loaded)
        lines += reportLine(prefix, kLoadedKind);
    for (const auto &figure : r.figures)
        lines += reportLine(prefix, "figure", figure.first + " " + exactNumber(figure.second));
    // The first failure is written only together with a shrunk cut.
    if (!r.shrunkCut.empty()) {
        lines += reportLine(prefix, "first-failure", r.firstFailure);
        lines += reportLine(prefix, "shrunk", r.shrunkCut);
    }
    if (!r.fault.empty())
        lines += reportLine(prefix, kFaultKind, r.fault);
    switch (r.verdict) {
    // No verdict line at all, so the reader's verdict stays None.
    case V::None:
        break;
    case V::Passed:
        lines += reportLine(prefix, "passed");
        break;
    case V::Failed:
        lines += reportLine(prefix, "failed", r.text);
        break;
    case V::Refused:
        lines += reportLine(prefix, "refused", std::to_string(r.status) + " " + r.text);
        break;
    }
    return lines;
}

CaseResult readReport(const std::string &report, const std::string &secret, long processId) {
    using V = CaseResult::Verdict;
    CaseResult r;
    // Without a secret no line is accepted, and the result stays at its defaults.
    if (secret.empty())
        return r;
    const std::string prefix = reportPrefix(secret, processId);
    size_t start = 0;
    while (start < report.size()) {
        size_t end = report.find('\n', start);
        if (end == std::string::npos)
            break; // an unfinished line is no word at all
        const std::string line = report.substr(start, end - start);
        start = end + 1;
        // Whatever came before the prefix on the line (something else wrote
        // into the pipe) is not part of it.
        const size_t at = line.find(prefix);
        if (at == std::string::npos)
            continue;
        const std::string rest = line.substr(at + prefix.size());
        const size_t space = rest.find(' ');
        // A line that has no space after the prefix is all kind, with an empty text.
        const std::string kind = rest.substr(0, space);
        const std::string text =
            space == std::string::npos ? "" : unescaped(rest.substr(space + 1));
        // Later lines overwrite earlier ones of the same kind, and figures pile up in order; an
        // unknown kind is skipped.
        if (kind == kLoadedKind) {
            r.loaded = true;
        } else if (kind == "figure") {
            double value = 0;
            std::string ignored;
            // A figure's text is its name, a space, then the number, e.g. "peak 0.5"; a line whose
            // number does not parse is dropped.
            const size_t gap = text.find(' ');
            if (gap != std::string::npos &&
                input::parseNumber(text.substr(gap + 1), -1e300, 1e300, value, ignored))
                r.figures.emplace_back(text.substr(0, gap), value);
        } else if (kind == "first-failure") {
            r.firstFailure = text;
        } else if (kind == "shrunk") {
            r.shrunkCut = text;
        } else if (kind == kFaultKind) {
            r.fault = text;
        } else if (kind == "passed") {
            r.verdict = V::Passed;
        } else if (kind == "failed") {
            r.verdict = V::Failed;
            r.text = text;
        } else if (kind == "refused") {
            long long status = 0;
            std::string ignored;
            const size_t gap = text.find(' ');
            // The status must be a whole number from 1 to 255 before the first space, e.g. "2
            // wlhost: bad" gives status 2 and text "wlhost: bad"; otherwise the line is skipped
            // and the verdict keeps its earlier value.
            if (gap != std::string::npos &&
                input::parseWhole(text.substr(0, gap), 1, 255, status, ignored)) {
                r.verdict = V::Refused;
                r.status = static_cast<int>(status);
                r.text = text.substr(gap + 1);
            }
        }
    }
    return r;
}

} // namespace wl::host::validate
