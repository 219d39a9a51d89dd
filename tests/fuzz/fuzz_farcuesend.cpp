// farcuesend's whole command line through its run, with a recording stand-in
// for the channel, the wait and standard output. The first byte says how the
// channel behaves; the rest are the arguments, split at NUL bytes (so any
// count, any bytes). Beyond no crash: the exit status, the calls and the
// output must be exactly what the program's rules give for those arguments.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "channel/event_channel.h"
#include "farcue_version.h"
#include "farcuesend/send.h"
#include "tests/support/recording_system.h"

namespace {

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "fuzz_farcuesend: %s\n", what.c_str());
    std::abort();
}

using wl::test::RecordingSystem;

// The C library's own reading, clamped to 32 bits: what parseInt promises.
int32_t cReading(const char *text) {
    errno = 0;
    const long long v = std::strtoll(text, nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

const char kUsage[] = "\n\nUsage: farcuesend [evtname] [actions]\n\n"
                      "evtname - The name given to the event input in Wavelathe\n"
                      "actions - One or more of the following commands\n"
                      "\ts - Set the event\n"
                      "\tr - Reset the event\n"
                      "\td[value] - Delay for [value] milliseconds, 0 to 300,000\n\n";

const char kConfirmUsage[] =
    "Error - --confirm takes the milliseconds to wait, a whole number from 1 to 300000\n";

// --confirm's milliseconds: digits only, 1 to 300000 (leading zeros allowed).
bool wellFormedMs(const std::string &text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const size_t first = text.find_first_not_of('0');
    if (first == std::string::npos || text.size() - first > 6)
        return false;
    const long ms = std::stol(text.substr(first));
    return ms >= 1 && ms <= 300000;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    RecordingSystem system;
    system.channelExists = (data[0] & 1) == 0;
    system.setWorks = (data[0] & 2) == 0;
    system.resetWorks = (data[0] & 4) == 0;
    // No arguments at all when bit 3 is set; otherwise pieces between NULs.
    std::vector<std::string> args;
    if ((data[0] & 8) == 0) {
        std::string piece;
        for (size_t i = 1; i < size; ++i) {
            if (data[i] == 0) {
                args.push_back(piece);
                piece.clear();
            } else {
                piece += static_cast<char>(data[i]);
            }
        }
        args.push_back(piece);
    }
    std::vector<const char *> argv;
    for (const auto &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());

    const wl::send::ExitStatus status = wl::send::run(argc, argv.data(), system);

    // What the rules give.
    const std::string alone = argc == 2 ? args[1] : "";
    if (argc == 2 && (alone == "--version" || alone == "-V")) {
        if (status != wl::send::kDone ||
            system.output != std::string("farcuesend ") + FARCUE_VERSION + "\n" ||
            !system.log.empty())
            fail("--version alone must print the version and do nothing else");
        return 0;
    }
    // --list or -l alone, or then --json: the listing, which opens nothing.
    const bool listing = argc >= 2 && (args[1] == "--list" || args[1] == "-l");
    if (listing && (argc == 2 || (argc == 3 && args[2] == "--json"))) {
        if (status != wl::send::kDone || system.output != (argc == 3 ? "[]\n" : "") ||
            system.log != "list;")
            fail("a listing must list and do nothing else");
        return 0;
    }
    // --confirm MS or -c MS first: a malformed MS gives its one line and does
    // nothing; a good one confirms against the stand-in's world, whose
    // outcomes the unit tests judge, so here it must end with a status of its
    // own and close whatever it opened.
    if (argc >= 2 && (args[1] == "--confirm" || args[1] == "-c")) {
        if (argc < 3 || !wellFormedMs(args[2])) {
            if (status != wl::send::kUsage || system.output != kConfirmUsage || !system.log.empty())
                fail("a malformed --confirm must give its one line and do nothing else");
            return 0;
        }
        const std::string &log = system.log;
        const bool opened = system.channelExists && !log.empty();
        if (status < wl::send::kDone || status > wl::send::kCannotConfirm ||
            (opened && log.compare(log.size() - 6, 6, "close;") != 0))
            fail("--confirm ended with " + std::to_string(status) + " after " + log);
        return 0;
    }
    if (argc < 3) {
        const bool asked = alone == "--help" || alone == "-h" || alone == "/?";
        // Asked for, the help goes on past the usage text.
        const bool usageFirst = asked ? system.output.compare(0, sizeof kUsage - 1, kUsage) == 0 &&
                                            system.output.size() > sizeof kUsage - 1
                                      : system.output == kUsage;
        if (status != (asked ? wl::send::kDone : wl::send::kUsage) || !usageFirst ||
            !system.log.empty())
            fail("too few arguments must give the usage text and do nothing else");
        return 0;
    }
    char objectName[wl::channel::kNameCapacity];
    wl::channel::makeChannelName(argv[1], objectName);
    std::string expected = std::string("open ") + objectName + ";";
    if (!system.channelExists) {
        if (status != wl::send::kNoChannel || system.output != "Error - Invalid event name" ||
            system.log != expected)
            fail("a missing channel must give the one error line and do nothing else");
        return 0;
    }
    bool failed = false;
    for (int i = 2; i < argc; ++i) {
        const char *a = argv[static_cast<size_t>(i)];
        switch (a[0]) {
        case 's':
        case 'S':
            expected += "set;";
            failed = failed || !system.setWorks;
            break;
        case 'r':
        case 'R':
            expected += "reset;";
            failed = failed || !system.resetWorks;
            break;
        case 'd':
        case 'D': {
            const int32_t ms = a[1] == '\0' ? 0 : cReading(a + 1);
            if (wl::actions::parseInt(a + 1) != cReading(a + 1))
                fail(std::string("parseInt differs from the C reading of \"") + (a + 1) + "\"");
            expected += "wait " + std::to_string(ms < 0 ? 0 : ms) + ";";
            break;
        }
        default:
            break;
        }
    }
    expected += "close;";
    if (system.log != expected)
        fail("calls: got " + system.log + " expected " + expected);
    if (!system.output.empty())
        fail("a run that opened the channel must print nothing");
    if (status != (failed ? wl::send::kActionFailed : wl::send::kDone))
        fail("exit status does not tell whether an action failed");
    return 0;
}
