/*
 * Reports a validate run to the user as its cases finish. caseEnded stores each outcome and prints
 * one line for it, either a padded text row or a JSON object. end then counts the stored outcomes
 * into a summary and returns whether they all passed. begin prints the header first. caseStarted
 * and caseEnded share progressShown_, so a terminal progress line is erased when its case ends.
 * junit rebuilds the whole run from the stored outcomes afterwards. replayLine joins the library,
 * an outcome's seed, the stored replay options and the case name into a command that reruns that
 * case.
 */
#include "wlhost/validate/validate_report.h"

#include <cstdio>

#include "text/markup_text.h"
#include "wlhost/host_text.h"
#include "wlhost/json_values.h"
#include "wlhost/platform.h"

namespace wl::host::validate {

namespace {

// The option that replays a run: its value is the seed.
const char kReplayOption[] = "--seed";

// Scans every outcome once per call; end and junit call it once for each status they need.
int countOf(const std::vector<CaseOutcome> &outcomes, CaseOutcome::Status status) {
    int n = 0;
    for (const auto &o : outcomes)
        n += o.status == status ? 1 : 0;
    return n;
}

std::string caseTitle(const CaseOutcome &o) {
    // Repetitions are counted from zero: repetition 0 of "mix" shows as "mix", and repetition 2
    // shows as "mix #3".
    return o.repetition == 0 ? o.name : o.name + " #" + std::to_string(o.repetition + 1);
}

// Text in XML: UTF-8, the five special characters escaped, and characters
// XML cannot carry at all (most control characters) left out.
std::string xmlText(const std::string &text) {
    // The filter runs on the UTF-8 form, where every byte of a multibyte character is 0x80 or
    // above, so such characters are kept whole.
    std::string kept;
    for (char c : utf8FromHostText(text))
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r')
            kept += c;
    return text::markupText(kept);
}

std::string secondsText(double seconds) {
    char text[32];
    // Always three decimals, as JUnit time attributes are written: 1.5 seconds gives "1.500".
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// The library as a replay line names it: a relative name that starts with
// '-' would be read as an option there.
std::string libraryArgument(const std::string &library) {
    // A library named "-lib.so" becomes "./-lib.so", which names the same file but cannot be read
    // as an option.
    return shellQuoted(!library.empty() && library[0] == '-' ? "./" + library : library);
}

} // namespace

std::string shellQuoted(const std::string &s) {
    // Only a non-empty string with none of these characters goes unquoted; the empty string
    // becomes '' so it stays an argument.
    if (!s.empty() && s.find_first_of(" \t\n'\"\\$`*?[]{}()<>|&;!#~") == std::string::npos)
        return s;
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

ValidateReport::ValidateReport(std::string library, uint32_t seed, std::string replayOptions,
                               std::vector<std::string> notes, bool json)
    : library_(std::move(library)), seed_(seed), replayOptions_(std::move(replayOptions)),
      notes_(std::move(notes)), json_(json), terminal_(!json && platform::outputIsTerminal()) {}

std::string ValidateReport::replayLine(const CaseOutcome &o) const {
    // Uses the outcome's seed, not the run's, so the line reruns the draws that case got;
    // replayOptions_ already begins with a space.
    std::string line = "wlhost validate " + libraryArgument(library_) + " " + kReplayOption + " " +
                       std::to_string(o.seed) + replayOptions_ + " --case " + shellQuoted(o.name);
    // The cut is added only for a case that was shrunk, so the replay runs that same cut of the
    // plan.
    if (!o.shrunkCut.empty())
        line += " --shrunk " + shellQuoted(o.shrunkCut);
    return line;
}

void ValidateReport::begin() {
    if (json_) {
        for (const auto &note : notes_)
            std::printf("%s\n", jsonLine(Json{{"note", jsonText(note)}}).c_str());
    } else {
        // This replay command has no --case, so it reruns the whole selection with the same seed.
        std::printf("wlhost validate %s, seed %u (replay: wlhost validate %s %s %u%s)\n",
                    library_.c_str(), seed_, libraryArgument(library_).c_str(), kReplayOption,
                    seed_, replayOptions_.c_str());
        for (const auto &note : notes_)
            std::printf("  note: %s\n", note.c_str());
    }
    std::fflush(stdout);
}

void ValidateReport::caseStarted(size_t number, size_t total, const std::string &name) {
    if (terminal_) {
        // No newline here, so caseEnded can overwrite this line; the flush makes it appear while
        // the case is still running.
        std::printf("[%zu/%zu] %s", number, total, name.c_str());
        std::fflush(stdout);
        progressShown_ = true;
    } else {
        // In JSON mode terminal_ is false, so progress always goes to standard error and standard
        // output holds only JSON lines.
        std::fprintf(stderr, "[%zu/%zu] %s\n", number, total, name.c_str());
    }
}

void ValidateReport::caseEnded(const CaseOutcome &o) {
    // Every outcome is stored even when its line is hidden, so end and junit still count all
    // cases.
    outcomes_.push_back(o);
    if (progressShown_) {
        // A carriage return followed by the ANSI erase-to-end-of-line sequence clears the progress
        // text, so the result line takes its place.
        std::printf("\r\033[K");
        progressShown_ = false;
    }
    if (onlyFailed_ && o.status == CaseOutcome::Status::Passed) {
        // Still flushes, so the erase of the progress line shows even though nothing replaces it.
        std::fflush(stdout);
        return;
    }
    if (json_) {
        Json line{{"case", o.name}};
        if (o.repetition != 0)
            line["repetition"] = o.repetition + 1;
        line["status"] = statusName(o.status);
        // Truncates to whole milliseconds toward zero: 1.23456 s becomes 1.234.
        line["seconds"] = static_cast<double>(static_cast<long long>(o.seconds * 1000)) / 1000;
        line["seed"] = o.seed;
        line["case_number"] = o.caseNumber;
        line["detail"] = jsonText(o.detail);
        if (!o.firstFailure.empty())
            line["first_failure"] = jsonText(o.firstFailure);
        if (!o.shrunkCut.empty())
            line["shrunk"] = o.shrunkCut;
        if (!o.figures.empty()) {
            Json figures = Json::object();
            for (const auto &figure : o.figures) {
                // Counts as whole numbers.
                const auto whole = static_cast<long long>(figure.second);
                // A figure of 3.0 is written as the integer 3, while 2.5 stays a fraction.
                if (static_cast<double>(whole) == figure.second)
                    figures[figure.first] = whole;
                else
                    figures[figure.first] = figure.second;
            }
            line["figures"] = figures;
        }
        line["replay"] = jsonText(replayLine(o));
        std::printf("%s\n", jsonLine(line).c_str());
    } else {
        std::printf("  %-10s %-36s %7.2f s\n", statusName(o.status), caseTitle(o).c_str(),
                    o.seconds);
    }
    std::fflush(stdout);
}

bool ValidateReport::end() {
    using S = CaseOutcome::Status;
    const int passed = countOf(outcomes_, S::Passed), failed = countOf(outcomes_, S::Failed),
              crashed = countOf(outcomes_, S::Crashed), timedOut = countOf(outcomes_, S::TimedOut);
    // A status outside these four still counts as not passed; a run with no cases counts as all
    // passed.
    const bool allPassed = passed == static_cast<int>(outcomes_.size());
    if (json_) {
        Json summary{{"library", jsonText(library_)},
                     {"seed", seed_},
                     {"cases", outcomes_.size()},
                     {"passed", passed},
                     {"failed", failed},
                     {"crashed", crashed},
                     {"timed_out", timedOut}};
        std::printf("%s\n", jsonLine(Json{{"summary", summary}}).c_str());
        return allPassed;
    }
    if (!allPassed) {
        std::printf("\n  %-36s %-10s %s\n", "case", "status", "detail");
        for (const auto &o : outcomes_) {
            if (o.status == S::Passed)
                continue;
            std::printf("  %-36s %-10s %s\n", caseTitle(o).c_str(), statusName(o.status),
                        o.detail.c_str());
            // The failure from before shrinking is printed only when shrinking changed the detail.
            if (!o.firstFailure.empty() && o.firstFailure != o.detail)
                std::printf("  %-36s %-10s (shrunk from: %s)\n", "", "", o.firstFailure.c_str());
        }
        std::printf("\nTo replay a case:\n");
        for (const auto &o : outcomes_)
            if (o.status != S::Passed)
                std::printf("  %s\n", replayLine(o).c_str());
    }
    // The summary line is printed whether or not every case passed.
    std::printf("\nvalidate %s: %d of %zu cases passed (%d failed, %d crashed, %d timed out)\n",
                allPassed ? "PASS" : "FAIL", passed, outcomes_.size(), failed, crashed, timedOut);
    return allPassed;
}

std::string ValidateReport::junit() const {
    double total = 0;
    for (const auto &o : outcomes_)
        total += o.seconds;
    // Every case that did not pass counts as a failure, crashes and timeouts included, so errors
    // stays 0; the same attributes go on both testsuites and testsuite.
    const std::string counts =
        " tests=\"" + std::to_string(outcomes_.size()) + "\" failures=\"" +
        std::to_string(outcomes_.size() -
                       static_cast<size_t>(countOf(outcomes_, CaseOutcome::Status::Passed))) +
        "\" errors=\"0\" skipped=\"0\" time=\"" + secondsText(total) + "\"";
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x += "<testsuites name=\"wlhost validate\"" + counts + ">\n";
    x += "  <testsuite name=\"" + xmlText(library_) + "\"" + counts + ">\n";
    x += "    <properties>\n      <property name=\"seed\" value=\"" + std::to_string(seed_) +
         "\"/>\n";
    for (const auto &note : notes_)
        x += "      <property name=\"note\" value=\"" + xmlText(note) + "\"/>\n";
    x += "    </properties>\n";
    for (const auto &o : outcomes_) {
        x += "    <testcase classname=\"wlhost.validate\" name=\"" + xmlText(caseTitle(o)) +
             "\" time=\"" + secondsText(o.seconds) + "\"";
        if (o.status == CaseOutcome::Status::Passed) {
            x += "/>\n";
            continue;
        }
        // The failure body carries the detail, the failure from before shrinking when it differs,
        // and the replay command, so a CI reader can rerun the case.
        std::string body = o.detail + "\n";
        if (!o.firstFailure.empty() && o.firstFailure != o.detail)
            body += "shrunk from: " + o.firstFailure + "\n";
        body += "replay: " + replayLine(o) + "\n";
        x += ">\n      <failure type=\"" + std::string(statusName(o.status)) + "\" message=\"" +
             xmlText(o.detail) + "\">" + xmlText(body) + "</failure>\n    </testcase>\n";
    }
    x += "  </testsuite>\n</testsuites>\n";
    return x;
}

} // namespace wl::host::validate
