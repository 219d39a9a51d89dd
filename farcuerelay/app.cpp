/*
 * Turns farcuerelay's command line into a CommandLine and carries out the listen, token and link
 * commands. parseCommandLine builds one CLI11 app with a struct for each subcommand, whose options
 * write straight into that struct's fields. After parsing, the chosen subcommand's read() checks
 * those texts and returns either a filled-in command or an exit status with one line to show; for
 * listen this goes through planListen and its helpers in a fixed order. runListen takes the
 * resulting ListenPlan, opens the OSC, HTTP and OSCQuery servers on one io_context, connects the
 * relay to its feedback and timers, logs a start line and blocks in io.run until stopped. runToken
 * and runLink print the HTTP token, or a page link that carries it after '#'.
 */
#include "farcuerelay/app.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <asio.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "farcue_version.h"
#include "farcuerelay/announce/announcer.h"
#include "farcuerelay/confirm_timer.h"
#include "farcuerelay/http/http_server.h"
#include "farcuerelay/http/phone_link.h"
#include "farcuerelay/http/remote_page.h"
#include "farcuerelay/http/token.h"
#include "farcuerelay/limits.h"
#include "farcuerelay/live/feedback_net.h"
#include "farcuerelay/live/watch_timer.h"
#include "farcuerelay/number_options.h"
#include "farcuerelay/oscquery/oscquery_server.h"
#include "farcuerelay/platform.h"
#include "farcuerelay/sockets/osc_server.h"
#include "text/readable_text.h"
#include "userinput/cli.h"
#include "userinput/glob.h"

namespace wl::relay {
namespace {

// The exit statuses, each numbered by the value the code returns: every
// command's after its own help, all of them after the program's.
std::string status(int code, const char *meaning) { return std::to_string(code) + " " + meaning; }

// Footer of listen --help; the statuses come from the same constants runListen and
// ListenCommand::read return, so the help follows them if they change.
std::string listenFooter() {
    return "Exit status: " + status(kListenStopped, "stopped on request") + ", " +
           status(kListenFailed, "the network failed") + ", " +
           status(kListenUsage, "a bad option or a port in use (nothing\nlistened)") + ".";
}

// Footer of send --help, seven statuses, with line breaks placed by hand so the help stays within
// a terminal's width.
std::string sendFooter() {
    return "Exit status: " + status(kSendDone, "done") + ", " +
           status(kSendNoSuchEvent, "no such event at the relay") + ", " +
           status(kSendUsage, "usage") + ",\n" +
           status(kSendActionFailed, "a set or reset failed") + ", " +
           status(kSendNoAnswer, "no answer from the relay") + ",\n" +
           status(kSendCannotConfirm, "--confirm: cannot confirm") + ", " +
           status(kSendNotTaken, "--confirm: not taken (withdrawn)") + ".";
}

// Footer shared by token and link, which end with only two statuses: 0 with `printed` as its
// meaning, or kListenUsage with one line of explanation.
std::string tokenFooter(const char *printed) {
    return std::string("Exit status: ") + status(0, printed) + ", " +
           status(kListenUsage, "a bad option, or the token cannot be read or made\n(one line "
                                "says why)") +
           ".";
}

// The program's own footer writes the status numbers as literals rather than through status(), so
// it has to be edited by hand whenever one of the constants the command footers use changes.
std::string footer() {
    return "Exit statuses: see each command's --help (listen: 0 stopped on request, 1 the\n"
           "network failed, 2 a bad option or a port in use; send: 0 done, 1 no such event,\n"
           "2 usage, 3 a set or reset failed, 4 not taken, 5 cannot confirm, 6 no answer;\n"
           "token and link: 0 printed, 2 not).";
}

// Everything listen's options write to, exactly as typed; nothing in here has been checked until
// planListen reads it, so a CLI11 parse that succeeds says nothing about whether the values are
// usable.
struct ListenTexts {
    // Repeatable options: each occurrence appends one text, and the empty vector means the option
    // was not given (for addresses, the defaults apply then).
    std::vector<std::string> addresses, allow, names, mapFiles, feedback;
    // Each --map's ADDRESS=NAME, with its trigger word when that came as an
    // argument of its own.
    std::vector<std::vector<std::string>> maps;
    // Names besides the addresses and the machine's own names by which the HTTP page may be
    // opened; each is checked in planHttp.
    std::vector<std::string> httpHosts;
    // An empty value given is refused, not taken for the default.
    input::NumberArgument port{kPortOption}, rate{kRateOption}, httpPort{kHttpPortOption},
        oscqueryPort{kOscQueryPortOption};
    // Flags, false unless given; each is copied to the plan only after every check in planListen
    // has passed.
    bool reply = false, quiet = false, json = false, http = false, oscquery = false,
         noAnnounce = false, allowLocalUsers = false;
    bool check = false;                    // --check: say what listen would do, open nothing
    std::vector<std::string> announceName; // at most one
};

// A given number option's value; false with why, as "--port 65536: why".
template <class Value>
bool readNumber(const input::NumberArgument &n, Value &out, std::string &why) {
    // On success `out` holds the number and `why` is left untouched; on failure the reader's
    // reason gets the option name and typed text put in front of it.
    if (n.read(out, why))
        return true;
    why = std::string(n.option.name) + " " + n.text + ": " + why;
    return false;
}

// Reads a --map-file into `out`, refusing folders, pipes and devices before opening, and refusing
// files past kMaxMapFileBytes; any other reason comes from parseMapFile.
bool readMapFile(const std::string &path, std::vector<Mapping> &out, std::string &why) {
    // Opening a FIFO waits for a writer: the relay would hang before it listens.
    std::error_code e;
    // A status error (such as a missing file) skips both checks below, and the ifstream that
    // follows then fails with "cannot be read".
    const std::filesystem::file_status status = std::filesystem::status(path, e);
    if (!e && std::filesystem::is_directory(status)) {
        why = "is a folder, not a file";
        return false;
    }
    if (!e && !std::filesystem::is_regular_file(status)) {
        why = "is a pipe or a device, not a file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "cannot be read";
        return false;
    }
    std::string text;
    char chunk[4096];
    // read() fails on the last, partial chunk but still sets gcount, so the second condition
    // appends that tail; the next read gives gcount 0 and ends the loop.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<size_t>(in.gcount()));
        // Checked after each chunk, so a huge file stops being read once it passes the limit
        // instead of being loaded whole first.
        if (text.size() > kMaxMapFileBytes) {
            why = "larger than " + std::to_string(kMaxMapFileBytes) + " bytes";
            return false;
        }
    }
    // The loop also ends at end of file, which sets only failbit; badbit alone marks a read that
    // failed partway.
    if (in.bad()) {
        why = "cannot be read";
        return false;
    }
    return parseMapFile(text, out, why);
}

// A listen address as bytes: a zone ("fe80::1%eth0") names the interface of
// a link-local address and is left to the socket. False with why.
bool listenAddress(const std::string &text, AddressBytes &bytes, std::string &why) {
    // For "fe80::1%eth0" zone is 7 and the address part is "fe80::1"; with no '%' find gives npos
    // and substr keeps the whole text.
    const size_t zone = text.find('%');
    const std::string address = text.substr(0, zone);
    // Refused: text that is not an address, an empty zone ("fe80::1%") and a zone after an address
    // that is not link-local.
    if (!parseAddress(address, bytes) ||
        (zone != std::string::npos && (zone + 1 == text.size() || !isLinkLocal(bytes)))) {
        why = zone == std::string::npos ? "not an IPv4 or IPv6 address"
                                        : "a zone (%NAME) follows only a link-local IPv6 address";
        return false;
    }
    if (address.find(':') != std::string::npos && isIpv4Mapped(bytes)) {
        why = "an IPv4 address in IPv6 form, which an IPv6 socket of the relay never hears; "
              "give it as " +
              ipv4Text(bytes);
        return false;
    }
    return true;
}

// --allow and --address: who may send, and where the relay listens for them.
bool planAddresses(const ListenTexts &t, ListenPlan &plan, std::string &why) {
    // The defaults are used only when no --address was given; once any is given, only the given
    // ones are listened on.
    plan.addresses = t.addresses.empty() ? defaultListenAddresses() : t.addresses;
    // --allow is parsed before any address is looked at, so a bad CIDR is reported ahead of a bad
    // address.
    for (const std::string &text : t.allow) {
        Range r;
        if (!parseRange(text, r, why)) {
            why = "--allow " + text + ": " + why;
            return false;
        }
        plan.settings.allowed.push_back(r);
    }
    // With no --allow only loopback addresses can pass the check below, so the relay counts as
    // reachable from the start; with ranges, some address has to fall in one of them.
    bool reachable = plan.settings.allowed.empty();
    for (const std::string &a : plan.addresses) {
        AddressBytes bytes;
        if (!listenAddress(a, bytes, why)) {
            why = "--address " + a + ": " + why;
            return false;
        }
        if (!isLoopback(bytes) && plan.settings.allowed.empty()) {
            why = "--address " + a +
                  ": other machines could reach it; name who may send with --allow CIDR";
            return false;
        }
        for (const Range &r : plan.settings.allowed)
            reachable = reachable || reaches(r, bytes);
    }
    // A relay that no allowed sender can reach would run silently for nobody.
    if (!reachable) {
        why = "no address allowed by --allow can reach " +
              std::string(t.addresses.empty() ? "the loopback addresses listened on by default"
                                              : "any --address") +
              "; add --address with this machine's address on that network (or 0.0.0.0, ::)";
        return false;
    }
    return true;
}

// Checks each --names glob's syntax with globProblem; the first bad one stops the check, and
// matching itself happens later against settings.nameGlobs.
bool checkNames(const std::vector<std::string> &globs, std::string &why) {
    for (const std::string &g : globs) {
        const std::string problem = wl::input::globProblem(g);
        if (!problem.empty()) {
            why = "--names " + g + ": " + problem;
            return false;
        }
    }
    return true;
}

// --map and --map-file, into settings.mappings; settings.nameGlobs is set.
bool planMappings(const ListenTexts &t, RelaySettings &settings, std::string &why) {
    // A --map takes one or two arguments: "/1/push1=GO press" split by the shell gives
    // {"/1/push1=GO", "press"}, which is joined back with one space for parseMapping.
    for (const std::vector<std::string> &words : t.maps) {
        const std::string m = words.size() == 2 ? words[0] + " " + words[1] : words.at(0);
        Mapping mapping;
        // A second word that is not a trigger word is refused rather than taken as more of the
        // name, since an unquoted name with a blank arrives as two words.
        if (words.size() == 2 && words[1] != triggerWord(Trigger::Hold) &&
            words[1] != triggerWord(Trigger::Press) && words[1] != triggerWord(Trigger::Toggle)) {
            why = "--map " + m +
                  ": after ADDRESS=NAME comes hold, press or toggle (quote a name with blanks)";
            return false;
        }
        if (!parseMapping(m, mapping, why)) {
            why = "--map " + m + ": " + why;
            return false;
        }
        settings.mappings.push_back(mapping);
    }
    // Map files add to the same list after the --map options, so the count limit and the duplicate
    // check below cover both sources together.
    for (const std::string &f : t.mapFiles) {
        if (!readMapFile(f, settings.mappings, why)) {
            why = "--map-file " + f + ": " + why;
            return false;
        }
    }
    if (settings.mappings.size() > kMaxMappings) {
        why = "more than " + std::to_string(kMaxMappings) + " mappings";
        return false;
    }
    // The first address seen twice is reported, whether the two came from --map, --map-file or one
    // of each.
    std::set<std::string> seen;
    for (const Mapping &m : settings.mappings) {
        if (!seen.insert(m.address).second) {
            why = m.address + " is mapped twice";
            return false;
        }
    }
    // Uses settings.nameGlobs, which planListen sets before calling here; called without it, the
    // mappings would be checked against no globs.
    const std::string problem =
        AddressRules(settings.nameGlobs, settings.mappings).mappingProblem();
    if (!problem.empty()) {
        why = "--map " + problem;
        return false;
    }
    return true;
}

// Whether `a` becomes `b` by one letter changed, added or taken away.
bool oneLetterApart(const std::string &a, const std::string &b) {
    // Equal strings are not one letter apart, so a name whose last word is already a trigger word
    // draws no warning.
    if (a == b)
        return false;
    const std::string &shorter = a.size() <= b.size() ? a : b;
    const std::string &longer = a.size() <= b.size() ? b : a;
    // Lengths differing by two or more cannot be one edit apart; the subtraction cannot wrap since
    // longer is at least as long as shorter.
    if (longer.size() - shorter.size() > 1)
        return false;
    size_t i = 0;
    // i stops at the first differing position; the rest of the two strings must then match once
    // that one letter is skipped.
    while (i < shorter.size() && shorter[i] == longer[i])
        ++i;
    // Same length means one letter changed, so both sides skip position i; otherwise only the
    // longer skips it. "pres" against "press": i is 4, skip 0, and both compared tails are empty,
    // so true. "tggle" against "toggle": i is 1 and "ggle" matches "ggle".
    const size_t skip = longer.size() == shorter.size() ? 1 : 0;
    return shorter.compare(i + skip, std::string::npos, longer, i + 1, std::string::npos) == 0;
}

// A mapping whose name ends in a word one letter from a trigger word ("GO
// pres") was most likely meant with that trigger: the name took the word.
std::vector<std::string> mappingWarnings(const std::vector<Mapping> &mappings) {
    std::vector<std::string> warnings;
    for (const Mapping &m : mappings) {
        // end is the last non-blank letter of the name and blank the space before the last word; a
        // name of one word, or of blanks only, has no blank and is skipped.
        const size_t end = m.name.find_last_not_of(" \t");
        const size_t blank = end == std::string::npos ? end : m.name.find_last_of(" \t", end);
        if (blank == std::string::npos)
            continue;
        // For "GO pres" end is 6 and blank 2, so the word is substr(3, 4), which is "pres".
        const std::string word = m.name.substr(blank + 1, end - blank);
        for (Trigger t : {Trigger::Hold, Trigger::Press, Trigger::Toggle}) {
            const std::string trigger = triggerWord(t);
            if (!oneLetterApart(word, trigger))
                continue;
            // The name up to its last word with trailing blanks removed: "GO" here, so the hint
            // reads /1/push1=GO press.
            const std::string before = m.name.substr(0, m.name.find_last_not_of(" \t", blank) + 1);
            warnings.push_back("warning: " + text::quotedText(m.address) + " stands for " +
                               text::quotedText(m.name) + " (" + triggerWord(m.trigger) + "); if " +
                               text::quotedText(word) + " was meant as the trigger " + trigger +
                               ", write " + m.address + "=" + before + " " + trigger);
            // One warning per mapping at most; the first trigger word within one letter is the one
            // suggested.
            break;
        }
    }
    return warnings;
}

// Only checks that each --feedback target parses; the parsed address and port are dropped, and the
// texts are kept in the plan for FeedbackNet.
bool checkFeedback(const std::vector<std::string> &targets, std::string &why) {
    for (const std::string &f : targets) {
        std::string address;
        unsigned short targetPort = 0;
        if (!parseFeedbackTarget(f, address, targetPort, why)) {
            why = "--feedback " + f + ": " + why;
            return false;
        }
    }
    return true;
}

// --http and what only it may come with.
bool planHttp(const ListenTexts &t, ListenPlan &plan, std::string &why) {
    // Starts at the option's default; readNumber's result is used only if it succeeds.
    auto httpPort = static_cast<long long>(kHttpPortOption.defaultValue);
    if (!readNumber(t.httpPort, httpPort, why))
        return false;
    // The port is read before this test, so a badly written --http-port is reported for its value
    // even when --http is also missing.
    if ((t.httpPort.given() || !t.httpHosts.empty()) && !t.http) {
        why = std::string(t.httpPort.given() ? kHttpPortOption.name : "--http-host") +
              " needs --http";
        return false;
    }
    for (const std::string &h : t.httpHosts) {
        // Refuses blanks, path, port and user separators, quotes and angle brackets, so a host
        // given here has to be a bare name such as studio.local.
        if (h.empty() || h.find_first_of(" /:@\\\"'<>") != std::string::npos) {
            why = "--http-host " + h + ": a host name, such as studio.local";
            return false;
        }
    }
    plan.http = t.http;
    plan.httpPort = static_cast<unsigned short>(httpPort);
    plan.httpHosts = t.httpHosts;
    plan.httpRequestSeconds = kHttpRequestSeconds;
    return true;
}

// --oscquery, and how the relay is announced.
bool planDiscovery(const ListenTexts &t, ListenPlan &plan, std::string &why) {
    // Starts at the option's default; readNumber's result is used only if it succeeds.
    auto port = static_cast<long long>(kOscQueryPortOption.defaultValue);
    if (!readNumber(t.oscqueryPort, port, why))
        return false;
    if (t.oscqueryPort.given() && !t.oscquery) {
        why = std::string(kOscQueryPortOption.name) + " needs --oscquery";
        return false;
    }
    // TakeLast leaves at most one name, so this loop checks and takes it, or does nothing when
    // --announce-name was not given (and then the default name is made later).
    for (const std::string &name : t.announceName) {
        const std::string problem = instanceNameProblem(name);
        if (!problem.empty()) {
            why = "--announce-name " + text::quotedText(name) + ": " + problem;
            return false;
        }
        plan.announceName = name;
    }
    plan.oscquery = t.oscquery;
    plan.oscqueryPort = static_cast<unsigned short>(port);
    // Only the wish to announce is stored here; whether listen announces also depends on the
    // addresses, which plannedAnnouncement and announce check.
    plan.announce = !t.noAnnounce;
    return true;
}

// Every listen option, checked before anything listens, in the order the
// errors are reported; false with one line.
bool planListen(const ListenTexts &t, ListenPlan &plan, std::string &why) {
    // Checks run in this order and stop at the first failure, so a command line with several
    // mistakes reports only the earliest: addresses, port, names, mappings, rate, feedback, HTTP,
    // discovery.
    auto port = static_cast<long long>(kPortOption.defaultValue);
    if (!planAddresses(t, plan, why) || !readNumber(t.port, port, why) || !checkNames(t.names, why))
        return false;
    plan.port = static_cast<unsigned short>(port);
    // Must be set before planMappings, whose mappingProblem check reads settings.nameGlobs.
    plan.settings.nameGlobs = t.names;
    // Starts at the option's default; readNumber's result is used only if it succeeds.
    plan.settings.rate = kRateOption.defaultValue;
    if (!planMappings(t, plan.settings, why) || !readNumber(t.rate, plan.settings.rate, why) ||
        !checkFeedback(t.feedback, why) || !planHttp(t, plan, why) || !planDiscovery(t, plan, why))
        return false;
    // Warnings are computed only once every check has passed; they don't make the plan fail, and
    // listen logs them, or --check appends them.
    plan.warnings = mappingWarnings(plan.settings.mappings);
    plan.allowTexts = t.allow;
    plan.allowLocalUsers = t.allowLocalUsers;
    plan.settings.reply = t.reply;
    plan.quiet = t.quiet;
    plan.json = t.json;
    plan.feedback = t.feedback;
    return true;
}

// Declared ahead so checkedNote can reuse the same wording as the running relay's start line; both
// are defined further down.
std::string listeningNote(const ListenPlan &plan, const std::vector<std::string> &listening,
                          std::optional<bool> usersTold);
std::string plannedAnnouncement(const ListenPlan &plan);

// --check's line: what listen would do, in the words of its first log line.
std::string checkedNote(const ListenPlan &plan) {
    std::vector<std::string> where;
    for (const std::string &a : plan.addresses) {
        const std::string host = a.find(':') == std::string::npos ? a : "[" + a + "]";
        where.push_back(host + ":" + std::to_string(plan.port));
    }
    std::string note = "farcuerelay listen: options checked, nothing opened; would be " +
                       listeningNote(plan, where, std::nullopt);
    if (plan.http)
        note += "; HTTP on port " + std::to_string(plan.httpPort);
    if (plan.oscquery)
        note += "; OSCQuery on port " + std::to_string(plan.oscqueryPort);
    note += "; Zeroconf: " + plannedAnnouncement(plan);
    for (const std::string &w : plan.warnings)
        note += "\n" + w;
    return note;
}

// A CommandLine that ends the program: status to return and text to print, with textIsError
// telling the caller whether it goes to the error stream.
CommandLine exitWith(int status, std::string text, bool error) {
    CommandLine c;
    c.status = status;
    c.text = std::move(text);
    c.textIsError = error;
    return c;
}

// A CommandLine for one command, with that command's fields left for the caller to fill.
CommandLine commandOf(CommandLine::Command command) {
    CommandLine c;
    c.command = command;
    return c;
}

// The listen subcommand: its options write into t, and read() turns t into a plan or an exit.
struct ListenCommand {
    ListenTexts t;
    CLI::App *app = nullptr;

    // CLI11 owns the subcommand and the App pointer stays valid as long as `program` does; the
    // option bindings point into t, so this object must outlive the parse.
    explicit ListenCommand(CLI::App &program) {
        app = program.add_subcommand(
            "listen", "serve OSC until stopped, one log line per decision on standard output");
        app->footer(listenFooter());
        addWhereAndWho();
        addWhat();
        addHttp();
        addDiscovery();
        app->add_flag("--quiet", t.quiet, "log only what went wrong");
        app->add_flag("--json", t.json, "log one JSON object a line");
        app->add_flag("--check", t.check,
                      "check the options (map files read) and say in one line what listen would "
                      "do, opening nothing: status 0, or 2 with the error");
    }

    // Where it listens, and who may send what.
    void addWhereAndWho() {
        // allow_extra_args(false) makes each --address take one word, so a positional cannot be
        // swallowed; several addresses need the option repeated.
        app->add_option("--address", t.addresses,
                        "listen on this address (repeatable; default 127.0.0.1 and ::1); any "
                        "other than loopback needs --allow")
            ->type_name("ADDRESS")
            ->allow_extra_args(false);
        t.port.add(*app);
        app->add_option("--allow", t.allow,
                        "senders allowed, such as 192.168.1.0/24 or fd00::/8 (repeatable; "
                        "default loopback only)")
            ->type_name("CIDR")
            ->allow_extra_args(false);
        app->add_flag("--allow-local-users", t.allowLocalUsers,
                      "also carry out what other users' programs on this machine send (by "
                      "default only the relay's own user's)");
        app->add_option("--names", t.names,
                        "only event names matching GLOB (* ? [...]) may be touched (repeatable)")
            ->type_name("GLOB")
            ->allow_extra_args(false);
    }

    // What a message does, how often, and who hears of it.
    void addWhat() {
        // expected(1, 2) lets a trigger word follow ADDRESS=NAME as its own argument; planMappings
        // checks that second word.
        app->add_option("--map", t.maps,
                        "an address that stands for an event: a press sets it, a release resets "
                        "it (hold, the default) or is ignored (press), or a press flips it "
                        "(toggle) (repeatable)")
            ->type_name("ADDRESS=NAME [hold|press|toggle]")
            ->expected(1, 2)
            ->allow_extra_args(false);
        app->add_option("--map-file", t.mapFiles,
                        "ADDRESS=NAME [hold|press|toggle] lines, # comments (repeatable)")
            ->type_name("FILE")
            ->allow_extra_args(false);
        // Sets settings.reply; per the start line, farcuerelay send is answered even without it.
        app->add_flag("--reply", t.reply,
                      "answer each message with /farcue/done or /farcue/error (farcuerelay "
                      "send is answered without it)");
        t.rate.add(*app);
        app->add_option("--feedback", t.feedback,
                        "send each event's state to this UDP port of a control surface "
                        "(repeatable)")
            ->type_name("ADDRESS:PORT")
            ->allow_extra_args(false);
    }

    // Registers --http, --http-port and --http-host; planHttp refuses the latter two without
    // --http.
    void addHttp() {
        app->add_flag("--http", t.http,
                      "also serve the HTTP API and the remote page (every request needs the "
                      "token: farcuerelay token)");
        t.httpPort.add(*app);
        app->add_option("--http-host", t.httpHosts,
                        "a name the page may be opened by besides the addresses (repeatable)")
            ->type_name("NAME")
            ->allow_extra_args(false);
    }

    // Registers --oscquery, --oscquery-port, --announce-name and --no-announce; planDiscovery
    // refuses --oscquery-port without --oscquery.
    void addDiscovery() {
        app->add_flag("--oscquery", t.oscquery,
                      "also serve OSCQuery: the live events as a tree of OSC addresses, their "
                      "values over a WebSocket (read only)");
        t.oscqueryPort.add(*app);
        app->add_option("--announce-name", t.announceName,
                        "the name the relay is announced and known by (default \"Farcue relay on "
                        "HOST\")")
            ->type_name("NAME")
            ->expected(1)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
            ->allow_extra_args(false);
        app->add_flag("--no-announce", t.noAnnounce,
                      "never announce the relay by Zeroconf (it is only when it listens beyond "
                      "loopback)");
    }

    // Returns the listen command with its plan, or a usage exit with one line; with --check a good
    // plan ends here too, with status 0 and the note printed as normal output.
    CommandLine read() const {
        CommandLine c = commandOf(CommandLine::Command::Listen);
        std::string why;
        if (!planListen(t, c.listen, why))
            return exitWith(kListenUsage, "farcuerelay listen: " + why, true);
        if (t.check)
            return exitWith(0, checkedNote(c.listen) + "\n", false);
        return c;
    }
};

// The token subcommand: one flag, and read() passes it on as newToken for runToken.
struct TokenCommand {
    bool renew = false;
    CLI::App *app = nullptr;

    explicit TokenCommand(CLI::App &program) {
        app = program.add_subcommand("token", "print the HTTP token, made on first use");
        app->footer(tokenFooter("the token printed"));
        app->add_flag("--new", renew, "replace it with a new one (open pages need the new one)");
    }

    CommandLine read() const {
        CommandLine c = commandOf(CommandLine::Command::Token);
        c.newToken = renew;
        return c;
    }
};

// A host for a link: an IPv4 or IPv6 address ("[...]" taken off) or a host
// name; false with why.
bool linkHost(const std::string &text, std::string &host, std::string &why) {
    // "[fe80::1]" loses its brackets; the size test leaves "[]" as it is, which then fails as both
    // an address and a name.
    host = text.size() > 2 && text.front() == '[' && text.back() == ']'
               ? text.substr(1, text.size() - 2)
               : text;
    AddressBytes bytes;
    if (parseAddress(host, bytes)) {
        if (bytes == AddressBytes{} ||
            bytes == AddressBytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}) {
            why = "a phone cannot open " + host + "; give this machine's address on its network";
            return false;
        }
        return true;
    }
    // A host name: 1 to 253 letters, digits, dots and hyphens, not starting with a hyphen or dot;
    // labels are not checked one by one.
    const bool name = !host.empty() && host.size() <= 253 && host.front() != '-' &&
                      host.front() != '.' &&
                      host.find_first_not_of(
                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") ==
                          std::string::npos;
    if (!name)
        why = "an IPv4 or IPv6 address or a host name, such as 192.168.1.20 or studio.local";
    return name;
}

// The link subcommand: an optional ADDRESS and a port for the page, turned by read() into
// LinkOptions for runLink.
struct LinkCommand {
    std::string address;
    input::NumberArgument httpPort{kLinkPortOption};
    CLI::App *app = nullptr;

    explicit LinkCommand(CLI::App &program) {
        app = program.add_subcommand(
            "link", "print the remote page's link with its token, for a phone or a browser");
        app->add_option("ADDRESS", address,
                        "the relay's address or name as the phone reaches it (default: this "
                        "machine's first network address)");
        httpPort.add(*app);
        app->footer(tokenFooter("the link printed"));
    }

    // The port is checked before the address, and an empty address stays empty so runLink picks a
    // host itself.
    CommandLine read() const {
        CommandLine c = commandOf(CommandLine::Command::Link);
        auto port = static_cast<long long>(kLinkPortOption.defaultValue);
        std::string why;
        if (!readNumber(httpPort, port, why))
            return exitWith(kListenUsage, "farcuerelay link: " + why, true);
        c.link.port = static_cast<unsigned short>(port);
        if (!address.empty() && !linkHost(address, c.link.host, why))
            return exitWith(kListenUsage, "farcuerelay link: " + address + ": " + why, true);
        return c;
    }
};

// The send subcommand: HOST, NAME and the actions, plus --tcp, a timeout and --confirm, gathered
// into SendOptions.
struct SendCommand {
    SendOptions s;
    input::NumberArgument timeout{kSendTimeoutOption};
    input::NumberArgument confirm{kSendConfirmOption};
    std::vector<std::string> rest;
    CLI::App *app = nullptr;

    explicit SendCommand(CLI::App &program) {
        app = program.add_subcommand(
            "send",
            "farcuesend's actions (s, r, dN) carried out by a relay; waits for its answers");
        app->add_option("HOST[:PORT]", s.host,
                        "the relay (port " + std::to_string(kDefaultPort) +
                            " unless given; [IPv6]:PORT)")
            ->required();
        app->add_option("NAME", s.name, "the event name")->required();
        app->add_option("ACTION", rest, "s set, r reset, dN wait N ms")->required();
        app->add_flag("--tcp", s.tcp, "over TCP instead of UDP");
        app->footer(sendFooter());
        timeout.add(*app);
        confirm.add(*app);
        // After the first positional, every later word counts as positional, which is why options
        // written after HOST land in rest and are caught in read().
        app->positionals_at_end();
    }

    CommandLine read() {
        // Words after HOST are actions, which skip what is not one: an option
        // there would be ignored without a word.
        for (const std::string &word : rest) {
            // rfind(name, 0) == 0 is a prefix test, so "--timeout=5" as well as "--timeout" is
            // caught after HOST.
            if (word == "--tcp" || word.rfind(kSendTimeoutOption.name, 0) == 0 ||
                word.rfind(kSendConfirmOption.name, 0) == 0)
                return exitWith(kSendUsage,
                                "farcuerelay send: " + word + ": options go before HOST", true);
        }
        s.actions = rest;
        std::string why;
        long long confirmMs = 0;
        // The timeout is read straight into SendOptions; confirm goes through a long long and is
        // then narrowed to int32_t.
        if (!readNumber(timeout, s.timeoutSeconds, why) || !readNumber(confirm, confirmMs, why))
            return exitWith(kSendUsage, "farcuerelay send: " + why, true);
        s.confirmMs = static_cast<int32_t>(confirmMs);
        CommandLine c = commandOf(CommandLine::Command::Send);
        c.send = s;
        return c;
    }
};

// Parses the command line into the commands' options: false when the
// program ends here (help, version, a command line that does not parse),
// with what to show in `ended`.
bool parse(CLI::App &app, int argc, const char *const argv[], CommandLine &ended) {
    // No arguments at all print the help as an error with kSendUsage, not the status CLI11 would
    // choose.
    if (argc < 2) {
        ended = exitWith(kSendUsage, app.help(), true);
        return false;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        std::ostringstream out, err;
        const int status = app.exit(e, out, err);
        ended = exitWith(status, out.str(), false);
        return false;
    } catch (const CLI::ParseError &e) {
        std::string where = "farcuerelay";
        for (const CLI::App *sub : app.get_subcommands())
            where += " " + sub->get_name();
        ended =
            exitWith(kListenUsage, where + ": " + e.what() + " (see " + where + " --help)", true);
        return false;
    }
    return true;
}

} // namespace

// All four command objects are built before parsing, since their options must be registered on
// app, and they live until one of them has been read.
CommandLine parseCommandLine(int argc, const char *const argv[]) {
    CLI::App app{"Receives OSC over UDP and TCP and sets or resets Farcue In events; sends\n"
                 "farcuesend's actions to such a relay on another machine.",
                 "farcuerelay"};
    input::frameProgram(app, std::string("farcuerelay ") + FARCUE_VERSION, footer());
    ListenCommand listen{app};
    TokenCommand token{app};
    LinkCommand link{app};
    SendCommand send{app};

    CommandLine ended;
    if (!parse(app, argc, argv, ended))
        return ended;
    // At most one subcommand is parsed; listen, token and link are asked in turn, and send is read
    // when none of them was.
    if (listen.app->parsed())
        return listen.read();
    if (token.app->parsed())
        return token.read();
    if (link.app->parsed())
        return link.read();
    return send.read();
}

namespace {

// Joins items with ", ", each passed through `each`; an empty list gives an empty string, which
// callers treat as "none given".
std::string commaList(const std::vector<std::string> &items,
                      const std::function<std::string(const std::string &)> &each) {
    std::string list;
    for (const std::string &item : items)
        list += (list.empty() ? "" : ", ") + each(item);
    return list;
}

// Passes an item through unchanged, for commaList where nothing is added.
std::string asIs(const std::string &text) { return text; }

// The start line shows this many mappings at most; --check says the same.
constexpr size_t kMappingsShown = 20;

// "2 mappings (/1/push1 = "GO", press; /1/fader1 = "Lights", hold)".
std::string mappingsNote(const std::vector<Mapping> &mappings) {
    // "1 mapping" but "0 mappings" and "2 mappings"; with none the note ends here without
    // parentheses.
    std::string note =
        std::to_string(mappings.size()) + " mapping" + (mappings.size() == 1 ? "" : "s");
    // At most kMappingsShown listed: 25 mappings give 20 in the parentheses and then "; and 5
    // more" before the closing one.
    for (size_t i = 0; i < mappings.size() && i < kMappingsShown; ++i)
        note += (i == 0 ? " (" : "; ") + mappings[i].address + " = " +
                text::quotedText(mappings[i].name) + ", " + triggerWord(mappings[i].trigger);
    if (mappings.size() > kMappingsShown)
        note += "; and " + std::to_string(mappings.size() - kMappingsShown) + " more";
    return mappings.empty() ? note : note + ")";
}

// What listen will do, in one line: where, for whom, on what, and whether it
// answers. `usersTold`: whether the system tells the relay which user sent
// (not known before anything is opened).
std::string listeningNote(const ListenPlan &plan, const std::vector<std::string> &listening,
                          std::optional<bool> usersTold) {
    const std::string allowed = commaList(plan.allowTexts, asIs);
    const std::string names = commaList(plan.settings.nameGlobs,
                                        [](const std::string &g) { return text::quotedText(g); });
    // Four cases: --allow-local-users allows them; no answer yet (the --check case) says they are
    // refused where the system tells; an answer of true means refused; false means this system
    // cannot tell, so they are allowed.
    const char *otherUsers = plan.allowLocalUsers ? "allowed (--allow-local-users)"
                             : !usersTold         ? "refused where the system tells who sent"
                             : *usersTold         ? "refused"
                                                  : "allowed (this system cannot tell them)";
    return "listening on " + commaList(listening, asIs) +
           " (UDP and TCP); senders allowed: " + (allowed.empty() ? "this machine only" : allowed) +
           "; other users' programs on this machine: " + otherUsers +
           "; names: " + (names.empty() ? "any" : names) + "; " +
           mappingsNote(plan.settings.mappings) + "; " +
           (plan.settings.reply ? "answers" : "answers farcuerelay send only (no --reply)");
}

// The names the relay goes by: its instance name (HOST_INFO, Zeroconf), and
// this machine's names that a Host may give.
struct Discovery {
    std::string name;
    std::vector<std::string> hostNames;
};

// The instance name is --announce-name, or defaultInstanceName of the host name, given an empty
// string when the host name cannot be read.
Discovery discoveryOf(const ListenPlan &plan) {
    asio::error_code e;
    const std::string host = asio::ip::host_name(e);
    Discovery d;
    d.name = !plan.announceName.empty() ? plan.announceName
                                        : defaultInstanceName(e ? std::string() : host);
    if (!e && !host.empty()) {
        // The first label: "studio.example.org" gives "studio", and the names become the full
        // name, "studio" and "studio.local"; a name with no dot makes the label the whole name.
        const std::string label = host.substr(0, host.find('.'));
        // runListen depends on the .local name being last.
        d.hostNames = {host, label, label + ".local"};
    }
    return d;
}

// What listen will do about Zeroconf, before any responder is asked.
std::string plannedAnnouncement(const ListenPlan &plan) {
    // Gives the Zeroconf text for the start line without asking any responder: refused by
    // --no-announce, loopback only, or the services that would be announced.
    if (!plan.announce)
        return "not announced (--no-announce)";
    if (!listensBeyondLoopback(plan.addresses))
        return "not announced (it listens on loopback only)";
    // A port of 0 goes in for OSCQuery or HTTP when that service is not served.
    const Announcement a =
        announcementOf(discoveryOf(plan).name, plan.port, plan.oscquery ? plan.oscqueryPort : 0,
                       plan.http ? plan.httpPort : 0);
    return "would announce " + servicesText(a);
}

// Starts announcing where the relay is to be found by name; what the start
// line says of it.
std::string announce(const ListenPlan &plan, const Announcement &announcement,
                     Announcer &announcer) {
    // When nothing is to be announced, the same text --check prints is returned and the announcer
    // is never started.
    if (!plan.announce || !listensBeyondLoopback(plan.addresses))
        return plannedAnnouncement(plan);
    std::string why;
    // Announcing falls through to the text below; the two other results return their reason, with
    // Waiting saying the announcement comes later by itself.
    switch (announcer.start(announcement, why)) {
    case Announcer::Start::Announcing:
        break;
    case Announcer::Start::Waiting:
        return "not announced yet: " + why + " (announced once it runs)";
    case Announcer::Start::Unavailable:
        return "not announced: " + why;
    }
    return "announcing " + text::quotedText(announcement.name) + ": " + servicesText(announcement);
}

// What a relay that was stopped did, in one line.
std::string stoppedNote(const RelayCounts &n) {
    return "stopped: " + std::to_string(n.packets) + " packets read, " +
           std::to_string(n.messages) + " messages, " + std::to_string(n.done) + " carried out, " +
           std::to_string(n.ignored) + " releases ignored, " + std::to_string(n.noSuchEvent) +
           " no such event, " + std::to_string(n.failed) + " failed, " + std::to_string(n.refused) +
           " refused, " + std::to_string(n.malformed) + " malformed, " + std::to_string(n.dropped) +
           " dropped";
}

} // namespace

// Prints the token on standard output, making a new one with --new; any failure comes back in
// error with the usage status, and nothing is printed.
int runToken(bool renew, std::string &error) {
    std::string token;
    if (!(renew ? renewToken(token, error) : loadToken(token, error))) {
        error = "farcuerelay token: " + error;
        return kListenUsage;
    }
    std::printf("%s\n", token.c_str());
    return 0;
}

// The token has to exist already: loadToken failing returns kListenUsage with nothing in link.
int runLink(const LinkOptions &options, std::string &link, std::string &note, std::string &error) {
    std::string token;
    if (!loadToken(token, error)) {
        error = "farcuerelay link: " + error;
        return kListenUsage;
    }
    std::string host = options.host;
    if (host.empty()) {
        // With no ADDRESS, the hosts a phone could use are computed as if the relay listened on
        // every address, with no --allow ranges and no extra host names, and the first one is
        // taken.
        const PhoneHosts phone =
            phoneHosts({"0.0.0.0", "::"}, platform::machineAddresses(), {}, {});
        if (phone.hosts.empty()) {
            host = "127.0.0.1";
            note = "farcuerelay link: this machine has no network address; the link opens the "
                   "page on this machine only";
        } else {
            host = phone.hosts.front();
        }
    }
    // The token goes after '#', which a browser does not send in its request, so the page reads it
    // itself.
    link = pageAddress(host, options.port) + "#" + token;
    return 0;
}

// The page addresses for the start line; the token is written into them only when the log goes to
// a terminal, so a log file or pipe never holds it.
std::string httpStartNote(const std::vector<std::string> &listening, const std::string &token,
                          bool terminal) {
    const std::string pages = commaList(listening, [&](const std::string &a) {
        return "http://" + a + "/" + (terminal ? "#" + token : "");
    });
    return "HTTP on " + pages +
           (terminal ? " (the part after # is the token; keep it to yourself)"
                     : " (the page needs the token after #, which this log leaves out: "
                       "farcuerelay link prints the whole link, farcuerelay token the token)");
}

int runListen(const ListenPlan &plan, asio::io_context &io, std::FILE *logOut,
              const std::function<void(const std::vector<std::string> &)> &started,
              std::string &error, std::string *page,
              const std::function<void(const std::string &)> &announced) {
    // The token is loaded before any socket is opened, so a token that cannot be read ends listen
    // with the usage status and nothing opened.
    HttpSettings http;
    if (plan.http && !loadToken(http.token, error)) {
        error = "farcuerelay listen: " + error;
        return kListenUsage;
    }
    DecisionLog log(logOut, plan.json, plan.quiet);
    OscServer server(io, log);
    // The OSC sockets are opened first; a port already in use ends listen here with kListenUsage.
    if (!server.open(plan.addresses, plan.port, error)) {
        error = "farcuerelay listen: " + error;
        return kListenUsage;
    }
    SystemEventChannel channel;
    LiveWatch watch(channel); // one look serves the feedback, the HTTP streams and OSCQuery
    // The machine's own names open the page too, as they open OSCQuery: a
    // browser on the network most likely types one of them.
    const Discovery discovery = discoveryOf(plan);
    http.hosts = plan.httpHosts;
    http.hosts.insert(http.hosts.end(), discovery.hostNames.begin(), discovery.hostNames.end());
    http.phone = phoneHosts(plan.addresses, platform::machineAddresses(), plan.settings.allowed,
                            plan.httpHosts);
    // Beyond loopback the relay is announced as NAME.local, which phones
    // resolve: offered after the addresses.
    if (!http.phone.hosts.empty() && !discovery.hostNames.empty() &&
        std::find(http.phone.hosts.begin(), http.phone.hosts.end(), discovery.hostNames.back()) ==
            http.phone.hosts.end())
        http.phone.hosts.push_back(discovery.hostNames.back());
    http.page = remotePage();
    http.requestSeconds = plan.httpRequestSeconds;
    std::unique_ptr<HttpServer> httpServer;
    if (plan.http) {
        httpServer = std::make_unique<HttpServer>(io, channel, watch, log, http);
        if (!httpServer->open(plan.addresses, plan.httpPort, error)) {
            error = "farcuerelay listen: " + error;
            return kListenUsage;
        }
    }
    // Which user of this machine sent: unless --allow-local-users, where the
    // system tells.
    std::unique_ptr<LocalUsers> localUsers;
    std::string untold;
    if (!plan.allowLocalUsers) {
        std::unique_ptr<SocketOwners> owners = checkedSocketOwners(untold);
        if (owners != nullptr)
            localUsers = std::make_unique<LocalUsers>(std::move(owners), kSenderUserSeconds,
                                                      kMaxSenderUsers);
    }
    std::unique_ptr<OscQueryServer> oscQuery;
    if (plan.oscquery) {
        // HOST_INFO carries the instance name and the OSC port actually opened, which
        // server.port() gives.
        OscQuerySettings settings{
            {discovery.name, server.port()}, discovery.hostNames, plan.httpRequestSeconds};
        oscQuery = std::make_unique<OscQueryServer>(io, watch, log, settings);
        if (!oscQuery->open(plan.addresses, plan.oscqueryPort, error)) {
            error = "farcuerelay listen: " + error;
            return kListenUsage;
        }
    }
    // Gives the OSC server the HTTP port actually opened; this has to come after httpServer->open.
    if (httpServer)
        server.setHttpPort(httpServer->port());
    // Objects declared here are destroyed in reverse order on return, so the relay and its timers
    // go before the channel, watch, servers and localUsers whose addresses they were given.
    Clock clock;
    Relay relay(plan.settings, channel, clock, log, &server.replies());
    relay.setLocalUsers(localUsers.get());
    ConfirmTimer confirmTimer(io, relay, log);
    FeedbackNet feedbackNet(io, server, log, plan.feedback);
    // Feedback is turned on only when --feedback named a target; it is handed to the relay as its
    // control below.
    Feedback feedback(watch, plan.settings.mappings, feedbackNet, !plan.feedback.empty());
    WatchTimer watchTimer(io, watch, log);
    relay.setControl(&feedback);
    for (const std::string &w : plan.warnings)
        log.note(w);
    const Announcement announcement =
        announcementOf(discovery.name, server.port(), oscQuery ? oscQuery->port() : 0,
                       httpServer ? httpServer->port() : 0);
    // Each announcer line is logged and flushed at once, and `announced` gets the line without its
    // first word.
    Announcer announcer(io, [&](const std::string &line, bool) {
        log.note(line);
        log.flush();
        if (announced)
            announced(line.substr(line.find(' ') + 1));
    });
    // Started before the start line is logged, so that line can say what happened to the
    // announcement.
    const std::string zeroconf = announce(plan, announcement, announcer);
    log.note(listeningNote(plan, server.listening(), localUsers != nullptr) +
             "; Zeroconf: " + zeroconf);
    // The reason comes from checkedSocketOwners; this note is logged only when the relay falls
    // back to taking every local user.
    if (!plan.allowLocalUsers && localUsers == nullptr)
        log.note("this system does not tell which user's program sent a message (" + untold +
                 "): programs of every user of this machine may send");
    if (announced)
        announced(zeroconf);
    if (httpServer) {
        log.note(httpStartNote(httpServer->listening(), http.token, platform::isTerminal(logOut)));
        // The page link given back to the caller uses the first HTTP listening address and always
        // includes the token.
        if (page != nullptr)
            *page = "http://" + httpServer->listening().front() + "/#" + http.token;
    }
    if (oscQuery)
        log.note("OSCQuery on " + commaList(oscQuery->listening(), asIs) +
                 " (read only: HOST_INFO, the tree of the live events, LISTEN over a WebSocket)");
    // Called with the bound addresses before any server starts taking messages.
    started(server.listening());
    server.start(relay);
    if (httpServer)
        httpServer->start(relay);
    if (oscQuery)
        oscQuery->start(relay);
    watchTimer.start();
    try {
        // Blocks until the io_context runs out of work or is stopped; an exception from a handler
        // ends listen with kListenFailed.
        io.run();
    } catch (const std::exception &e) {
        error = std::string("farcuerelay listen: ") + e.what();
        log.note("stopped: " + std::string(e.what()));
        return kListenFailed;
    }
    // Reached only when io.run returns normally, and logs the relay's counts before returning
    // kListenStopped.
    log.note(stoppedNote(relay.counts()));
    return kListenStopped;
}

} // namespace wl::relay
