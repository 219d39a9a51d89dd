// The parts of the wlhost program that a command line does not reach one by
// one: the number rule, list choices, 8-bit texts in JSON, output files, and
// what the validator's parent and child say to each other.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>

#include "tests/support/unique_name.h"
#include "userinput/number_option.h"
#include "userinput/numbers.h"
#include "wlhost/host_text.h"
#include "wlhost/json_values.h"
#include "wlhost/output_file.h"
#include "wlhost/pin_values.h"
#include "wlhost/validate/case_protocol.h"

namespace {

using namespace wl::host;

// Each case checks three things: whether the text is accepted, the value it gives, and the exact
// reason for a refusal.
TEST(WlhostNumbers, DecimalFiniteInRangeAndNothingAround) {
    struct Case {
        const char *text;
        bool accepted;
        double value;
        const char *why;
    } cases[] = {
        {"480", true, 480, ""},
        {"+1.5", true, 1.5, ""},
        {"-.25", true, -0.25, ""},
        {"3.", true, 3, ""},
        {"1e3", true, 1000, ""},
        {"2.5E-1", true, 0.25, ""},
        {"", false, 0, "not a decimal number"},
        {".", false, 0, "not a decimal number"},
        {"1e", false, 0, "not a decimal number"},
        {"e5", false, 0, "not a decimal number"},
        {"0x10", false, 0, "not a decimal number"},
        {"inf", false, 0, "not a decimal number"},
        {"nan", false, 0, "not a decimal number"},
        {" 1", false, 0, "not a decimal number"},
        {"1 ", false, 0, "not a decimal number"},
        {"1,5", false, 0, "not a decimal number"},
        {"--1", false, 0, "not a decimal number"},
        {"1e999", false, 0, "out of range (-1000 to 1000)"},
        {"1001", false, 0, "out of range (-1000 to 1000)"},
        {"-1000.5", false, 0, "out of range (-1000 to 1000)"},
    };
    for (const auto &c : cases) {
        // For refused texts, the value is compared as 0 against 0, so what parseNumber leaves in
        // out is not checked there.
        double out = -7;
        std::string why;
        // "1e999" overflows a double and is reported as out of range rather than as not a number,
        // just like "1001" against the bound of 1000.
        EXPECT_EQ(wl::input::parseNumber(c.text, -1000, 1000, out, why), c.accepted) << c.text;
        EXPECT_EQ(c.accepted ? out : 0.0, c.value) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
    }

    // The whole-number range is -10 to 4294967295. "1.0" and "1e3" are refused even though they
    // name whole values. "99999999999999999999" lies beyond long long and is refused as well.
    struct Whole {
        const char *text;
        bool accepted;
        long long value;
    } wholes[] = {{"0", true, 0},           {"-5", true, -5},
                  {"+7", true, 7},          {"4294967295", true, 4294967295LL},
                  {"4294967296", false, 0}, {"1.0", false, 0},
                  {"1e3", false, 0},        {"", false, 0},
                  {"-", false, 0},          {"99999999999999999999", false, 0}};
    for (const auto &w : wholes) {
        long long out = -1;
        std::string why;
        EXPECT_EQ(wl::input::parseWhole(w.text, -10, 4294967295LL, out, why), w.accepted) << w.text;
        EXPECT_EQ(w.accepted ? out : 0, w.value) << w.text;
    }
}

// A number option's help states the range that checks its value, in the
// words of the message that refuses one outside it.
TEST(WlhostNumbers, AnOptionsHelpStatesTheRangeThatChecksIt) {
    using wl::input::NumberOption;
    // Each case pairs an option with its expected help text, one value just outside its range, and
    // the reason given for refusing it.
    const struct {
        NumberOption option;
        const char *help, *outside, *why;
    } cases[] = {
        {NumberOption::decimal("--t", 0.1, 86400, "S", "seconds").defaults(60),
         "seconds, 0.1 to 86400 (default 60)", "86401", "out of range (0.1 to 86400)"},
        {NumberOption::decimal("--s", 0, 1e6, "S", "audio").defaults(1, ", or until stopped"),
         "audio, 0 to 1000000 (default 1, or until stopped)", "-1", "out of range (0 to 1000000)"},
        {NumberOption::decimal("--c", 0.001, 3600, "S", "per case").defaultsAs("about 0.25"),
         "per case, 0.001 to 3600 (default about 0.25)", "0", "out of range (0.001 to 3600)"},
        {NumberOption::whole("--seed", 0, 0xFFFFFFFFu, "N", "draws"), "draws, 0 to 4294967295",
         "4294967296", "out of range (0 to 4294967295)"},
        {NumberOption::whole("--r", 1, 100000, "N", "times").defaults(1),
         "times, 1 to 100000 (default 1)", "1.5", "not a whole decimal number"},
        {NumberOption::whole("--port", 0, 65535, "N", "port").defaults(24681),
         "port, 0 to 65535 (default 24681)", "65536", "out of range (0 to 65535)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(wl::input::helpText(c.option), c.help);
        double value = -7;
        std::string why;
        // A refused value leaves the output at its starting value of -7.
        EXPECT_FALSE(wl::input::parseOption(c.option, c.outside, value, why)) << c.help;
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(value, -7) << c.help;
        // max is read as a double even for whole options. decimalText must print it so that it
        // parses back to exactly max; for example 0xFFFFFFFF must print as "4294967295".
        const double inside = c.option.max;
        ASSERT_TRUE(wl::input::parseOption(c.option, wl::input::decimalText(inside), value, why))
            << why;
        EXPECT_EQ(value, inside) << c.help;
    }
}

TEST(WlhostPinValues, ListChoicesAreListedLabelsOrListedValues) {
    // The empty item between ",," is skipped, so six items give five choices. "Plain" has no "=",
    // so it takes its position among the choices, 4.
    const auto choices = parseListChoices("Pulsed=0,Continuous=1,,Odd=-3,Big=70000,Plain");
    ASSERT_EQ(choices.size(), 5u);
    EXPECT_EQ(choices[0].label, "Pulsed");
    EXPECT_EQ(choices[1].value, 1);
    EXPECT_EQ(choices[2].value, -3);
    EXPECT_EQ(choices[4].label, "Plain");
    EXPECT_EQ(choices[4].value, 4); // no value: its position
    EXPECT_TRUE(parseListChoices(nullptr).empty());

    // Labels match case-sensitively. A number must equal a listed value, so "2" is refused. "Odd"
    // (-3) and "Big" (70000) are refused by label and by value because they do not fit uint16_t. A
    // leading blank is refused.
    struct Case {
        const char *text;
        bool accepted;
        uint16_t value;
    } cases[] = {
        {"Pulsed", true, 0}, {"Continuous", true, 1}, {"1", true, 1},           {"Plain", true, 4},
        {"4", true, 4},      {"2", false, 0},         {"continuous", false, 0}, {"-3", false, 0},
        {"Odd", false, 0},   {"Big", false, 0},       {" 1", false, 0},         {"", false, 0},
    };
    for (const auto &c : cases) {
        uint16_t value = 99;
        std::string why;
        EXPECT_EQ(readListChoice(choices, c.text, value, why), c.accepted) << c.text;
        EXPECT_EQ(c.accepted ? value : 0, c.value) << c.text;
        // A reason is given exactly when the text is refused.
        EXPECT_EQ(why.empty(), c.accepted) << c.text;
    }
}

// What `info` shows for flags and list defaults.
TEST(WlhostPinValues, FlagsInTheHeadersNamesAndListDefaultsAsLabels) {
    using Names = std::vector<std::string>;
    // Names are given only when every bit of the group is present. Leftover bits are shown in hex:
    // all bits minus the group's 0x816 leave 0xFFFFF7E9. A partial group such as 0x6 gets no name,
    // and 0 gives no names at all.
    EXPECT_EQ(moduleFlagNames(WL_MODULE_FLAGS), Names{"WL_MODULE_FLAGS"});
    EXPECT_EQ(moduleFlagNames(WL_MODULE_FLAGS | 0x1), (Names{"WL_MODULE_FLAGS", "0x1"}));
    EXPECT_EQ(moduleFlagNames(0x6), Names{"0x6"}); // part of the group: no name
    EXPECT_EQ(moduleFlagNames(0), Names{});
    EXPECT_EQ(moduleFlagNames(-1), (Names{"WL_MODULE_FLAGS", "0xFFFFF7E9"}));
    EXPECT_EQ(pinFlagNames(WL_PIN_REPEATS), Names{"WL_PIN_REPEATS"});
    EXPECT_EQ(pinFlagNames(WL_PIN_REPEATS | 0x10), (Names{"WL_PIN_REPEATS", "0x10"}));
    EXPECT_EQ(pinFlagNames(0x816), Names{"0x816"}); // the module's names are not the pin's

    // The default is matched as a label or as a value. A match shows as "label (value)". A
    // duplicate value picks the first listed label, while a label match keeps that label. Without
    // a match, or without choices, the text is shown unchanged. A null default shows as empty.
    struct Case {
        const char *extra;
        const char *defaultText;
        std::string shown;
    } cases[] = {
        {"Pulsed=0,Continuous=1", "0", "Pulsed (0)"},
        {"Pulsed=0,Continuous=1", "Continuous", "Continuous (1)"},
        {"A=1,B=1", "1", "A (1)"},
        {"A=1,B=1", "B", "B (1)"},
        {"Pulsed=0,Continuous=1", "7", "7"}, // selects no choice: the text as it is
        {nullptr, "0", "0"},
        {"Pulsed=0", nullptr, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(listChoiceText(c.extra, c.defaultText), c.shown)
            << (c.extra ? c.extra : "(null)") << " / "
            << (c.defaultText ? c.defaultText : "(null)");
}

// Valid UTF-8 is kept unchanged. Otherwise each byte is read as Windows-1252. In the overlong
// case, 0xC0 becomes "À" (c3 80) and 0x80 becomes "€". Surrogates and code points past U+10FFFF
// are converted byte by byte in the same way.
TEST(WlhostJson, EightBitTextsBecomeValidUtf8) {
    struct Case {
        std::string text;
        std::string utf8;
    } cases[] = {
        {"Farcue In", "Farcue In"},
        {"Caf\xc3\xa9", "Caf\xc3\xa9"}, // UTF-8 already: kept
        {"Caf\xe9", "Caf\xc3\xa9"},     // Windows-1252 / Latin-1
        {"\x80uro \x99", "\xe2\x82\xac"
                         "uro \xe2\x84\xa2"},             // the 0x80-0x9F block
        {"\x81", "\xc2\x81"},                             // undefined there: the C1 control
        {"\xc0\x80", "\xc3\x80\xe2\x82\xac"},             // overlong: not UTF-8
        {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xe2\x82\xac"}, // a surrogate: not UTF-8
        {"\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xe2\x82\xac\xe2\x82\xac"}, // beyond U+10FFFF
        {"tab\tquote\"", "tab\tquote\""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(utf8FromHostText(c.text), c.utf8) << c.text;
        // Every conversion must also pass isUtf8, and it must parse back out of a JSON line as the
        // same text.
        EXPECT_TRUE(isUtf8(utf8FromHostText(c.text))) << c.text;
        // A JSON reader takes it back as the same text.
        const std::string line = jsonLine(Json{{"name", jsonText(c.text)}});
        EXPECT_EQ(nlohmann::json::parse(line).at("name").get<std::string>(), c.utf8) << line;
    }
    // A null text pointer becomes a JSON null, not an empty string.
    EXPECT_TRUE(jsonText(static_cast<const char *>(nullptr)).is_null());
    // A float prints as its shortest form, so 0.1f gives "0.1". Negative zero keeps its sign, and
    // infinity becomes the string "inf" because JSON has no infinity.
    EXPECT_EQ(jsonLine(jsonSample(0.1f)), "0.1");
    EXPECT_EQ(jsonLine(jsonSample(-0.0f)), "-0.0");
    EXPECT_EQ(jsonLine(jsonSample(std::numeric_limits<float>::infinity())), "\"inf\"");
}

// Reads the whole file in binary mode; a file that cannot be opened gives an empty string.
std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool fileExists(const std::string &path) { return std::ifstream(path).good(); }

TEST(WlhostOutputFile, AppearsWhenCommittedAndNotBefore) {
    const std::string target = testing::TempDir() + "/" + wl::test::uniqueName("out") + ".txt";
    // The target starts as "old", so the test can show that reserve and writing leave it alone
    // until commit.
    std::ofstream(target) << "old";
    {
        OutputFile file;
        std::string why;
        ASSERT_TRUE(file.reserve(target, why)) << why;
        // The new content goes to the temporary path, not to the target.
        std::ofstream(file.temporaryPath()) << "new";
        EXPECT_EQ(readAll(target), "old");
        ASSERT_TRUE(file.commit(why)) << why;
    }
    EXPECT_EQ(readAll(target), "new");
    std::string temporary;
    {
        OutputFile abandoned;
        std::string why;
        ASSERT_TRUE(abandoned.reserve(target, why)) << why;
        temporary = abandoned.temporaryPath();
        // reserve has already created the temporary file, before anything is written to it.
        EXPECT_TRUE(fileExists(temporary));
    }
    // Destroying an OutputFile that was never committed removes its temporary file and leaves the
    // target unchanged.
    EXPECT_FALSE(fileExists(temporary));
    EXPECT_EQ(readAll(target), "new");
    std::remove(target.c_str());

    OutputFile folder;
    std::string why;
    // Reserving a folder fails. Reserving an empty name fails as well, and its reason replaces the
    // one from the folder.
    EXPECT_FALSE(folder.reserve(testing::TempDir(), why));
    EXPECT_FALSE(folder.reserve("", why));
    EXPECT_EQ(why, "no file name given");
}

// A request goes to the child as its command line and comes back whole.
TEST(WlhostCaseProtocol, ARequestSurvivesTheCommandLine) {
    using validate::CaseRequest;
    // Every field is set to an awkward value: spaces and quotes in the path; '=', ';' and ','
    // inside values; the largest uint32 case number; and fractional seconds and rates.
    CaseRequest full;
    full.library = "/odd path/lib \"x\".wlm";
    full.name = "process/rate=44100.25/block=7";
    full.caseNumber = 4294967295u;
    full.timeout = 0.1;
    full.textTag = "wlv0123abcd_";
    full.rates = "1000,44100.25";
    full.blocks = "1,7";
    full.seconds = 1e-3;
    full.shrink = true;
    full.shrunk = "frames=7;changes=0-2,5;slices=";
    full.report = "3";
    CaseRequest plain;
    plain.library = "lib.wlm";
    plain.name = "exports";
    // The request is turned into command-line words and parsed back, and it must compare equal to
    // the original. plain shows that fields left at their defaults survive the trip too.
    for (const CaseRequest &request : {full, plain}) {
        CaseRequest back;
        std::string why;
        ASSERT_TRUE(validate::readCaseArguments(validate::caseArguments(request), back, why))
            << why;
        EXPECT_TRUE(back == request) << request.name;
    }
    // Refused argument lists: no --number; a negative number; a zero timeout; --seconds with no
    // value; an unknown option; and a name missing before the options.
    const std::vector<std::vector<std::string>> refused{
        {"lib.wlm", "exports"},
        {"lib.wlm", "exports", "--number", "-1"},
        {"lib.wlm", "exports", "--number", "1", "--timeout", "0"},
        {"lib.wlm", "exports", "--number", "1", "--seconds"},
        {"lib.wlm", "exports", "--number", "1", "--bogus", "1"},
        {"lib.wlm", "--number", "1"},
    };
    for (const auto &args : refused) {
        CaseRequest back;
        std::string why;
        EXPECT_FALSE(validate::readCaseArguments(args, back, why)) << args.back();
        EXPECT_FALSE(why.empty());
    }
}

// A result goes back as report lines and reads back whole; lines that do not
// carry the child's secret and process id are nobody's word.
TEST(WlhostCaseProtocol, AResultSurvivesTheReportAndCannotBeForged) {
    using validate::CaseResult;
    using V = CaseResult::Verdict;
    // One result for each verdict. crashed sets only a fault, and CaseResult{} stands for no
    // result at all.
    CaseResult passed;
    passed.loaded = true;
    passed.verdict = V::Passed;
    passed.figures = {{"stack_bytes", 1234}, {"stack_bytes/block=4096", 0.5}};
    CaseResult failed;
    failed.loaded = true;
    failed.verdict = V::Failed;
    failed.text = "pin 0 \"In\\n\": two\nlines \\n and a backslash \\";
    failed.firstFailure = "frame 1000 is 1";
    failed.shrunkCut = "frames=64;changes=;slices=1";
    CaseResult refused;
    refused.verdict = V::Refused;
    refused.status = 3;
    refused.text = "wlhost: x.wlm: cannot load: not a shared library";
    CaseResult crashed;
    crashed.loaded = true;
    crashed.fault = "read past the end of pin 0's buffer";
    // The secret is at least 16 characters long, and two calls give different secrets.
    const std::string secret = validate::makeSecret();
    ASSERT_GE(secret.size(), 16u);
    EXPECT_NE(secret, validate::makeSecret());
    const std::string prefix = validate::reportPrefix(secret, 4242);
    // The noise includes a bare "passed" line. Because it lacks the prefix, it must not change
    // what is read back.
    for (const CaseResult &result : {passed, failed, refused, crashed, CaseResult{}}) {
        const std::string lines = validate::reportLines(prefix, result);
        EXPECT_TRUE(validate::readReport(lines, secret, 4242) == result) << lines;
        // Another writer's words around them change nothing.
        EXPECT_TRUE(validate::readReport("noise\npassed\n" + lines + "noise", secret, 4242) ==
                    result)
            << lines;
    }
    // None of these may read as anything but an empty result: a different secret, a different
    // process id, a prefix with no line end, or a line with no secret.
    const std::string forged[] = {
        validate::reportLines(validate::reportPrefix(validate::makeSecret(), 4242), passed),
        validate::reportLines(validate::reportPrefix(secret, 4243), passed), // a forked copy
        prefix + "passed",                                                   // unfinished
        "wlhost-case-result: passed\n",
    };
    for (const std::string &lines : forged)
        EXPECT_TRUE(validate::readReport(lines, secret, 4242) == CaseResult{}) << lines;
}

} // namespace
