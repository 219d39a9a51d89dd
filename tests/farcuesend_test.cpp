// farcuesend: its number reading and command-line logic through a recording
// stand-in, then the built program as its own process beside a channel that
// this test process holds, and beside a Farcue In instance in the stand-in
// host that it triggers.
#include "actions/actions.h"
#include "farcuesend/send.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "channel/event_channel.h"
#include "farcue_version.h"
#include "standin/standin_host.h"
#include "subprocess/subprocess.h"
#include "tests/support/farcuein_host.h"
#include "tests/support/held_channel.h"
#include "tests/support/recording_system.h"
#include "tests/support/timing.h"
#include "tests/support/unique_name.h"

namespace {

using wl::send::ExitStatus;

// From the build: where the two deliverables are, and what the platform's
// process starts cost and its text line break look like.
constexpr bool kCrLfText = WL_TEST_CRLF_TEXT != 0;
constexpr bool kCostlyStarts = WL_TEST_COSTLY_STARTS != 0;
// The program under test; the environment may point at another copy (the
// packaged one, say).
const std::string kToolPath = [] {
    const char *override = std::getenv("WL_FARCUESEND_PATH");
    return std::string(override != nullptr && *override != '\0' ? override : WL_FARCUESEND_PATH);
}();

// ---------------------------------------------------------------- numbers

// A text and the number it stands for.
struct NumberCase {
    const char *text;
    int32_t expected;
};

TEST(FarcuesendParseInt, ReadsLikeTheCConversionAndSaturates) {
    const NumberCase cases[] = {
        {"", 0},
        {"abc", 0},
        {"250", 250},
        {"+250", 250},
        {"-100", -100},
        {"500x", 500},
        {"12 34", 12},
        {" \t\n\v\f\r42", 42}, // exactly the C white-space set
        {"\xa0"
         "42",
         0},        // no-break space is not C white space
        {"+-5", 0}, // one sign only
        {"- 5", 0}, // the sign comes directly before the digits
        {"+", 0},
        {"-", 0},
        {"-0", 0},
        {"00000000000000000000123", 123}, // many leading zeros are no overflow
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-99999999999999999999999999", INT32_MIN},
    };
    for (const NumberCase &c : cases)
        EXPECT_EQ(wl::actions::parseInt(c.text), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(wl::actions::parseInt(nullptr), 0);
}

TEST(FarcuesendDelay, NumberRightAfterTheLetterAndNeverNegative) {
    const NumberCase cases[] = {
        {"d", 0},
        {"d-100", 0},
        {"d+250", 250},
        {"d 250", 250},
        {"D500x", 500},
        {"delay500", 0},
        {"d400000", 400000},
        {"d2147483648", INT32_MAX},
        {"d-2147483649", 0},
        {"", 0},
    };
    for (const NumberCase &c : cases)
        EXPECT_EQ(wl::actions::delayMs(c.text), c.expected) << '"' << c.text << '"';
}

// ------------------------------------------------------ command-line logic

using wl::test::RecordingSystem;

const std::string kUsageText = "\n\nUsage: farcuesend [evtname] [actions]\n\n"
                               "evtname - The name given to the event input in Wavelathe\n"
                               "actions - One or more of the following commands\n"
                               "\ts - Set the event\n"
                               "\tr - Reset the event\n"
                               "\td[value] - Delay for [value] milliseconds, 0 to 300,000\n\n";
// What --help prints, as the program gives it; HelpListsOptionsAndStatuses
// checks what it says.
std::string helpText() {
    RecordingSystem system;
    const char *argv[] = {"farcuesend", "--help", nullptr};
    wl::send::run(2, argv, system);
    return system.output;
}
const std::string kHelpText = helpText();
const std::string kErrorText = "Error - Invalid event name";
const std::string kVersionText = std::string("farcuesend ") + FARCUE_VERSION + "\n";

// The help keeps the usage text as it is, then names every option and every
// exit status a script can get.
TEST(FarcuesendRun, HelpListsOptionsAndStatuses) {
    ASSERT_EQ(kHelpText.compare(0, kUsageText.size(), kUsageText), 0);
    const std::string more = kHelpText.substr(kUsageText.size());
    for (const char *option : {"--confirm MS", "-c MS", "--list", "-l", "--json", "--version"})
        EXPECT_NE(more.find(option), std::string::npos) << option;
    for (int status = wl::send::kDone; status <= wl::send::kCannotConfirm; ++status)
        EXPECT_NE(more.find("\t" + std::to_string(status) + " - "), std::string::npos) << status;
}

TEST(FarcuesendRun, CarriesOutTheCommandLine) {
    enum Failing { kNothing, kNoChannel, kSet, kReset };
    struct Case {
        std::vector<std::string> args; // after the program name
        Failing failing;
        std::string log;
        std::string output;
        ExitStatus status;
    };
    const std::string open = "open WL_FARCUE_IN_EVENT;";
    const Case cases[] = {
        {{}, kNothing, "", kUsageText, wl::send::kUsage},
        {{"EVENT"}, kNothing, "", kUsageText, wl::send::kUsage},
        // Help and version, asked for alone; near misses stay what they were.
        {{"--help"}, kNothing, "", kHelpText, wl::send::kDone},
        {{"-h"}, kNothing, "", kHelpText, wl::send::kDone},
        {{"/?"}, kNothing, "", kHelpText, wl::send::kDone},
        {{"--version"}, kNothing, "", kVersionText, wl::send::kDone},
        {{"-V"}, kNothing, "", kVersionText, wl::send::kDone},
        {{"-H"}, kNothing, "", kUsageText, wl::send::kUsage},
        {{"-v"}, kNothing, "", kUsageText, wl::send::kUsage},
        {{"--help "}, kNothing, "", kUsageText, wl::send::kUsage},
        {{"--version", "s"},
         kNothing,
         "open WL_FARCUE_IN_--version;set;close;",
         "",
         wl::send::kDone},
        {{"-h", "s"}, kNoChannel, "open WL_FARCUE_IN_-h;", kErrorText, wl::send::kNoChannel},
        {{"NOSUCH", "s"},
         kNoChannel,
         "open WL_FARCUE_IN_NOSUCH;",
         kErrorText,
         wl::send::kNoChannel},
        {{"EVENT", "s"}, kNothing, open + "set;close;", "", wl::send::kDone},
        {{"EVENT", "x", "s"}, kNothing, open + "set;close;", "", wl::send::kDone},
        {{"EVENT", ""}, kNothing, open + "close;", "", wl::send::kDone},
        {{"EVENT", "d", "s"}, kNothing, open + "wait 0;set;close;", "", wl::send::kDone},
        {{"EVENT", "d", "250"}, kNothing, open + "wait 0;close;", "", wl::send::kDone},
        {{"EVENT", "D500x"}, kNothing, open + "wait 500;close;", "", wl::send::kDone},
        {{"EVENT", "SET", "Reset", "S", "r"},
         kNothing,
         open + "set;reset;set;reset;close;",
         "",
         wl::send::kDone},
        {{"EVENT", "s", "d500", "r"},
         kNothing,
         open + "set;wait 500;reset;close;",
         "",
         wl::send::kDone},
        // The name goes to the channel as typed: case and blanks kept.
        {{" ev ENT ", "s"}, kNothing, "open WL_FARCUE_IN_ ev ENT ;set;close;", "", wl::send::kDone},
        // A failing call is reported, and the rest of the list still runs.
        {{"EVENT", "s", "r", "s"},
         kSet,
         open + "set;reset;set;close;",
         "",
         wl::send::kActionFailed},
        {{"EVENT", "r", "s"}, kReset, open + "reset;set;close;", "", wl::send::kActionFailed},
    };
    for (const Case &c : cases) {
        RecordingSystem system;
        system.channelExists = c.failing != kNoChannel;
        system.setWorks = c.failing != kSet;
        system.resetWorks = c.failing != kReset;
        std::vector<const char *> argv{"farcuesend"};
        std::string shown;
        for (const std::string &a : c.args) {
            argv.push_back(a.c_str());
            shown += " [" + a + "]";
        }
        argv.push_back(nullptr);
        ExitStatus status = wl::send::run(static_cast<int>(argv.size() - 1), argv.data(), system);
        EXPECT_EQ(system.log, c.log) << shown;
        EXPECT_EQ(system.output, c.output) << shown;
        EXPECT_EQ(status, c.status) << shown;
    }
}

TEST(FarcuesendRun, CutsTheObjectNameTo127Characters) {
    RecordingSystem system;
    const std::string longName(200, 'n');
    const char *argv[] = {"farcuesend", longName.c_str(), "s", nullptr};
    wl::send::run(3, argv, system);
    EXPECT_EQ(system.log, "open WL_FARCUE_IN_" + std::string(114, 'n') + ";set;close;");
}

// --confirm against the stand-in's world: instances that take sets in their
// process calls (one a millisecond), a host whose audio stops, another
// sender. What is checked: the status, the one line, the calls made, the
// event's state at the end and a second later (nothing fires late), and that
// a verdict that needs no wait comes at once.
TEST(FarcuesendConfirm, WaitsForTheTakeOrWithdrawsTheSet) {
    using Instance = RecordingSystem::Instance;
    const Instance pulsed{false}, continuous{true};
    Instance stopped = pulsed; // audio from 5 s on, long after the verdict
    stopped.audioFromMs = 5000;
    Instance slowPulsed = pulsed; // runs, but looks at the event only after 2 s
    slowPulsed.testsFromMs = 2000;
    Instance holding = continuous; // has seen the event set: its output is high
    holding.seen = true;
    Instance takesLate = pulsed; // its first look comes after ours and another sender's set
    takesLate.testsFromMs = 7;
    Instance stopsAt3 = pulsed; // took an earlier set, then the audio stopped
    stopsAt3.audioUntilMs = 3.5;
    const std::string open = "open WL_FARCUE_IN_GO;";
    const std::string stoppedWhy = "Not taken - audio stopped: no process call for 0.5 s";
    struct Case {
        const char *what;
        std::vector<const char *> args; // after the program name
        std::vector<Instance> instances;
        bool setBefore;
        std::vector<std::pair<double, bool>> otherSends;
        std::string log;
        std::string output;
        ExitStatus status;
        bool setAfter;  // ten seconds after the verdict, every host's audio running
        uint32_t takes; // from the program's start on
    };
    const Case cases[] = {
        {"Pulsed, taken",
         {"-c", "500", "GO", "s"},
         {pulsed},
         false,
         {},
         open + "set;close;",
         "",
         wl::send::kDone,
         false,
         1},
        {"Continuous, taken: the event stays set",
         {"--confirm", "500", "GO", "s"},
         {continuous},
         false,
         {},
         open + "set;close;",
         "",
         wl::send::kDone,
         true,
         1},
        {"both modes, taken",
         {"-c", "500", "GO", "s"},
         {continuous, pulsed},
         false,
         {},
         open + "set;close;",
         "",
         wl::send::kDone,
         false,
         2},
        {"each set confirmed in turn",
         {"-c", "500", "GO", "s", "d100", "s"},
         {pulsed},
         false,
         {},
         open + "set;wait 100;set;close;",
         "",
         wl::send::kDone,
         false,
         2},
        {"no holder: withdrawn, and the later actions do not run",
         {"-c", "500", "GO", "s", "r", "s"},
         {},
         false,
         {},
         open + "set;reset;close;",
         "Not taken - no instance holds \"GO\"; the set was withdrawn\n",
         wl::send::kNotTaken,
         false,
         0},
        {"audio stopped, started later: withdrawn, so it never fires late",
         {"-c", "500", "GO", "s"},
         {stopped},
         false,
         {},
         open + "set;reset;close;",
         stoppedWhy + "; the set was withdrawn\n",
         wl::send::kNotTaken,
         false,
         0},
        {"running, but no look at the event within the wait",
         {"-c", "500", "GO", "s"},
         {slowPulsed},
         false,
         {},
         open + "set;reset;close;",
         "Not taken - the instances run but none took the set within 500 ms (they look at "
         "\"GO\" once every Check Delay); the set was withdrawn\n",
         wl::send::kNotTaken,
         false,
         0},
        {"Continuous, already held set: nothing to take, and the hold stays",
         {"-c", "500", "GO", "s"},
         {holding},
         true,
         {},
         open + "set;close;",
         "Not taken - the instances are Continuous and \"GO\" was already set, so this set "
         "changed nothing (their output stays high until a reset); \"GO\" was left set, as it "
         "was before this set\n",
         wl::send::kNotTaken,
         true,
         0},
        {"another sender's set waiting before ours is not withdrawn",
         {"-c", "500", "GO", "s"},
         {stopped},
         true,
         {},
         open + "set;close;",
         stoppedWhy + "; \"GO\" was left set, as it was before this set\n",
         wl::send::kNotTaken,
         false, // that sender's set fires once the audio runs: it was never ours to withdraw
         1},
        {"another sender's set taken before ours does not confirm ours",
         {"-c", "500", "GO", "s"},
         {stopsAt3},
         false,
         {{2.0, true}},
         open + "set;reset;close;",
         stoppedWhy + "; the set was withdrawn\n",
         wl::send::kNotTaken,
         false,
         0},
        {"another sender's set while ours waits: one take fires both",
         {"-c", "500", "GO", "s"},
         {takesLate},
         false,
         {{5.5, true}},
         open + "set;close;",
         "",
         wl::send::kDone,
         false,
         1},
        {"cleared by something that does not count a take: cannot confirm",
         {"-c", "500", "GO", "s", "r"},
         {stopped},
         false,
         {{5.5, false}},
         open + "set;close;",
         "Cannot confirm - \"GO\" was cleared, but by nothing that reports: an instance of an "
         "older module on the same name, or another sender's reset\n",
         wl::send::kCannotConfirm,
         false,
         0},
        {"a set that fails is reported as without --confirm",
         {"-c", "500", "GO", "s", "r"},
         {pulsed},
         false,
         {},
         open + "set;reset;close;",
         "",
         wl::send::kActionFailed,
         false,
         0},
    };
    for (const Case &c : cases) {
        RecordingSystem system;
        system.instances = c.instances;
        system.eventSet = c.setBefore;
        system.otherSends = c.otherSends;
        system.setWorks = std::string(c.what).find("fails") == std::string::npos;
        // The world has run a while when the program starts.
        system.advanceTo(5);
        const uint32_t takesBefore = system.takes;
        std::vector<const char *> argv{"farcuesend"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(nullptr);
        EXPECT_EQ(wl::send::run(static_cast<int>(argv.size() - 1), argv.data(), system), c.status)
            << c.what;
        EXPECT_EQ(system.log, c.log) << c.what;
        EXPECT_EQ(system.output, c.output) << c.what;
        const double tookMs = system.clockMs - 5;
        if (c.status == wl::send::kDone) {
            EXPECT_LT(tookMs, 100 + 5) << c.what << ": confirmed within a few blocks";
        } else if (c.status == wl::send::kNotTaken || c.status == wl::send::kCannotConfirm) {
            EXPECT_NEAR(tookMs, 500, 1) << c.what << ": waited the whole time";
        }
        system.advanceTo(system.clockMs + 10000); // every instance's audio runs by then
        EXPECT_EQ(system.eventSet, c.setAfter) << c.what;
        EXPECT_EQ(system.takes - takesBefore, c.takes) << c.what;
    }
}

// What cannot be confirmed is said at once, before any action; the
// milliseconds are checked before anything else.
TEST(FarcuesendConfirm, CannotConfirmAtOnceAndRefusesBadMilliseconds) {
    const std::string open = "open WL_FARCUE_IN_GO;";
    const std::string badMs =
        "Error - --confirm takes the milliseconds to wait, a whole number from 1 to 300000\n";
    const struct {
        std::vector<const char *> args;
        bool reportKnown;
        std::string log;
        std::string output;
        ExitStatus status;
    } cases[] = {
        {{"-c", "500", "GO", "s"},
         false,
         open + "close;",
         "Cannot confirm - \"GO\" has no report: the module holding it is too old to report "
         "(or another object holds the report's name); nothing was set\n",
         wl::send::kCannotConfirm},
        // Nothing to confirm: carried out as without --confirm.
        {{"-c", "500", "GO", "r", "d5"}, false, open + "reset;wait 5;close;", "", wl::send::kDone},
        {{"-c", "500", "GO"}, true, "", kUsageText, wl::send::kUsage},
        {{"-c", "500", "--help"}, true, "", kUsageText, wl::send::kUsage},
        {{"--confirm"}, true, "", badMs, wl::send::kUsage},
        {{"-c", "0", "GO", "s"}, true, "", badMs, wl::send::kUsage},
        {{"-c", "300001", "GO", "s"}, true, "", badMs, wl::send::kUsage},
        {{"-c", "99999999999", "GO", "s"}, true, "", badMs, wl::send::kUsage},
        {{"-c", "+5", "GO", "s"}, true, "", badMs, wl::send::kUsage},
        {{"-c", "1e3", "GO", "s"}, true, "", badMs, wl::send::kUsage},
        {{"-c", "", "GO", "s"}, true, "", badMs, wl::send::kUsage},
        {{"-c", "GO", "s"}, true, "", badMs, wl::send::kUsage},
    };
    for (const auto &c : cases) {
        RecordingSystem system;
        system.instances = {RecordingSystem::Instance{}};
        system.reportKnown = c.reportKnown;
        std::vector<const char *> argv{"farcuesend"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(nullptr);
        std::string shown;
        for (const char *a : c.args)
            shown += std::string(" [") + a + "]";
        EXPECT_EQ(wl::send::run(static_cast<int>(argv.size() - 1), argv.data(), system), c.status)
            << shown;
        EXPECT_EQ(system.log, c.log) << shown;
        EXPECT_EQ(system.output, c.output) << shown;
        EXPECT_EQ(system.clockMs, c.log.find("wait") != std::string::npos ? 5.0 : 0.0)
            << shown << ": no wait for a verdict";
    }
}

// "Error - Invalid event name" stays the one text scripts compare; only a
// person at a terminal also gets the live names that differ by case or
// blanks, on standard error.
TEST(FarcuesendRun, NamesLookAlikesOnlyToATerminal) {
    using wl::channel::LiveEvent;
    const struct {
        const char *name;
        bool terminal;
        std::string errors;
    } cases[] = {
        {"go", false, ""},
        {"go", true, "Live, differing only by case or blanks: \"\\x20go\\x20\", \"GO\"\n"},
        {" GO", true, "Live, differing only by case or blanks: \"\\x20go\\x20\", \"GO\"\n"},
        {"stop", true, ""},
        {"g o", true, ""},
    };
    for (const auto &c : cases) {
        RecordingSystem system;
        system.channelExists = false;
        system.errorTerminal = c.terminal;
        system.live = {LiveEvent{" go ", false}, LiveEvent{"GO", true}, LiveEvent{"STOP!", false}};
        const char *argv[] = {"farcuesend", c.name, "s", nullptr};
        EXPECT_EQ(wl::send::run(3, argv, system), wl::send::kNoChannel) << c.name;
        EXPECT_EQ(system.output, kErrorText) << c.name;
        EXPECT_EQ(system.errors, c.errors) << c.name;
        if (!c.terminal) {
            EXPECT_EQ(system.log.find("list"), std::string::npos) << "listed for nobody";
        }
    }
}

// A listing line's name read back: \\, \xNN and \uNNNN undone. Empty with
// `ok` false when the line holds anything else after a backslash.
std::string readBack(const std::string &escaped, bool &ok) {
    std::string bytes;
    ok = true;
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '\\') {
            bytes += escaped[i];
        } else if (escaped.compare(i, 2, "\\\\") == 0) {
            bytes += '\\';
            ++i;
        } else if (escaped.compare(i, 2, "\\x") == 0 && i + 3 < escaped.size()) {
            bytes += static_cast<char>(std::stoi(escaped.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else if (escaped.compare(i, 2, "\\u") == 0 && i + 5 < escaped.size()) {
            const long code = std::stol(escaped.substr(i + 2, 4), nullptr, 16);
            if (code < 0x800) {
                bytes += static_cast<char>(0xC0 | (code >> 6));
            } else {
                bytes += static_cast<char>(0xE0 | (code >> 12));
                bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            }
            bytes += static_cast<char>(0x80 | (code & 0x3F));
            i += 5;
        } else {
            ok = false;
        }
    }
    return bytes;
}

TEST(FarcuesendList, OneLineEachThatReadsBackOrOneJsonArray) {
    using wl::channel::LiveEvent;
    const std::vector<LiveEvent> live = {
        {"", false},
        {"Cue 1", true},
        {"GO", false},
        {"Show\\Cue\tx\n", true},
        {"Sc\xc3\xa8ne", false},            // UTF-8 stays as it is
        {"bad\xff\xc3(\xed\xa0\x80", true}, // a stray byte, a cut sequence, a surrogate
        {"\x01\x7f\\x41", false},           // looks like an escape: the backslash is escaped
        // A terminal's CSI, a right-to-left override, a line break, an
        // isolate: printable to a terminal, escaped as the relay's log does.
        {"\xc2\x9b"
         "2J\xe2\x80\xae"
         "x\xc2\x85"
         "y\xe2\x81\xa6",
         true},
        {" Cue 1  ", false}, // blanks at the ends are seen
    };
    const std::string u = "\tunknown\tunknown\tunknown\tunknown";
    const std::string n = ",\"mode\":null,\"holders\":null,\"running\":null,\"takes\":null";
    const struct {
        std::vector<const char *> args;
        bool listWorks;
        std::string output;
        ExitStatus status;
    } cases[] = {
        // Reports that cannot be read: the name and state as they always were,
        // then "unknown".
        {{"--list"},
         true,
         "\tnot set" + u + "\nCue 1\tset" + u + "\nGO\tnot set" + u +
             "\nShow\\\\Cue\\x09x\\x0A\tset" + u + "\nSc\xc3\xa8ne\tnot set" + u +
             "\nbad\\xFF\\xC3(\\xED\\xA0\\x80\tset" + u + "\n\\x01\\x7F\\\\x41\tnot set" + u +
             "\n\\u009B2J\\u202Ex\\u0085y\\u2066\tset" + u + "\n\\x20Cue 1\\x20\\x20\tnot set" + u +
             "\n",
         wl::send::kDone},
        {{"-l", "--json"},
         true,
         "[{\"name\":\"\",\"set\":false" + n + "},{\"name\":\"Cue 1\",\"set\":true" + n +
             "},{\"name\":\"GO\",\"set\":false" + n +
             "},{\"name\":\"Show\\\\Cue\\tx\\n\",\"set\":true" + n +
             "},{\"name\":\"Sc\xc3\xa8ne\",\"set\":false" + n +
             "},{\"name\":\"bad\xef\xbf\xbd\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\","
             "\"set\":"
             "true" +
             n + "},{\"name\":\"\\u0001\\u007f\\\\x41\",\"set\":false" + n +
             "},{\"name\":\"\\u009b2J\\u202ex\\u0085y\\u2066\",\"set\":true" + n +
             "},{\"name\":\" Cue 1  \",\"set\":false" + n + "}]\n",
         wl::send::kDone},
        {{"--list"}, false, "Error - The live events cannot be listed", wl::send::kNoChannel},
    };
    for (const auto &c : cases) {
        RecordingSystem system;
        system.live = live;
        system.listWorks = c.listWorks;
        std::vector<const char *> argv{"farcuesend"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(nullptr);
        EXPECT_EQ(wl::send::run(static_cast<int>(argv.size() - 1), argv.data(), system), c.status)
            << c.args[0];
        EXPECT_EQ(system.output, c.output) << c.args[0];
        EXPECT_EQ(system.log, "list;") << "nothing opened";
    }

    // Nothing live is no error; more than the listing holds shows what it has.
    RecordingSystem none;
    const char *argv[] = {"farcuesend", "--list", nullptr};
    EXPECT_EQ(wl::send::run(2, argv, none), wl::send::kDone);
    EXPECT_EQ(none.output, "");
    RecordingSystem full;
    full.live.assign(wl::channel::kListLimit, LiveEvent{"x", false});
    full.listWorks = false;
    EXPECT_EQ(wl::send::run(2, argv, full), wl::send::kDone);

    // Every byte a name may hold comes back from its line.
    std::string all;
    for (int b = 1; b < 256; ++b)
        all += static_cast<char>(b);
    for (const std::string &name :
         {all, std::string("\\x41\\\\"), std::string("\xe2\x82"),
          std::string("\\u0041\xe2\x80\xae\xc2\x85"), std::string("  ")}) {
        const std::string line = wl::send::escapedName(name);
        EXPECT_EQ(line.find_first_of("\t\n\r"), std::string::npos);
        EXPECT_EQ(line.find("\xe2\x80\xae"), std::string::npos);
        bool ok = false;
        EXPECT_EQ(readBack(line, ok), name);
        EXPECT_TRUE(ok);
    }
}

// The report's columns: mode, holders, running (process calls advanced
// within a second, watched only as long as an event leaves it open), takes.
TEST(FarcuesendList, ShowsWhatTheInstancesReport) {
    using wl::channel::LiveEvent;
    using wl::channel::Report;
    const std::vector<LiveEvent> live = {
        {"both", true, Report{true, 7, 100, 2, 1, 1}},
        {"continuous", true, Report{true, 4294967295u, 5, 1, 0, 1}},
        {"joining", false, Report{true, 0, 0, 1, 0, 0}},
        {"none", false, Report{true, 3, 9, 0, 0, 0}},
        {"old", false, Report{}},
        {"pulsed", false, Report{true, 12, 40, 3, 3, 0}},
    };
    const struct {
        const char *json;
        std::string output;
    } cases[] = {
        {nullptr, "both\tset\tboth\t2\trunning\t7\n"
                  "continuous\tset\tcontinuous\t1\tstopped\t4294967295\n"
                  "joining\tnot set\tunknown\t1\trunning\t0\n"
                  "none\tnot set\tnone\t0\tstopped\t3\n"
                  "old\tnot set\tunknown\tunknown\tunknown\tunknown\n"
                  "pulsed\tnot set\tpulsed\t3\tstopped\t12\n"},
        {"--json",
         "[{\"name\":\"both\",\"set\":true,\"mode\":\"both\",\"holders\":2,\"running\":true,"
         "\"takes\":7},{\"name\":\"continuous\",\"set\":true,\"mode\":\"continuous\","
         "\"holders\":1,\"running\":false,\"takes\":4294967295},{\"name\":\"joining\",\"set\":"
         "false,\"mode\":\"unknown\",\"holders\":1,\"running\":true,\"takes\":0},{\"name\":"
         "\"none\",\"set\":false,\"mode\":\"none\",\"holders\":0,\"running\":false,\"takes\":3},"
         "{\"name\":\"old\",\"set\":false,\"mode\":null,\"holders\":null,\"running\":null,"
         "\"takes\":null},{\"name\":\"pulsed\",\"set\":false,\"mode\":\"pulsed\",\"holders\":3,"
         "\"running\":false,\"takes\":12}]\n"},
    };
    for (const auto &c : cases) {
        RecordingSystem system;
        system.live = live;
        system.advancing = {"both", "joining"};
        const char *argv[] = {"farcuesend", "--list", c.json, nullptr};
        EXPECT_EQ(wl::send::run(c.json != nullptr ? 3 : 2, argv, system), wl::send::kDone);
        EXPECT_EQ(system.output, c.output);
        // Those that run show it at the second listing; the stopped ones
        // take the whole second.
        EXPECT_NEAR(system.clockMs, 1000, 20);
    }

    // Running ones alone end the listing as soon as they have shown it.
    RecordingSystem running;
    running.live = {live[0]};
    running.advancing = {"both"};
    const char *argv[] = {"farcuesend", "--list", nullptr};
    EXPECT_EQ(wl::send::run(2, argv, running), wl::send::kDone);
    EXPECT_EQ(running.log, "list;wait 20;list;");
}

// Other command lines beginning so keep their meaning: an event named
// "--list" with actions.
TEST(FarcuesendList, OnlyAloneOrWithJson) {
    RecordingSystem system;
    const char *argv[] = {"farcuesend", "--list", "s", nullptr};
    EXPECT_EQ(wl::send::run(3, argv, system), wl::send::kDone);
    EXPECT_EQ(system.log, "open WL_FARCUE_IN_--list;set;close;");
}

// ------------------------------------------------- the program, by itself

using wl::test::HeldChannel;
using wl::test::uniqueName;

std::string platformText(const std::string &text) {
    if (!kCrLfText)
        return text;
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

TEST(FarcuesendProgram, BytesExitStatusAndChannelState) {
    // What only the program as a process can get wrong: the bytes on its
    // standard output (line breaks included), its exit status, the state a
    // holder in another process sees, arguments that reach it whole, and a
    // wait that really waits. What the arguments mean is tested above.
    // "@" stands for the held channel's name. `windows` marks the few cases
    // worth a wine start each where starts are costly; a set and a wait are
    // started there by the end to ends below.
    struct Case {
        std::vector<std::string> args;
        bool setBefore;
        std::string output;
        int exitCode;
        bool setAfter;
        double minMs; // the program cannot have finished sooner
        bool windows;
    };
    const Case cases[] = {
        {{}, false, kUsageText, 2, false, 0, false},
        {{"@"}, true, kUsageText, 2, true, 0, true},
        {{"--version"}, false, kVersionText, 0, false, 0, true},
        {{"/?"}, false, kHelpText, 0, false, 0, false},
        {{"NOSUCH_CHANNEL_FOR_FARCUESEND", "s"}, false, kErrorText, 1, false, 0, true},
        {{"@", "s"}, false, "", 0, true, 0, false},
        {{"@", "r"}, true, "", 0, false, 0, false},
        {{"@", "d 250", "s"}, false, "", 0, true, 250, false},
    };
    const std::string name = uniqueName("program") + " x";
    HeldChannel held(name);
    ASSERT_NE(held.handle, nullptr) << "this platform's channel cannot be created";
    int ran = 0;
    for (const Case &c : cases) {
        if (kCostlyStarts && !c.windows)
            continue;
        std::vector<std::string> argv{kToolPath};
        std::string shown;
        for (const std::string &a : c.args) {
            argv.push_back(a == "@" ? name : a);
            shown += " [" + a + "]";
        }
        if (c.setBefore)
            wl::channel::set(held.handle);
        else
            wl::channel::reset(held.handle);
        const double start = wl::test::monotonicMs();
        const wl::subprocess::Result r = wl::subprocess::run(argv, 600);
        const double tookMs = wl::test::monotonicMs() - start;
        ++ran;
        EXPECT_EQ(r.output, platformText(c.output)) << shown;
        EXPECT_EQ(r.exitCode, c.exitCode) << shown;
        EXPECT_EQ(wl::channel::test(held.handle), c.setAfter) << shown;
        EXPECT_GE(tookMs, c.minMs) << shown;
    }
    EXPECT_GT(ran, 0);
}

// The program lists what other holders hold: two held events with their
// state, a released one not at all.
TEST(FarcuesendProgram, ListsTheHeldEvents) {
    const std::string base = uniqueName("listed");
    auto one = std::make_unique<HeldChannel>(base + " one");
    HeldChannel two(base + "\ttwo");
    auto released = std::make_unique<HeldChannel>(base + " released");
    ASSERT_NE(one->handle, nullptr);
    ASSERT_NE(two.handle, nullptr);
    wl::channel::set(two.handle);
    released.reset();
    const wl::subprocess::Result r = wl::subprocess::run({kToolPath, "--list"}, 600);
    EXPECT_EQ(r.exitCode, 0);
    std::string mine;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, base.size(), base) == 0)
            mine += line + "\n";
    // Sorted by bytes: the tab before the blank. Held by no instance: no
    // mode, nothing running, nothing taken.
    EXPECT_EQ(mine, platformText(base + "\\x09two\tset\tnone\t0\tstopped\t0\n" + base +
                                 " one\tnot set\tnone\t0\tstopped\t0\n"));
}

// -------------------------------------- end to end, with a module instance

constexpr float kRate = 1000.0f; // one sample per millisecond
constexpr int32_t kBlock = 10;

// A Farcue In instance in the stand-in host, run one block per 10 ms of wall
// clock while the program runs as its own process.
class PacedInstance {
  public:
    PacedInstance(const std::string &eventName, uint16_t mode)
        : instance(wl::test::farcueIn(), 64, kBlock) {
        wl::test::FarcueInSettings s;
        s.rate = kRate;
        s.checkDelay = 0.002f; // a test every 3 ms
        s.pulseWidth = 0.1f;   // 100 samples
        s.mode = mode;
        s.eventName = eventName;
        ready = wl::test::openFarcueIn(instance, s);
    }

    // Runs blocks until the program has ended and `tailMs` more have passed;
    // returns its exit code. All in this thread: a pacing thread of its own
    // lost its wine server connection under wine. With `audioStopped`, the
    // host makes no process call until the program has ended.
    int runAlongside(wl::subprocess::Child &child, double tailMs, bool audioStopped = false) {
        int stoppedExit = audioStopped ? child.wait(600) : 0;
        const double begin = wl::test::monotonicMs();
        double endAt = begin + 600000.0; // a program that never ends fails, later
        for (int64_t blocks = 0;; ++blocks) {
            const double due = begin + static_cast<double>(blocks * kBlock);
            double now = wl::test::monotonicMs();
            if (now > endAt)
                break;
            if (due > now) {
                // The program prints nothing on success, so this only sleeps;
                // it returns well before its time once standard output closed,
                // which is when the program ended.
                const double waitMs = due - now;
                child.waitForOutput("\x01never printed", waitMs / 1000.0);
                if (waitMs >= 4.0 && wl::test::monotonicMs() - now < waitMs / 2 &&
                    endAt > wl::test::monotonicMs() + tailMs)
                    endAt = wl::test::monotonicMs() + tailMs;
            }
            if (audioStopped && now > begin + tailMs)
                break;
            instance.processBlock();
            const std::vector<float> &out = instance.buffer(wl::test::kOutput);
            samples.insert(samples.end(), out.begin(), out.end());
        }
        return audioStopped ? stoppedExit : child.wait(60);
    }

    bool ready = false;
    std::vector<float> samples; // one per wall-clock millisecond

  private:
    wl::standin::Instance instance;
};

struct HighRuns {
    int runs = 0;
    int64_t highSamples = 0;
};

HighRuns highRuns(const std::vector<float> &samples) {
    HighRuns h;
    bool previous = false;
    for (float s : samples) {
        const bool high = s == 5.0f;
        if (high) {
            ++h.highSamples;
            if (!previous)
                ++h.runs;
        }
        previous = high;
    }
    return h;
}

class FarcuesendWithModule : public ::testing::Test {
  protected:
    // Runs the program with these actions while the instance runs, then
    // lets the instance go on a while so that the last change shows.
    std::vector<float> trigger(uint16_t mode, const std::vector<std::string> &actions,
                               int &exitCode, const std::vector<std::string> &options = {},
                               bool audioStopped = false) {
        const std::string name = uniqueName("module");
        paced = std::make_unique<PacedInstance>(name, mode);
        if (!paced->ready)
            return {};
        std::vector<std::string> argv{kToolPath};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(name);
        argv.insert(argv.end(), actions.begin(), actions.end());
        wl::subprocess::Child child(argv);
        if (!child.started())
            return {};
        exitCode = paced->runAlongside(child, 500, audioStopped);
        output = child.output();
        return paced->samples;
    }

    std::unique_ptr<PacedInstance> paced;
    std::string output; // the program's
};

// --confirm against a real instance: a set taken in Pulsed and Continuous
// mode ends the program at once; with the host's audio stopped the set is
// withdrawn, so when the audio starts nothing fires late.
TEST_F(FarcuesendWithModule, ConfirmSeesTheTakeOrWithdrawsTheSet) {
    const struct {
        const char *what;
        uint16_t mode;
        bool audioStopped;
        int exitCode;
        int runs;
        bool windows;
    } cases[] = {
        {"Pulsed, taken", 0, false, 0, 1, true},
        {"Continuous, taken", 1, false, 0, 1, false},
        {"audio stopped, then started", 0, true, 4, 0, true},
    };
    for (const auto &c : cases) {
        if (kCostlyStarts && !c.windows)
            continue;
        int exitCode = -1;
        const double start = wl::test::monotonicMs();
        const std::vector<float> samples =
            trigger(c.mode, {"s"}, exitCode, {"--confirm", "300"}, c.audioStopped);
        ASSERT_TRUE(paced && paced->ready) << c.what;
        EXPECT_EQ(exitCode, c.exitCode) << c.what;
        EXPECT_EQ(highRuns(samples).runs, c.runs) << c.what;
        if (c.audioStopped) {
            EXPECT_EQ(output, platformText("Not taken - audio stopped: no process call for 0.3 s; "
                                           "the set was withdrawn\n"))
                << c.what;
            EXPECT_GE(wl::test::monotonicMs() - start, 300) << c.what;
        } else {
            EXPECT_EQ(output, "") << c.what;
        }
    }
}

TEST_F(FarcuesendWithModule, SetGivesOnePulseInPulsedMode) {
    int exitCode = -1;
    const std::vector<float> samples = trigger(0, {"s"}, exitCode);
    ASSERT_TRUE(paced && paced->ready);
    EXPECT_EQ(exitCode, 0);
    const HighRuns h = highRuns(samples);
    EXPECT_EQ(h.runs, 1);
    // The pulse is counted in samples, so its length is exact.
    EXPECT_EQ(h.highSamples, 100);
}

TEST_F(FarcuesendWithModule, SetWaitResetHoldsHighForHalfASecondInContinuousMode) {
    int exitCode = -1;
    const std::vector<float> samples = trigger(1, {"s", "d500", "r"}, exitCode);
    ASSERT_TRUE(paced && paced->ready);
    EXPECT_EQ(exitCode, 0);
    const HighRuns h = highRuns(samples);
    EXPECT_EQ(h.runs, 1);
    // Samples stand for wall-clock milliseconds; a noisy machine stretches them.
    const double highSeconds = static_cast<double>(h.highSamples) / kRate;
    EXPECT_GE(highSeconds, 0.3);
    EXPECT_LE(highSeconds, 1.5);
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(samples.back(), 0.0f) << "the reset must bring it back to Low Value";
}

} // namespace
