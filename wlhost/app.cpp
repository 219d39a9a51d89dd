/*
 * Builds the wlhost command line out of four subcommand structs. Each struct registers its options
 * on the shared CLI::App in its constructor, and later, in run(), it reads the typed numbers and
 * passes its options to the command code. runProgram constructs all four before parse, so every
 * subcommand exists when CLI11 reads argv. parse either ends the program with a status or returns
 * -1, and then the subcommand that was parsed runs. The info, run and validate statuses pass
 * through withOutputDelivered, so a failed write to standard output still shows in the exit
 * status.
 */
#include "wlhost/app.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "farcue_version.h"

#include "userinput/cli.h"
#include "wlhost/commands.h"
#include "wlhost/exit_status.h"
#include "wlhost/load_library.h"
#include "wlhost/number_options.h"
#include "wlhost/platform.h"
#include "wlhost/validate/validate_command.h"
#include "wlhost/wav_writer.h"

namespace wl::host {

namespace {

// A given number option's value (number_options.h); false after reporting
// why it does not fit.
template <class Value> bool read(const input::NumberArgument &n, Value &out) {
    // The argument parses its own typed text by the numbers.h rule; on failure the error line
    // names the option and the text in quotes, followed by the reason the reader gave.
    std::string why;
    if (n.read(out, why))
        return true;
    reportError(std::string(n.option.name) + " \"" + n.text + "\"", why);
    return false;
}

// Runs `command` on the library at `path`, once it is loaded; a library that
// cannot be loaded has said why, and its status is the result.
template <class Command> int withLibrary(const std::string &path, Command command) {
    // Only a failed load writes status, because loadOrReport leaves it untouched on success; so
    // kExitOk here is never returned by itself, only the load status or the command's own.
    int status = kExitOk;
    const auto library = loadOrReport(path, status);
    return library != nullptr ? command(*library) : status;
}

// Each command's help ends with the exit statuses that command can give,
// each numbered by the value the code returns.
const char kStatusHeader[] = "Exit status: ";

// "3 load"
std::string status(int code, const char *meaning) { return std::to_string(code) + " " + meaning; }

// "128+N ended by signal N"
std::string bySignal(const char *meaning) {
    // With kExitSignalBase at 128 this gives, for example, "128+N ended by signal N".
    return std::to_string(kExitSignalBase) + "+N " + meaning;
}

// The top-level help lists every status, while each subcommand's footer lists only the ones that
// command can return.
std::string programFooter() {
    return kStatusHeader + status(kExitOk, "done") + ", " +
           status(kExitCasesFailed, "validate found failures") + ", " +
           status(kExitUsage, "usage") + ", " + status(kExitLoad, "load") + ",\n" +
           status(kExitSymbols, "exports") + ", " + status(kExitInstance, "instance or pin value") +
           ", " + status(kExitOutput, "output file") + ", " + bySignal("ended by signal N") + ".";
}

// Ties the info subcommand to its options: the constructor registers it, and run() loads the
// library and calls infoCommand.
struct InfoCommand {
    InfoOptions options;
    CLI::App *app = nullptr;

    explicit InfoCommand(CLI::App &program) {
        app = program.add_subcommand("info", "the module types and their pins, as the "
                                             "library describes them");
        // There is no kExitCasesFailed here, since only validate runs cases.
        app->footer(kStatusHeader + status(kExitOk, "done") + ", " + status(kExitUsage, "usage") +
                    ", " + status(kExitLoad, "load") + ", " + status(kExitSymbols, "exports") +
                    ",\n" + status(kExitInstance, "no instance") + ", " +
                    status(kExitOutput, "standard output cannot be written") + ".");
        // required() makes CLI11 throw a RequiredError when LIBRARY is absent, which parse turns
        // into its own message.
        app->add_option("LIBRARY", options.library, "the module library")->required();
        app->add_flag("--json", options.json, "one JSON object instead of text");
    }

    int run() {
        return withLibrary(options.library, [&](const auto &l) { return infoCommand(options, l); });
    }
};

struct RunCommand {
    RunOptions options;
    // Each holds its option's declaration from number_options.h and registers itself with add();
    // its value is read only in run(), after parsing.
    input::NumberArgument rate{kRateOption}, block{kBlockOption}, seconds{kRunSecondsOption};
    // Kept so that run() can ask count(), which tells whether an option was given at all, whatever
    // string the field holds.
    CLI::Option *wav = nullptr, *plot = nullptr, *marks = nullptr;
    CLI::App *app = nullptr;

    explicit RunCommand(CLI::App &program) {
        app = program.add_subcommand(
            "run", "one instance processing blocks; prints each change of an output as it happens");
        app->footer(kStatusHeader + status(kExitOk, "done") + ", " + status(kExitUsage, "usage") +
                    ", " + status(kExitLoad, "load") + ", " + status(kExitSymbols, "exports") +
                    ",\n" + status(kExitInstance, "instance or pin value") + ", " +
                    status(kExitOutput, "output file") + ", " +
                    bySignal("ended at once by signal N\n(a second Ctrl-C, or SIGTERM)") + ".");
        app->add_option("LIBRARY", options.library, "the module library")->required();
        rate.add(*app);
        block.add(*app);
        // With allow_extra_args(false) each --pin takes exactly one NAME=VALUE, so several pins
        // need --pin repeated.
        app->add_option("--pin", options.pins,
                        "an input's value: a number (sample stream), a listed label or value "
                        "(list) or any text; repeatable")
            ->type_name("\"NAME=VALUE\"")
            ->allow_extra_args(false);
        seconds.add(*app);
        auto *realtime =
            app->add_flag("--realtime", options.realtime, "pace the blocks to the clock");
        app->add_flag("--json", options.json, "one JSON object per change instead of text");
        wav = app->add_option("--wav", options.wav,
                              wavAvailable() ? "write the outputs to a 32-bit float WAV file (- "
                                               "for standard output; the change lines then go to "
                                               "standard error)"
                                             : "write the outputs to a WAV file: not in this "
                                               "build (it needs libsndfile)")
                  ->type_name("FILE");
        plot = app->add_option("--plot", options.plot,
                               "draw the outputs over time into a PNG file (- as for --wav)")
                   ->type_name("FILE.png");
        // With needs(), CLI11 rejects --marks unless both --plot and --realtime are also on the
        // command line.
        marks = app->add_option("--marks", options.marks,
                                "mark the plot where a line of FILE says, read once the run ends: "
                                "\"SECONDS LABEL\", SECONDS by the system clock (date +%s.%N)")
                    ->type_name("FILE")
                    ->needs(plot)
                    ->needs(realtime);
    }

    int run() {
        // Whole options are read as long long and narrowed to int afterwards; this fits, since
        // kBlockOption's range ends at 1 << 20.
        long long blockValue = options.block;
        // The || stops at the first number that fails, so only one error line is printed even when
        // several options are bad.
        if (!read(rate, options.rate) || !read(block, blockValue) ||
            !read(seconds, options.seconds))
            return kExitUsage;
        options.block = static_cast<int>(blockValue);
        // Only the '=' is checked here; the name and the value are not looked at.
        for (const auto &assignment : options.pins) {
            if (assignment.find('=') == std::string::npos) {
                reportError("--pin \"" + assignment + "\"", "expected NAME=VALUE");
                return kExitUsage;
            }
        }
        options.wavGiven = wav->count() > 0;
        options.plotGiven = plot->count() > 0;
        options.marksGiven = marks->count() > 0;
        // A single "-" is accepted, but two would put both files on one standard output, so this
        // combination is rejected before the library is loaded.
        if (options.wavGiven && options.plotGiven && options.wav == "-" && options.plot == "-") {
            reportError("--wav \"-\" --plot \"-\"", "only one output can go to standard output");
            return kExitUsage;
        }
        return withLibrary(options.library, [&](const auto &l) { return runCommand(options, l); });
    }
};

struct ValidateCommand {
    ValidateOptions options;
    input::NumberArgument seed{kSeedOption}, repeat{kRepeatOption}, seconds{kCaseSecondsOption},
        timeout{kCaseTimeoutOption};
    CLI::Option *junit = nullptr, *rates = nullptr, *blocks = nullptr;
    CLI::App *app = nullptr;

    explicit ValidateCommand(CLI::App &program) {
        app = program.add_subcommand(
            "validate", "checks the library case by case, each case in a child process");
        app->footer(kStatusHeader + status(kExitOk, "every case passed") + ", " +
                    status(kExitCasesFailed, "some case failed, crashed or\ntimed out") + ", " +
                    status(kExitUsage, "usage") + ", " + status(kExitLoad, "load") + ", " +
                    status(kExitSymbols, "exports") + ", " + status(kExitOutput, "output file") +
                    ", " + bySignal("stopped by\nsignal N") + ".");
        app->add_option("LIBRARY", options.library, "the module library")->required();
        seed.add(*app);
        app->add_option("--case", options.cases,
                        "only the cases whose names match PATTERN (* ? [...]); repeatable")
            ->type_name("PATTERN")
            ->allow_extra_args(false);
        app->add_flag("--list", options.list, "name the cases instead of running them");
        repeat.add(*app);
        rates = app->add_option("--rates", options.rates,
                                "the processing cases' sample rates, a comma list of " +
                                    input::rangeText(kRateOption) + " Hz (default: a sweep)")
                    ->type_name("HZ,...");
        blocks = app->add_option("--blocks", options.blocks,
                                 "the processing cases' block sizes, a comma list of " +
                                     input::rangeText(kBlockOption) + " (default: a sweep)")
                     ->type_name("N,...");
        seconds.add(*app);
        timeout.add(*app);
        app->add_flag("--json", options.json, "one JSON object per case and a summary");
        app->add_flag("--only-failed", options.onlyFailed, "list only the cases that did not pass");
        junit = app->add_option("--junit", options.junit, "write a JUnit XML report")
                    ->type_name("FILE");
        app->add_option("--shrunk", options.shrunk,
                        "replay a shrunk processing case (from a replay line)")
            ->type_name("CUT");
    }

    int run() {
        // The seed stays 0 when it is not given; seedGiven below is what tells validate whether
        // that 0 was typed.
        long long seedValue = 0, repeatValue = options.repeat;
        if (!read(seed, seedValue) || !read(repeat, repeatValue) ||
            !read(seconds, options.seconds) || !read(timeout, options.timeout))
            return kExitUsage;
        // An empty --rates or --blocks value is reported with the same wording as a bad number;
        // the contents of a non-empty list are not checked here.
        for (CLI::Option *list : {rates, blocks}) {
            if (list->count() > 0 && list->as<std::string>().empty()) {
                reportError(list->get_name() + " \"\"", "not a decimal number");
                return kExitUsage;
            }
        }
        options.seedGiven = seed.given();
        // Both casts fit: --seed ranges over 0 to 0xFFFFFFFF, which is exactly uint32_t, and
        // --repeat over 1 to 100000.
        options.seed = static_cast<uint32_t>(seedValue);
        options.repeat = static_cast<uint32_t>(repeatValue);
        options.junitGiven = junit->count() > 0;
        return validateCommand(options);
    }
};

// The child that runs one case; not for users. Its arguments are the case
// protocol's, read there.
struct CaseChildCommand {
    CLI::App *app = nullptr;

    explicit CaseChildCommand(CLI::App &program) {
        // The empty description and group keep this subcommand out of the help listings.
        // prefix_command leaves every argument after its name unparsed, in remaining().
        app = program.add_subcommand(validate::kCaseCommand, "")->group("");
        app->prefix_command();
    }

    int run() {
        validate::CaseRequest request;
        std::string why;
        // Those leftover arguments are the case protocol's, and readCaseArguments checks them all.
        if (!validate::readCaseArguments(app->remaining(), request, why)) {
            reportError(validate::kCaseCommand, why);
            return kExitUsage;
        }
        return validateCaseCommand(request);
    }
};

// Parses the command line into the commands' options. The exit status when
// the program ends here (help, version, a command line that does not parse),
// or -1 to go on.
int parse(CLI::App &program, int argc, char **argv) {
    // With no arguments at all the help goes to standard error, and the status is usage.
    if (argc < 2) {
        std::fputs(program.help().c_str(), stderr);
        return kExitUsage;
    }
    const std::string first = argv[1];
    const auto known =
        program.get_subcommands([&first](CLI::App *sub) { return sub->get_name() == first; });
    // A first argument that neither starts with '-' nor names a subcommand is caught before CLI11
    // runs. For example, "wlhost nifo x.wlm" gives "wlhost: nifo: not a command (see wlhost
    // --help)".
    if (first.rfind('-', 0) != 0 && known.empty()) {
        reportError(first, "not a command (see wlhost --help)");
        return kExitUsage;
    }
    try {
        program.parse(argc, argv);
    } catch (const CLI::Success &e) {
        // CLI11 throws Success for --help and --version; exit() prints the text and returns its
        // status.
        return program.exit(e);
    } catch (const CLI::ParseError &e) {
        std::string where;
        // Without a filter this lists the subcommands that were parsed, so where ends up as the
        // last one of them, or stays empty.
        for (const CLI::App *sub : program.get_subcommands()) {
            where = sub->get_name();
            // A library named "-x.wlm" was taken for an option, and the
            // parser tells only that LIBRARY is missing.
            for (const std::string &rest : sub->remaining()) {
                // Only a RequiredError whose leftover starts with '-' and has at least two
                // characters qualifies. For example, "wlhost info -x.wlm" gives "-x.wlm: not an
                // option; a file of that name is ./-x.wlm". A "--" leftover gets no ./ hint.
                if (dynamic_cast<const CLI::RequiredError *>(&e) == nullptr || rest.size() < 2 ||
                    rest[0] != '-')
                    continue;
                const std::string file =
                    rest[1] != '-' ? "; a file of that name is ./" + rest : std::string();
                reportError(where,
                            rest + ": not an option" + file + " (see wlhost " + where + " --help)");
                return kExitUsage;
            }
        }
        // Otherwise CLI11's own message is shown. With no subcommand, the context is "command
        // line" and the hint is "(see wlhost --help)".
        reportError(where.empty() ? "command line" : where,
                    std::string(e.what()) + " (see wlhost " + where + (where.empty() ? "" : " ") +
                        "--help)");
        return kExitUsage;
    }
    return -1;
}

// What a command printed must reach its reader: standard output on a full
// disk or a device that refuses it fails the command, never silently.
int withOutputDelivered(int status) {
    // errno is cleared so that a value left by an earlier call is not reported as the reason; if
    // the flush fails without setting it, the line gives no reason.
    errno = 0;
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0)
        return status;
    const int error = errno;
    // A reader that went away (| head): the command ends as that signal
    // would end it (validate ignores it, for its children's sake), quietly.
    if (error == EPIPE && platform::brokenPipeStatus() != 0)
        return status != kExitOk ? status : platform::brokenPipeStatus();
    reportError("standard output",
                std::string("cannot be written") +
                    (error != 0 ? std::string(": ") + std::strerror(error) : ""));
    // A failed write turns an otherwise successful command into kExitOutput; any failure status
    // the command gave is kept.
    return status == kExitOk ? kExitOutput : status;
}

} // namespace

int runProgram(int argc, char **argv) {
    CLI::App program{"A stand-in host: inspects, runs and validates module libraries through "
                     "their\ntwo exports, as the real host drives them.",
                     "wlhost"};
    // Options are spelled alike everywhere; on Windows too, an argument
    // that starts with '/' is a path, not an option.
    program.allow_windows_style_options(false);
    input::frameProgram(program, std::string("wlhost ") + FARCUE_VERSION, programFooter());
    // All four constructors must run before parse, because they are what register the subcommands
    // and options on program.
    InfoCommand info{program};
    RunCommand run{program};
    ValidateCommand validate{program};
    CaseChildCommand child{program};

    const int parsed = parse(program, argc, argv);
    // Help, version and usage statuses also go through the output check, so a help text that could
    // not be written is noticed too.
    if (parsed >= 0)
        return withOutputDelivered(parsed);
    if (info.app->parsed())
        return withOutputDelivered(info.run());
    if (run.app->parsed())
        return withOutputDelivered(run.run());
    if (validate.app->parsed())
        return withOutputDelivered(validate.run());
    // The case child's status is returned as it is, without the standard-output check.
    return child.run();
}

} // namespace wl::host
