#include "wlhost/app.h"

#include <CLI/CLI.hpp>
#include <cstdio>

#include "farcue_version.h"

#include "wlhost/commands.h"
#include "wlhost/exit_status.h"
#include "wlhost/load_library.h"
#include "wlhost/numbers.h"
#include "wlhost/validate/validate_command.h"

namespace wlhost {

namespace {

// Options whose values follow the number rule are read as text here and
// converted after parsing, so every number meets the same rule and message.
struct NumberOption {
    explicit NumberOption(const char *optionName) : name(optionName) {}
    const char *name;
    std::string text;
    CLI::Option *option = nullptr;
    bool given() const { return option != nullptr && option->count() > 0; }
};

// Converts a given option's text by `parse` (parseNumber or parseWhole);
// false after reporting why it does not fit.
template <class Value, class Parse>
bool read(const NumberOption &n, Value min, Value max, Value &out, Parse parse) {
    std::string why;
    if (!n.given() || parse(n.text, min, max, out, why))
        return true;
    reportError(std::string(n.name) + " \"" + n.text + "\"", why);
    return false;
}

bool readNumber(const NumberOption &n, double min, double max, double &out) {
    return read(n, min, max, out, parseNumber);
}

bool readWhole(const NumberOption &n, long long min, long long max, long long &out) {
    return read(n, min, max, out, parseWhole);
}

CLI::Option *addNumber(CLI::App *command, NumberOption &n, const std::string &help,
                       const char *type) {
    n.option = command->add_option(n.name, n.text, help)->type_name(type);
    return n.option;
}

// Runs `command` on the library at `path`, once it is loaded; a library that
// cannot be loaded has said why, and its status is the result.
template <class Command> int withLibrary(const std::string &path, Command command) {
    int status = kExitOk;
    const auto library = loadOrReport(path, status);
    return library != nullptr ? command(*library) : status;
}

const char kFooter[] = "Exit status: 0 done, 1 validate found failures, 2 usage, 3 load,\n"
                       "4 exports, 5 instance or pin value, 6 output file.";

} // namespace

int runProgram(int argc, char **argv) {
    CLI::App app{"A stand-in host: inspects, runs and validates module libraries through their\n"
                 "two exports, as the real host drives them.",
                 "wlhost"};
    // Options are spelled alike everywhere; on Windows too, an argument
    // that starts with '/' is a path, not an option.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", std::string("wlhost ") + FARCUE_VERSION);
    app.footer(kFooter);
    app.require_subcommand(1);

    InfoOptions info;
    auto *infoApp = app.add_subcommand("info", "the module types and their pins, as the "
                                               "library describes them");
    infoApp->add_option("LIBRARY", info.library, "the module library")->required();
    infoApp->add_flag("--json", info.json, "one JSON object instead of text");

    RunOptions run;
    NumberOption rate("--rate"), block("--block"), seconds("--seconds");
    CLI::Option *wav = nullptr, *plot = nullptr, *marks = nullptr;
    auto *runApp = app.add_subcommand(
        "run", "one instance processing blocks; prints each change of an output as it happens");
    runApp->add_option("LIBRARY", run.library, "the module library")->required();
    addNumber(runApp, rate, "sample rate in Hz, 1 to 10000000 (default 44100)", "HZ");
    addNumber(runApp, block, "block size in samples, 1 to 1048576 (default 1024)", "N");
    runApp
        ->add_option("--pin", run.pins,
                     "an input's value: a number (sample stream), a listed label or value "
                     "(list) or any text; repeatable")
        ->type_name("\"NAME=VALUE\"")
        ->allow_extra_args(false);
    addNumber(runApp, seconds,
              "how much audio to process, 0 to 1000000 (default 1, or until Ctrl-C with "
              "--realtime)",
              "S");
    auto *realtime = runApp->add_flag("--realtime", run.realtime, "pace the blocks to the clock");
    runApp->add_flag("--json", run.json, "one JSON object per change instead of text");
    wav = runApp
              ->add_option("--wav", run.wav,
                           "write the outputs to a 32-bit float WAV file (- for standard "
                           "output; the change lines then go to standard error)")
              ->type_name("FILE");
    plot = runApp
               ->add_option("--plot", run.plot,
                            "draw the outputs over time into a PNG file (- as for --wav)")
               ->type_name("FILE.png");
    marks = runApp
                ->add_option("--marks", run.marks,
                             "mark the plot where a line of FILE says, read once the run ends: "
                             "\"SECONDS LABEL\", SECONDS by the system clock (date +%s.%N)")
                ->type_name("FILE")
                ->needs(plot)
                ->needs(realtime);

    ValidateOptions validate;
    NumberOption seed("--seed"), timeout("--timeout"), repeat("--repeat"), caseSeconds("--seconds");
    CLI::Option *junit = nullptr;
    auto *validateApp = app.add_subcommand(
        "validate", "checks the library case by case, each case in a child process");
    validateApp->add_option("LIBRARY", validate.library, "the module library")->required();
    addNumber(validateApp, seed, "the random draws of a run to replay, 0 to 4294967295", "N");
    validateApp
        ->add_option("--case", validate.cases,
                     "only the cases whose names match PATTERN (* ? [...]); repeatable")
        ->type_name("PATTERN")
        ->allow_extra_args(false);
    validateApp->add_flag("--list", validate.list, "name the cases instead of running them");
    addNumber(validateApp, repeat, "run the selection N times with fresh draws, 1 to 100000", "N");
    CLI::Option *rates = nullptr, *blocks = nullptr;
    rates = validateApp
                ->add_option("--rates", validate.rates,
                             "the processing cases' sample rates, a comma list (default: a sweep)")
                ->type_name("HZ,...");
    blocks = validateApp
                 ->add_option("--blocks", validate.blocks,
                              "the processing cases' block sizes, a comma list (default: a sweep)")
                 ->type_name("N,...");
    addNumber(validateApp, caseSeconds,
              "audio per processing case, 0.001 to 3600 (default about 0.25)", "S");
    addNumber(validateApp, timeout, "seconds each case may take, 0.1 to 86400 (default 60)", "S");
    validateApp->add_flag("--json", validate.json, "one JSON object per case and a summary");
    junit = validateApp->add_option("--junit", validate.junit, "write a JUnit XML report")
                ->type_name("FILE");
    validateApp
        ->add_option("--shrunk", validate.shrunk,
                     "replay a shrunk processing case (from a replay line)")
        ->type_name("CUT");

    // The child that runs one case; not for users.
    CaseChildOptions child;
    NumberOption caseNumber("--number"), caseTimeout("--timeout"), childSeconds("--seconds");
    auto *childApp = app.add_subcommand("validate-case", "")->group("");
    childApp->add_option("LIBRARY", child.library)->required();
    childApp->add_option("CASE", child.caseName)->required();
    addNumber(childApp, caseNumber, "", "N")->required();
    addNumber(childApp, caseTimeout, "", "S")->required();
    childApp->add_option("--texts", child.textTag)->required();
    childApp->add_option("--rates", child.rates);
    childApp->add_option("--blocks", child.blocks);
    addNumber(childApp, childSeconds, "", "S");
    childApp->add_flag("--shrink", child.shrink);
    childApp->add_option("--shrunk", child.shrunk);

    if (argc < 2) {
        std::fputs(app.help().c_str(), stderr);
        return kExitUsage;
    }
    const std::string first = argv[1];
    const auto known =
        app.get_subcommands([&first](CLI::App *sub) { return sub->get_name() == first; });
    if (first.rfind('-', 0) != 0 && known.empty()) {
        reportError(first, "not a command (see wlhost --help)");
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::string where;
        for (const CLI::App *sub : app.get_subcommands())
            where = sub->get_name();
        reportError(where.empty() ? "command line" : where,
                    std::string(e.what()) + " (see wlhost " + where + (where.empty() ? "" : " ") +
                        "--help)");
        return kExitUsage;
    }

    if (infoApp->parsed())
        return withLibrary(info.library, [&](const auto &l) { return infoCommand(info, l); });
    if (runApp->parsed()) {
        long long blockValue = run.block;
        if (!readNumber(rate, 1, 1e7, run.rate) || !readWhole(block, 1, 1 << 20, blockValue) ||
            !readNumber(seconds, 0, 1e6, run.seconds))
            return kExitUsage;
        run.block = static_cast<int>(blockValue);
        for (const auto &assignment : run.pins) {
            if (assignment.find('=') == std::string::npos) {
                reportError("--pin \"" + assignment + "\"", "expected NAME=VALUE");
                return kExitUsage;
            }
        }
        run.wavGiven = wav->count() > 0;
        run.plotGiven = plot->count() > 0;
        run.marksGiven = marks->count() > 0;
        if (run.wavGiven && run.plotGiven && run.wav == "-" && run.plot == "-") {
            reportError("--wav \"-\" --plot \"-\"", "only one output can go to standard output");
            return kExitUsage;
        }
        return withLibrary(run.library, [&](const auto &l) { return runCommand(run, l); });
    }
    if (validateApp->parsed()) {
        long long seedValue = 0, repeatValue = 1;
        if (!readWhole(seed, 0, 0xFFFFFFFFLL, seedValue) ||
            !readWhole(repeat, 1, 100000, repeatValue) ||
            !readNumber(caseSeconds, 0.001, 3600, validate.seconds) ||
            !readNumber(timeout, 0.1, 86400, validate.timeout))
            return kExitUsage;
        for (CLI::Option *list : {rates, blocks}) {
            if (list->count() > 0 && list->as<std::string>().empty()) {
                reportError(list->get_name() + " \"\"", "not a decimal number");
                return kExitUsage;
            }
        }
        validate.seedGiven = seed.given();
        validate.seed = static_cast<uint32_t>(seedValue);
        validate.repeat = static_cast<uint32_t>(repeatValue);
        validate.junitGiven = junit->count() > 0;
        return validateCommand(validate);
    }
    long long number = 0;
    if (!readWhole(caseNumber, 0, 0xFFFFFFFFLL, number) ||
        !readNumber(caseTimeout, 0.1, 86400, child.timeout) ||
        !readNumber(childSeconds, 0.001, 3600, child.seconds))
        return kExitUsage;
    child.caseNumber = static_cast<uint32_t>(number);
    return validateCaseCommand(child);
}

} // namespace wlhost
