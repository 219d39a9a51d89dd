// What the programs with commands (wlhost, farcuerelay) share on a CLI11
// command line: their frame, and number options (number_option.h). Header-
// only, for the programs that link CLI11 (wl::input_cli); the userinput
// library itself does without.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "userinput/number_option.h"

namespace wl::input {

// A program whose every use names one command: --version, and the exit
// statuses after each help.
inline void frameProgram(CLI::App &program, const std::string &versionLine,
                         const std::string &statusFooter) {
    program.set_version_flag("--version", versionLine);
    program.footer(statusFooter);
    program.require_subcommand(1);
}

// A number option, read as text while CLI11 parses and converted after, so
// that every number meets the one rule (numbers.h) and its message.
struct NumberArgument {
    explicit NumberArgument(const NumberOption &o) : option(o) {}
    const NumberOption &option;
    std::string text;
    CLI::Option *added = nullptr;

    // Registers the option on `command`, with its help.
    CLI::Option *add(CLI::App &command) {
        added =
            command.add_option(option.name, text, helpText(option))->type_name(option.placeholder);
        return added;
    }
    bool given() const { return added != nullptr && added->count() > 0; }
    // The value when given, else `out` as it was; false with why.
    template <class Value> bool read(Value &out, std::string &why) const {
        return !given() || parseOption(option, text, out, why);
    }
};

} // namespace wl::input
