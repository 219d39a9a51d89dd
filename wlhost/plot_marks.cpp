#include "wlhost/plot_marks.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "userinput/numbers.h"

namespace wl::host {

namespace {

// Far more than a plot can show apart; a file beyond these is not a list of
// marks.
constexpr size_t kMaxMarks = 10000;
constexpr size_t kMaxFileBytes = 4 << 20;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

} // namespace

bool readClockMarks(const std::string &path, std::vector<ClockMark> &marks, std::string &why) {
    // Read whole, before the run and after it: a FIFO with no writer would
    // block the run for good, a device might never end.
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        why = "not a regular file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::string text(kMaxFileBytes + 1, '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    if (in.bad() || (!in && !in.eof())) {
        why = "cannot be read";
        return false;
    }
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxFileBytes) {
        why = "larger than " + std::to_string(kMaxFileBytes >> 20) + " MB";
        return false;
    }
    marks.clear();
    std::istringstream lines(text);
    std::string line;
    for (size_t number = 1; std::getline(lines, line); ++number) {
        const std::string where = "line " + std::to_string(number) + ": ";
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t start = 0;
        while (start < line.size() && isBlank(line[start]))
            ++start;
        if (start == line.size() || line[start] == '#')
            continue;
        size_t end = start;
        while (end < line.size() && !isBlank(line[end]))
            ++end;
        ClockMark mark{};
        std::string numberWhy;
        // Up to the year 5000: a time in milliseconds is refused, not drawn
        // far outside the run.
        if (!input::parseNumber(line.substr(start, end - start), 0, 1e11, mark.wall, numberWhy)) {
            why = where + "\"" + line.substr(start, end - start) + "\" is " + numberWhy +
                  " (seconds since 1970, as date +%s.%N prints them)";
            return false;
        }
        while (end < line.size() && isBlank(line[end]))
            ++end;
        size_t last = line.size();
        while (last > end && isBlank(line[last - 1]))
            --last;
        mark.label = line.substr(end, last - end);
        if (marks.size() == kMaxMarks) {
            why = "more than " + std::to_string(kMaxMarks) + " marks";
            return false;
        }
        marks.push_back(mark);
    }
    return true;
}

} // namespace wl::host
